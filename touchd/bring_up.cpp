#include "touchd/bring_up.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>

#include "touchd/controller_boot.h"
#include "touchd/touch_device.h"

namespace {

constexpr unsigned kRetryPauseS = 1;
constexpr unsigned kResidentPauseS = 60;

TouchDevice open_device(Course& course, int attempt) {
  TouchDevice device = TouchDevice::open();
  if (device.is_open()) return device;
  const int error = errno;
  std::perror("failed opening /dev/kz-touch");
  course.open_failed(error, attempt);
  return device;
}

// Attempt `attempt` after one that did not identify the controller: it
// starts over from the reset, on a fresh descriptor opened after a pause.
// A failure to close the old one changes nothing: the new one is opened
// all the same.
void reopen_device(Course& course, TouchDevice& device, int attempt) {
  (void)device.close();
  course.resetting(attempt);
  touch_sleep_s(kRetryPauseS);
  device = open_device(course, attempt);
}

// Once the controller is handed off nothing reads the download sequence
// again: the resident daemon, which holds the device for as long as the
// system runs, gives back the sequence, what the course kept for its
// notices, and the heap's free memory, so that what it holds does not grow
// with the firmware.
void release_bring_up(Course& course) {
  delete g_download_sequence;
  g_download_sequence = nullptr;
  course.release();
  malloc_trim(0);
}

// Boots and identifies the controller on `device`, which attempt 1 opened,
// attempt after attempt (each after the first on a fresh descriptor):
// the attempt that identified it, or 0 after the failure's message.
int identify_in_attempts(Course& course, TouchDevice& device, IdentityBlock& identity) {
  for (int attempt = 1;;) {
    if (boot_controller(device.fd()) != 0) {
      // The boot has reported the failing step; errno is its reason.
      course.boot_failed(errno, attempt);
      return 0;
    }
    course.identifying(attempt);
    if (identify_controller(device.fd(), identity) == 0) return attempt;
    if (attempt == kBringUpAttempts) {
      std::fputs("touch controller did not come up correctly\n", stderr);
      course.no_identity();
      return 0;
    }
    reopen_device(course, device, ++attempt);
    if (!device.is_open()) return 0;
  }
}

}  // namespace

int bring_up_controller(Course& course) {
  course.resetting(1);
  TouchDevice device = open_device(course, 1);
  if (!device.is_open()) return 1;
  IdentityBlock identity{};
  const int attempt = identify_in_attempts(course, device, identity);
  if (attempt == 0) return 1;
  const DeviceInfo info = device_info_from_identity(identity);
  course.handing_off(info, attempt);
  hand_off_controller(device.fd(), identity);
  // A service that orders itself after this one finds a working touch
  // screen.
  course.ready(info, attempt);
  release_bring_up(course);
  // The driver owns the controller from here; holding the descriptor keeps
  // it that way.
  for (;;) touch_sleep_s(kResidentPauseS);
}
