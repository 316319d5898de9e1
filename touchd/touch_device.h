// touch_device.h - the touch driver's character device, /dev/kz-touch.
//
// All of the daemon's system calls on the device, and its pauses, go
// through the functions below, so they sit in one place.
//
// Transfer contract: a write of n bytes clocks them out over SPI; the read
// of n bytes that follows returns what the controller sent back meanwhile.
// Requests return 0 on success; any other value is a failure.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

inline constexpr char kTouchDevicePath[] = "/dev/kz-touch";

// Request type 'h'. The two requests declared with a 4-byte argument take
// the integer itself as the third ioctl argument, not its address.
inline constexpr unsigned long TOUCH_IOC_SET_CS = _IOW('h', 1, int32_t);
inline constexpr unsigned long TOUCH_IOC_RESET = _IO('h', 2);
inline constexpr unsigned long TOUCH_IOC_START = _IO('h', 3);
inline constexpr unsigned long TOUCH_IOC_ENABLE_IRQ = _IO('h', 4);
inline constexpr unsigned long TOUCH_IOC_WAIT_BOOT_IRQ = _IOW('h', 5, int32_t);
inline constexpr unsigned long TOUCH_IOC_SET_DEVICE_INFO = _IOW('h', 6, uint8_t[16]);

static_assert(TOUCH_IOC_SET_CS == 0x40046801);
static_assert(TOUCH_IOC_RESET == 0x6802);
static_assert(TOUCH_IOC_START == 0x6803);
static_assert(TOUCH_IOC_ENABLE_IRQ == 0x6804);
static_assert(TOUCH_IOC_WAIT_BOOT_IRQ == 0x40046805);
static_assert(TOUCH_IOC_SET_DEVICE_INFO == 0x40106806);

// Opens the device read-write with no other flags. The descriptor, or -1
// with errno set; prints nothing.
int touch_open();
// 0, or -1 with errno set.
int touch_close(int fd);

// The holder of the device's descriptor: opens it with touch_open and
// closes it with touch_close when it goes, on every path.
class TouchDevice {
 public:
  // Holds none.
  TouchDevice() = default;
  ~TouchDevice() { (void)close(); }
  TouchDevice(const TouchDevice&) = delete;
  TouchDevice& operator=(const TouchDevice&) = delete;
  TouchDevice(TouchDevice&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TouchDevice& operator=(TouchDevice&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  // The device opened afresh; one that holds none, errno set, when it
  // cannot be. Prints nothing.
  static TouchDevice open() {
    TouchDevice device;
    device.fd_ = touch_open();
    return device;
  }

  // Whether it holds a descriptor: any number from 0 up is one.
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Closes it now and holds none: 0, or the errno of close(2).
  int close() {
    if (fd_ < 0) return 0;
    const int result = touch_close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// A request without argument.
int touch_request(int fd, unsigned long request);
// A request whose 4-byte argument is passed by value.
int touch_request_value(int fd, unsigned long request, int32_t value);
// A request that takes the address of its argument.
int touch_request_pointer(int fd, unsigned long request, const void* argument);

// One half of a transfer each: the byte count moved, or -1 with errno set.
ssize_t touch_write(int fd, const uint8_t* bytes, size_t length);
ssize_t touch_read(int fd, uint8_t* bytes, size_t length);

void touch_pause_us(unsigned microseconds);
void touch_sleep_s(unsigned seconds);
