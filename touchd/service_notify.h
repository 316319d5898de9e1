// service_notify.h - tells the service manager that the daemon is ready.
#pragma once

// Sends one "READY=1" datagram to the socket that NOTIFY_SOCKET names (a
// path, or "@name" for an abstract socket), as systemd's notify protocol
// asks of a Type=notify service. Without the variable, with a value that
// names no socket, or when the send fails, it does nothing: the daemon's
// work does not depend on being watched, and a service manager that waits
// for the datagram reports the missing readiness itself.
void notify_service_ready();
