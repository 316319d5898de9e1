#include "testing/notify_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// The address of the socket `name`; false when the name is empty or too
// long (an abstract socket's name, which has no terminating NUL, may fill
// sun_path).
bool socket_address(const std::string& name, sockaddr_un& address, socklen_t& size) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() > sizeof address.sun_path - (name[0] == '@' ? 0 : 1))
    return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++size;
  }
  return true;
}

}  // namespace

NotifyListener::NotifyListener(std::string name) : name_(std::move(name)) {
  sockaddr_un address;
  socklen_t size = 0;
  if (!socket_address(name_, address, size)) {
    ADD_FAILURE() << "socket name empty or too long: " << name_;
    return;
  }
  if (name_[0] != '@') unlink(name_.c_str());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    ADD_FAILURE() << "cannot listen on " << name_ << ": " << std::strerror(errno);
  }
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) close(fd_);
  if (!name_.empty() && name_[0] == '/') unlink(name_.c_str());
}

std::vector<std::string> NotifyListener::received() {
  std::vector<std::string> datagrams;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) break;
    if (n > 0) datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return datagrams;
}

void NotifyListener::fill(std::size_t room) {
  sockaddr_un address;
  socklen_t size = 0;
  if (!socket_address(name_, address, size)) return;
  // Each from a socket of its own, as the daemon sends its notices: one
  // socket's send buffer would run full before a long queue (512 datagrams
  // where systemd sets net.unix.max_dgram_qlen), with the same error.
  for (std::size_t sent = 0;; ++sent) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const ssize_t n =
        fd < 0 ? -1
               : sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address), size);
    const int error = errno;
    if (fd >= 0) close(fd);
    if (n < 0 && error == EAGAIN && sent >= room) break;
    if (n < 0 || sent > 100000) {
      ADD_FAILURE() << "cannot fill " << name_ << " after " << sent
                    << " datagrams: " << std::strerror(error);
      return;
    }
  }
  char byte;
  for (std::size_t taken = 0; taken < room; ++taken) {
    if (recv(fd_, &byte, sizeof byte, 0) != 0) {
      ADD_FAILURE() << "cannot make room for " << room << " datagrams on " << name_;
      return;
    }
  }
}
