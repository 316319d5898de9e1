#include "touchd/bring_up.h"

#include <cstdio>

#include "touchd/controller_boot.h"
#include "touchd/service_notify.h"
#include "touchd/touch_device.h"

namespace {

constexpr int kAttempts = 4;
constexpr unsigned kRetryPauseS = 1;
constexpr unsigned kResidentPauseS = 60;

int open_device() {
  const int fd = touch_open();
  if (fd < 0) std::perror("failed opening /dev/kz-touch");
  return fd;
}

}  // namespace

int bring_up_controller() {
  int fd = open_device();
  if (fd < 0) return 1;
  IdentityBlock identity{};
  for (int attempts_left = kAttempts;;) {
    if (boot_controller(fd) != 0) {
      touch_close(fd);
      return 1;
    }
    if (identify_controller(fd, identity) == 0) break;
    if (--attempts_left == 0) {
      std::fputs("touch controller did not come up correctly\n", stderr);
      touch_close(fd);
      return 1;
    }
    // Every retry starts over from the reset, on a fresh descriptor.
    touch_close(fd);
    touch_sleep_s(kRetryPauseS);
    fd = open_device();
    if (fd < 0) return 1;
  }
  hand_off_controller(fd, identity);
  // A service that orders itself after this one finds a working touch
  // screen.
  notify_service_ready();
  // The driver owns the controller from here; holding the descriptor keeps
  // it that way.
  for (;;) touch_sleep_s(kResidentPauseS);
}
