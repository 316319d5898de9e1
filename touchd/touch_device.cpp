#include "touchd/touch_device.h"

#include <fcntl.h>
#include <unistd.h>

int touch_open() { return ::open(kTouchDevicePath, O_RDWR); }

int touch_close(int fd) { return ::close(fd); }

int touch_request(int fd, unsigned long request) { return ::ioctl(fd, request); }

int touch_request_value(int fd, unsigned long request, int32_t value) {
  // Widened explicitly: the driver reads the whole register, and a variadic
  // int leaves the upper half undefined on 64-bit targets.
  return ::ioctl(fd, request, static_cast<unsigned long>(static_cast<uint32_t>(value)));
}

int touch_request_pointer(int fd, unsigned long request, const void* argument) {
  return ::ioctl(fd, request, argument);
}

ssize_t touch_write(int fd, const uint8_t* bytes, size_t length) {
  return ::write(fd, bytes, length);
}

ssize_t touch_read(int fd, uint8_t* bytes, size_t length) { return ::read(fd, bytes, length); }

void touch_pause_us(unsigned microseconds) { ::usleep(microseconds); }

void touch_sleep_s(unsigned seconds) { ::sleep(seconds); }
