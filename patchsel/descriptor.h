// descriptor.h - the holder of an open file descriptor in patchsel: every
// descriptor the program opens is held by one, which closes it.
#pragma once

#include <unistd.h>

#include <cerrno>

// Closes the descriptor it holds (-1: none) when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { (void)close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    (void)close();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }

  int get() const { return fd_; }

  // Closes it now and holds none: 0, or the errno of close(2), which a file
  // just written reports (a network file system's last word on it).
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};
