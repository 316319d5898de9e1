// notify_listener.h - a service manager's notify socket of a test's own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A datagram socket bound to `name`: a path, or "@name" for an abstract
// socket. What NOTIFY_SOCKET would name.
class NotifyListener {
 public:
  explicit NotifyListener(std::string name);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& name() const { return name_; }
  // The datagrams received so far, oldest first, but empty ones (fill's);
  // waits for none.
  std::vector<std::string> received();
  // Fills the socket's queue with empty datagrams until the kernel takes no
  // more, then takes `room` of them back: a sender finds room for `room`
  // datagrams and then must wait for a reader, whatever queue length the
  // system gives a socket (net.unix.max_dgram_qlen).
  void fill(std::size_t room);

 private:
  std::string name_;
  int fd_ = -1;
};
