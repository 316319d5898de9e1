#include "touchd/service_notify.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// systemd ignores a notice longer than this.
constexpr size_t kNoticeBytes = 4096;
// Room kept at the end of a notice for "\nERRNO=" and a number.
constexpr size_t kErrnoRoom = 24;
// How long a notice waits for room in the reader's queue before it is
// dropped. A status notice only briefly: the bring-up never waits on whoever
// watches it. The last notice of a run, READY=1 or a failure's, as long as
// is safe: without READY=1 systemd stops the service when the unit's start
// time-out (60 s) ends, and the daemon has nothing left to do but wait; half
// of that time-out leaves the other half to the bring-up, so that a failure
// still ends the daemon with its own status before then.
constexpr timeval kStatusWait = {0, 100000};
constexpr timeval kLastWait = {30, 0};

// The socket NOTIFY_SOCKET names; false when it names none. A path takes
// its terminating NUL into the address; an abstract socket's name does not,
// so it may fill all of sun_path.
bool notify_address(sockaddr_un& address, socklen_t& size) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  const std::size_t length = std::strlen(name);
  const std::size_t room = sizeof address.sun_path - (name[0] == '/' ? 1 : 0);
  if (length < 2 || length > room) return false;
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, length);
  // An abstract socket's name starts with a NUL byte and is not terminated.
  if (name[0] == '@') address.sun_path[0] = '\0';
  size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
  return true;
}

// The length of the character at `at`, as systemd reads a status: UTF-8 in
// its shortest form, of a code point up to U+10FFFF that is neither a
// surrogate nor a noncharacter (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF); 0 when
// the bytes there are none.
size_t character_length(const char* text, size_t length, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t need = 0;
  uint32_t code = 0;
  if (lead >= 0xC0 && lead < 0xE0) {
    need = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    need = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    need = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (length - at < need) return 0;
  for (size_t i = at + 1; i < at + need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3Fu);
  }
  constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kShortest[need] || code > 0x10FFFF) return 0;
  if (code >= 0xD800 && code <= 0xDFFF) return 0;
  if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) return 0;
  return need;
}

// The status text in one line of valid text: a line feed would end the
// field and start another (a path holding "\nREADY=1" must not make the
// daemon ready), so control characters become '?'; and systemd ignores a
// status that is not valid UTF-8 (a path may be any bytes), so each byte
// that is not part of a character does too. A text cut short loses the
// bytes of a character it cut.
size_t clean_status(char* text, size_t length, bool cut) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (cut) {
    size_t lead = length;
    while (lead > 0 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
    if (lead > 0 && byte(lead - 1) >= 0xC0) {
      --lead;
      const size_t need = byte(lead) >= 0xF0 ? 4 : byte(lead) >= 0xE0 ? 3 : 2;
      if (length - lead < need) length = lead;
    }
  }
  for (size_t i = 0; i < length;) {
    const size_t n = byte(i) < 0x20 || byte(i) == 0x7F ? 0 : character_length(text, length, i);
    if (n == 0) {
      text[i++] = '?';
    } else {
      i += n;
    }
  }
  return length;
}

// Microseconds from now to `deadline` on the monotonic clock; 0 once it has
// passed.
int64_t microseconds_to(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t us = (int64_t{deadline.tv_sec} - now.tv_sec) * 1000000 +
                     (int64_t{deadline.tv_nsec} - now.tv_nsec) / 1000;
  return us > 0 ? us : 0;
}

// Sends the notice on `fd`, waiting at most `wait` in all for room in the
// reader's queue. A send with a time-out that the daemon's being stopped
// and continued interrupts (SIGSTOP and SIGCONT, a debugger attaching) fails
// with EINTR though no handler ran: it is sent again within the time left.
// A send whose wait cannot be bounded does not wait at all, nor does one of
// no `wait`. True when the notice found no room in time and was dropped.
bool send_within(int fd, const char* notice, size_t length, const sockaddr_un& address,
                 socklen_t size, const timeval& wait) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += wait.tv_sec;
  deadline.tv_nsec += wait.tv_usec * 1000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  timeval left = wait;
  for (;;) {
    int flags = MSG_NOSIGNAL;
    // A time-out of 0 would wait for ever.
    if ((left.tv_sec == 0 && left.tv_usec == 0) ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &left, sizeof left) != 0)
      flags |= MSG_DONTWAIT;
    if (sendto(fd, notice, length, flags, reinterpret_cast<const sockaddr*>(&address), size) >= 0)
      return false;
    if (errno != EINTR) return errno == EAGAIN || errno == EWOULDBLOCK;
    const int64_t us = microseconds_to(deadline);
    if (us == 0) return true;
    left = {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  }
}

// Sends `head` (the fields before the status) and STATUS= with the text of
// `format`, then ERRNO= when `error` is not 0, waiting at most `wait` for
// room. True when it found none in time and was dropped.
[[gnu::format(printf, 4, 0)]] bool notify(const char* head, int error, const timeval& wait,
                                          const char* format, va_list args) {
  sockaddr_un address;
  socklen_t size = 0;
  if (!notify_address(address, size)) return false;
  char notice[kNoticeBytes];
  const int head_length = std::snprintf(notice, sizeof notice, "%sSTATUS=", head);
  const auto at = static_cast<size_t>(head_length);
  const size_t room = sizeof notice - kErrnoRoom - at;
  const int wanted = std::vsnprintf(notice + at, room, format, args);
  if (wanted < 0) return false;
  const bool cut = static_cast<size_t>(wanted) >= room;
  size_t length = at + clean_status(notice + at, cut ? room - 1 : static_cast<size_t>(wanted), cut);
  if (error != 0) {
    length += static_cast<size_t>(
        std::snprintf(notice + length, sizeof notice - length, "\nERRNO=%d", error));
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool dropped = send_within(fd, notice, length, address, size, wait);
  close(fd);
  return dropped;
}

}  // namespace

bool service_notify_wanted() {
  sockaddr_un address;
  socklen_t size = 0;
  return notify_address(address, size);
}

void notify_service_status(StatusQueue& queue, const char* format, ...) {
  const int saved = errno;
  va_list args;
  va_start(args, format);
  if (notify("", 0, queue.full ? timeval{0, 0} : kStatusWait, format, args)) queue.full = true;
  va_end(args);
  errno = saved;
}

void notify_service_ready(const char* format, ...) {
  const int saved = errno;
  va_list args;
  va_start(args, format);
  notify("READY=1\n", 0, kLastWait, format, args);
  va_end(args);
  errno = saved;
}

void notify_service_failure(int error, const char* format, ...) {
  const int saved = errno;
  va_list args;
  va_start(args, format);
  notify("", error, kLastWait, format, args);
  va_end(args);
  errno = saved;
}
