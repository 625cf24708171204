// Windows: the POSIX socket calls that the tests use, on Winsock. The
// overloads take POSIX's argument types (void buffers, size_t lengths);
// Winsock's own take char buffers and int lengths. A socket is closed with
// closesocket(), never close().
#pragma once
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
// clang-format on

#include <cstddef>
#include <cstring>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Windows raises no signal for a closed peer
#endif
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0
#endif
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif

namespace brm_win_posix {
// Winsock needs starting once per process before its first call.
inline void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
// Started as the program starts, before a test's first raw socket call.
inline const bool winsockStarted = (StartWinsock(), true);
}  // namespace brm_win_posix

inline long long recv(int fd, void* buf, size_t len, int flags) {
  return ::recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(len), flags);
}
inline long long send(int fd, const void* buf, size_t len, int flags) {
  return ::send(static_cast<SOCKET>(fd), static_cast<const char*>(buf), static_cast<int>(len), flags);
}
inline int setsockopt(int fd, int level, int name, const void* value, int len) {
  return ::setsockopt(static_cast<SOCKET>(fd), level, name, static_cast<const char*>(value), len);
}

// Two connected loopback TCP sockets (Windows has no socketpair).
inline int socketpair(int, int, int, int fds[2]) {
  brm_win_posix::StartWinsock();
  SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == INVALID_SOCKET) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ::listen(l, 1) == 0) {
    c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (c != INVALID_SOCKET && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      s = ::accept(l, nullptr, nullptr);
  }
  ::closesocket(l);
  if (s == INVALID_SOCKET) {
    if (c != INVALID_SOCKET) ::closesocket(c);
    return -1;
  }
  BOOL one = TRUE;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  fds[0] = static_cast<int>(c);
  fds[1] = static_cast<int>(s);
  return 0;
}
