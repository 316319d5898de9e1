#include "touchd/bring_up.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "touchd/controller_boot.h"
#include "touchd/service_notify.h"
#include "touchd/touch_device.h"

namespace {

constexpr int kAttempts = 4;
constexpr unsigned kRetryPauseS = 1;
constexpr unsigned kResidentPauseS = 60;

// The notices of the bring-up, one step each: sent only with `notes` (a
// service manager waits for the daemon), so that the bring-up shows only
// the controller's course.

// The size of the download as the notices tell it, gathered only for them.
DownloadSize notified_size(const BringUpNotes* notes) {
  if (!notes || !g_download_sequence) return {};
  return download_size(*g_download_sequence);
}

void notify_attempt(const BringUpNotes* notes, const DownloadSize& size, int attempt) {
  if (!notes) return;
  notify_service_status("attempt %d of %d: resetting, downloading %" PRIu64 " bytes in %" PRIu64
                        " records",
                        attempt, kAttempts, size.bytes, size.records);
}

// `error` is the reason the message gave.
void notify_open_failure(const BringUpNotes* notes, int error, int attempt) {
  if (!notes) return;
  notify_service_failure(error, "attempt %d of %d: failed opening %s", attempt, kAttempts,
                         kTouchDevicePath);
}

void notify_boot_failure(const BringUpNotes* notes, int error, int attempt) {
  if (!notes) return;
  notify_service_failure(error, "attempt %d of %d: failed resetting or downloading", attempt,
                         kAttempts);
}

void notify_identifying(const BringUpNotes* notes, int attempt) {
  if (!notes) return;
  notify_service_status("attempt %d of %d: identifying", attempt, kAttempts);
}

void notify_no_identity(const BringUpNotes* notes) {
  if (!notes) return;
  notify_service_failure(
      0, "touch controller did not come up correctly: no identity in %d attempts", kAttempts);
}

void notify_hand_off(const BringUpNotes* notes, const DeviceInfo& info, int attempt) {
  if (!notes) return;
  notify_service_status("attempt %d of %d: handing off identity %d %d %d %d to the driver", attempt,
                        kAttempts, info.field[0], info.field[1], info.field[2], info.field[3]);
}

// Hundredths of a second from `start` to now, on the monotonic clock.
int64_t centiseconds_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns =
      (int64_t{now.tv_sec} - start.tv_sec) * 1000000000 + (int64_t{now.tv_nsec} - start.tv_nsec);
  return ns / 10000000;
}

// The final status: what now runs and how it came to.
void notify_ready(const BringUpNotes* notes, const DownloadSize& size, const DeviceInfo& info,
                  int attempt) {
  if (!notes) return;
  const int64_t taken = centiseconds_since(notes->started);
  char line[40] = "";
  if (notes->firmware.list_line > 0)
    std::snprintf(line, sizeof line, " (list line %" PRIu64 ")", notes->firmware.list_line);
  notify_service_ready("%s from %s%s, %" PRIu64 " bytes in %" PRIu64
                       " records, identity %d %d %d %d, attempt %d of %d, "
                       "%" PRId64 ".%02" PRId64 " s to hand-off",
                       notes->firmware.personality.c_str(), notes->firmware.firmware_path.c_str(),
                       line, size.bytes, size.records, info.field[0], info.field[1], info.field[2],
                       info.field[3], attempt, kAttempts, taken / 100, taken % 100);
}

int open_device(const BringUpNotes* notes, int attempt) {
  const int fd = touch_open();
  if (fd >= 0) return fd;
  const int error = errno;
  std::perror("failed opening /dev/kz-touch");
  notify_open_failure(notes, error, attempt);
  return fd;
}

// Attempt `attempt` after one that did not identify the controller: it
// starts over from the reset, on a fresh descriptor opened after a pause.
int reopen_device(const BringUpNotes* notes, const DownloadSize& size, int fd, int attempt) {
  touch_close(fd);
  notify_attempt(notes, size, attempt);
  touch_sleep_s(kRetryPauseS);
  return open_device(notes, attempt);
}

}  // namespace

int bring_up_controller(const BringUpNotes* notes) {
  const DownloadSize size = notified_size(notes);
  int attempt = 1;
  notify_attempt(notes, size, attempt);
  int fd = open_device(notes, attempt);
  if (fd < 0) return 1;
  IdentityBlock identity{};
  for (;;) {
    if (boot_controller(fd) != 0) {
      // The boot has reported the failing step; errno is its reason.
      notify_boot_failure(notes, errno, attempt);
      touch_close(fd);
      return 1;
    }
    notify_identifying(notes, attempt);
    if (identify_controller(fd, identity) == 0) break;
    if (attempt == kAttempts) {
      std::fputs("touch controller did not come up correctly\n", stderr);
      notify_no_identity(notes);
      touch_close(fd);
      return 1;
    }
    fd = reopen_device(notes, size, fd, ++attempt);
    if (fd < 0) return 1;
  }
  const DeviceInfo info = device_info_from_identity(identity);
  notify_hand_off(notes, info, attempt);
  hand_off_controller(fd, identity);
  // A service that orders itself after this one finds a working touch
  // screen.
  notify_ready(notes, size, info, attempt);
  // The driver owns the controller from here; holding the descriptor keeps
  // it that way.
  for (;;) touch_sleep_s(kResidentPauseS);
}
