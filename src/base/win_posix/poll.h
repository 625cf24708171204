// Windows: poll() on sockets is Winsock's WSAPoll.
#pragma once
#include <sys/socket.h>

inline int poll(pollfd* fds, unsigned long n, int timeout_ms) { return ::WSAPoll(fds, n, timeout_ms); }
