// service_notify.h - tells the service manager how the bring-up goes, and
// that the daemon is ready.
//
// Notices are datagrams to the socket that NOTIFY_SOCKET names (a path, or
// "@name" for an abstract socket), as systemd's notify protocol asks of a
// Type=notify service: "STATUS=" lines, which "systemctl status" shows,
// "READY=1" and "ERRNO=". Without the variable, with a value that names no
// socket, or when a send fails, nothing is sent and nothing is said: the
// daemon's work does not depend on being watched. Nor does it wait on the
// reader: a notice waits at most 0.1 s for room in the reader's queue, the
// last of a run (READY=1, or a failure's) at most 30 s, and is dropped when
// none comes by then; a wait that the daemon's being stopped and continued
// interrupts goes on for the time left. The functions leave errno as they found it, so a
// message printed after them reads as it would without them.
#pragma once

// Whether NOTIFY_SOCKET names a socket. Without one every function below
// returns at once, before formatting anything, and callers gather what
// their notices would tell only when this is true.
bool service_notify_wanted();

// One "STATUS=" notice with the text `format` makes, in one line of valid
// UTF-8: control characters, and each byte that is not part of a character
// as systemd reads one (no overlong form, surrogate, noncharacter or code
// point above U+10FFFF), become '?', and a text too long for a notice
// (systemd takes 4096 bytes) is cut, at a character's start.
[[gnu::format(printf, 1, 2)]] void notify_service_status(const char* format, ...);

// "READY=1" with the final "STATUS=" text, in one notice: the last of a
// run.
[[gnu::format(printf, 1, 2)]] void notify_service_ready(const char* format, ...);

// The "STATUS=" text of a failure, and "ERRNO=" with `error` unless it is
// 0, in one notice: the last of a run, which ends right after it.
[[gnu::format(printf, 2, 3)]] void notify_service_failure(int error, const char* format, ...);
