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

int open_device(const BringUpNotes* notes, int attempt) {
  const int fd = touch_open();
  if (fd >= 0) return fd;
  const int error = errno;
  std::perror("failed opening /dev/kz-touch");
  if (notes) {
    notify_service_failure(error, "attempt %d of %d: failed opening %s", attempt, kAttempts,
                           kTouchDevicePath);
  }
  return fd;
}

void notify_attempt(const DownloadSize& size, int attempt) {
  notify_service_status("attempt %d of %d: resetting, downloading %" PRIu64 " bytes in %" PRIu64
                        " records",
                        attempt, kAttempts, size.bytes, size.records);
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
void notify_ready(const BringUpNotes& notes, const DownloadSize& size, const DeviceInfo& info,
                  int attempt) {
  const int64_t taken = centiseconds_since(notes.started);
  char line[32] = "";
  if (notes.firmware.list_line > 0)
    std::snprintf(line, sizeof line, " (list line %d)", notes.firmware.list_line);
  notify_service_ready("%s from %s%s, %" PRIu64 " bytes in %" PRIu64
                       " records, identity %d %d %d %d, attempt %d of %d, "
                       "%" PRId64 ".%02" PRId64 " s to hand-off",
                       notes.firmware.personality.c_str(), notes.firmware.firmware_path.c_str(),
                       line, size.bytes, size.records, info.field[0], info.field[1], info.field[2],
                       info.field[3], attempt, kAttempts, taken / 100, taken % 100);
}

}  // namespace

int bring_up_controller(const BringUpNotes* notes) {
  DownloadSize size;
  if (notes) {
    if (g_download_sequence) size = download_size(*g_download_sequence);
    notify_attempt(size, 1);
  }
  int attempt = 1;
  int fd = open_device(notes, attempt);
  if (fd < 0) return 1;
  IdentityBlock identity{};
  for (;;) {
    if (boot_controller(fd) != 0) {
      // The boot has reported the failing step; errno is its reason.
      if (notes) {
        notify_service_failure(errno, "attempt %d of %d: failed resetting or downloading", attempt,
                               kAttempts);
      }
      touch_close(fd);
      return 1;
    }
    if (notes) notify_service_status("attempt %d of %d: identifying", attempt, kAttempts);
    if (identify_controller(fd, identity) == 0) break;
    if (attempt == kAttempts) {
      std::fputs("touch controller did not come up correctly\n", stderr);
      if (notes) {
        notify_service_failure(
            0, "touch controller did not come up correctly: no identity in %d attempts", kAttempts);
      }
      touch_close(fd);
      return 1;
    }
    // Every retry starts over from the reset, on a fresh descriptor.
    touch_close(fd);
    ++attempt;
    if (notes) notify_attempt(size, attempt);
    touch_sleep_s(kRetryPauseS);
    fd = open_device(notes, attempt);
    if (fd < 0) return 1;
  }
  const DeviceInfo info = device_info_from_identity(identity);
  if (notes) {
    notify_service_status("attempt %d of %d: handing off identity %d %d %d %d to the driver",
                          attempt, kAttempts, info.field[0], info.field[1], info.field[2],
                          info.field[3]);
  }
  hand_off_controller(fd, identity);
  // A service that orders itself after this one finds a working touch
  // screen.
  if (notes) notify_ready(*notes, size, info, attempt);
  // The driver owns the controller from here; holding the descriptor keeps
  // it that way.
  for (;;) touch_sleep_s(kResidentPauseS);
}
