#include "testing/notify_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

NotifyListener::NotifyListener(std::string name) : name_(std::move(name)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name_.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket name too long: " << name_;
    return;
  }
  std::memcpy(address.sun_path, name_.data(), name_.size());
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  if (name_[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    unlink(name_.c_str());
    ++size;
  }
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
    datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return datagrams;
}
