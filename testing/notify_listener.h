// notify_listener.h - a service manager's notify socket of a test's own.
#pragma once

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
  // The datagrams received so far, oldest first; waits for none.
  std::vector<std::string> received();

 private:
  std::string name_;
  int fd_ = -1;
};
