// service_notify.h - tells the service manager how the bring-up goes, and
// that the daemon is ready.
//
// Notices are datagrams to the socket that NOTIFY_SOCKET names (a path, or
// "@name" for an abstract socket), as systemd's notify protocol asks of a
// Type=notify service: "STATUS=" lines, which "systemctl status" shows,
// "READY=1" and "ERRNO=". Without the variable, with a value that names no
// socket, or when a send fails, nothing is sent and nothing is said: the
// daemon's work does not depend on being watched. Nor does it wait on the
// reader: a status notice waits at most 0.1 s for room in the reader's
// queue, and once one has been dropped for want of room none of the run's
// later status notices waits at all (StatusQueue); the last notice of a run
// (READY=1, or a failure's) waits at most 30 s. A notice is dropped when no
// room comes in its time; a wait that the daemon's being stopped and
// continued interrupts goes on for the time left. The functions leave errno as they found it, so a
// message printed after them reads as it would without them.
#pragma once

// Whether NOTIFY_SOCKET names a socket. Without one every function below
// returns at once, before formatting anything, and callers gather what
// their notices would tell only when this is true.
bool service_notify_wanted();

// What a run's status notices have met, carried by the run (course.h): a
// reader that has let one find no room in 0.1 s holds up none of the
// others, so that the whole run waits on it at most once.
struct StatusQueue {
  bool full = false;  // a status notice was dropped for want of room
};

// One "STATUS=" notice with the text `format` makes, in one line of valid
// UTF-8: control characters, and each byte that is not part of a character
// as systemd reads one (no overlong form, surrogate, noncharacter or code
// point above U+10FFFF), become '?', and a text too long for a notice
// (systemd takes 4096 bytes) is cut, at a character's start. It waits for
// room only while `queue` is not full, and fills it when dropped for want
// of room.
[[gnu::format(printf, 2, 3)]] void notify_service_status(StatusQueue& queue, const char* format,
                                                         ...);

// "READY=1" with the final "STATUS=" text, in one notice: the last of a
// run.
[[gnu::format(printf, 1, 2)]] void notify_service_ready(const char* format, ...);

// The "STATUS=" text of a failure, and "ERRNO=" with `error` unless it is
// 0, in one notice: the last of a run, which ends right after it.
[[gnu::format(printf, 2, 3)]] void notify_service_failure(int error, const char* format, ...);
