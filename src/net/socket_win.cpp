// Winsock under socket.cpp. Blocking calls wait in select() together with a
// wake-up socket: a loopback UDP socket connected to itself, which a
// one-byte datagram makes readable, as the eventfd does on Linux. The
// control socket's AF_UNIX is Winsock's own (Windows 10 and later).

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "net/socket.h"
#include "net/socket_sys.h"

namespace brm::net {
namespace sys {

namespace {

// The errno value for a Winsock error, so error texts and the error kinds
// that callers test read as on POSIX systems.
int ErrnoOf(int wsa) {
  switch (wsa) {
    case WSAEINTR:
      return EINTR;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEPROTONOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP:
      return EOPNOTSUPP;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
    case WSAENETRESET:
      return ECONNRESET;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEISCONN:
      return EISCONN;
    case WSAENOTCONN:
      return ENOTCONN;
    // Read turns EPIPE into ErrEOF, so this mapping decides how a receive on a shut-down socket
    // ends.
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return EHOSTUNREACH;
    case WSAEMFILE:
      return EMFILE;
    case WSAEACCES:
      return EACCES;
    case WSAEINVAL:
    case WSAEFAULT:
      return EINVAL;
    case WSAEBADF:
      return EBADF;
    // Codes without a case become EIO. That includes resolver codes ResolveTCP passes in, such as
    // WSATRY_AGAIN.
    default:
      return EIO;
  }
}

void SetNonBlocking(Socket s) {
  u_long one = 1;
  ::ioctlsocket(s, FIONBIO, &one);
}

// Converts a deadline to a select() timeout. No deadline gives nullptr, which waits without limit.
// With 2.5 s left, tv becomes 2 s and 500000 us; with two hours left it is cut to 3600 s and the
// caller's loop waits again. The result points into tv, so tv must outlive the select() call.
timeval* TimeoutFor(Deadline dl, timeval& tv) {
  if (!dl) return nullptr;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(*dl - Now()).count();
  // A deadline already passed gives a zero timeout, so select() only polls; a negative one would
  // be an invalid argument.
  if (left < 0) left = 0;
  // select() waits at most this long; the caller re-checks its deadline.
  constexpr long long kMax = 3600LL * 1000000;
  if (left > kMax) left = kMax;
  tv.tv_sec = static_cast<long>(left / 1000000);
  tv.tv_usec = static_cast<long>(left % 1000000);
  return &tv;
}

}  // namespace

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int LastError() { return ErrnoOf(::WSAGetLastError()); }

Socket FromInt(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
// Socket handles fit in 32 bits (Windows keeps them so for 32-bit callers).
int ToInt(Socket s) { return static_cast<int>(s); }

Socket NewSocket(int family, int type, int proto) {
  Socket s = ::WSASocketW(family, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) SetNonBlocking(s);
  return s;
}

void Adopt(Socket s) {
  SetNonBlocking(s);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

int Release(Socket s) { return ::closesocket(s); }

void SetListenOptions(Socket s, int family) {
  // SO_REUSEADDR would let another program bind the same port on Windows;
  // exclusive use is the POSIX meaning of a bound port.
  BOOL one = TRUE;
  DWORD zero = 0;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (family == AF_INET6)
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
}

void SetNoDelay(Socket s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

long long Recv(Socket s, void* buf, size_t len, bool peek) {
  int want = static_cast<int>(std::min<size_t>(len, 1 << 30));
  int n = ::recv(s, static_cast<char*>(buf), want, peek ? MSG_PEEK : 0);
  // The peer's orderly close after our own CloseWrite reads as the end.
  if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAESHUTDOWN) return 0;
  return n;
}

long long Send(Socket s, const void* buf, size_t len) {
  int want = static_cast<int>(std::min<size_t>(len, 1 << 30));
  return ::send(s, static_cast<const char*>(buf), want, 0);
}

long long SendGather(Socket s, std::span<const std::span<const uint8_t>> bufs) {
  // The first few buffers per call; the caller comes back for the rest.
  constexpr size_t kMax = 64;
  WSABUF wsa[kMax];
  size_t n = std::min(bufs.size(), kMax);
  for (size_t i = 0; i < n; ++i) {
    wsa[i].len = static_cast<ULONG>(std::min<size_t>(bufs[i].size(), 1 << 30));
    wsa[i].buf = reinterpret_cast<CHAR*>(const_cast<uint8_t*>(bufs[i].data()));
  }
  DWORD sent = 0;
  if (::WSASend(s, wsa, static_cast<DWORD>(n), &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<long long>(sent);
}

int ShutdownWrite(Socket s) { return ::shutdown(s, SD_SEND); }

Socket Accept(Socket listener) { return ::accept(listener, nullptr, nullptr); }

int StartConnect(Socket s, const SockAddr& sa) {
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) == 0) return 0;
  int e = LastError();
  // A non-blocking connect under way reports that it would block.
  return e == EWOULDBLOCK ? EINPROGRESS : e;
}

int PendingError(Socket s) {
  int soerr = 0;
  int len = sizeof soerr;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0)
    soerr = ::WSAGetLastError();
  return soerr == 0 ? 0 : ErrnoOf(soerr);
}

std::string LookupErrorText(int rc) {
  return (rc == EAI_NONAME || rc == WSANO_DATA || rc == WSAHOST_NOT_FOUND) ? "no such host"
                                                                           : ErrnoText(ErrnoOf(rc));
}

void RemovePath(const std::string& path) { ::DeleteFileA(path.c_str()); }

WakeFD::WakeFD() {
  Start();
  h_ = NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (h_ == INVALID_SOCKET) return;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sin;
  if (::bind(h_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(h_, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
      ::connect(h_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::closesocket(h_);
    h_ = INVALID_SOCKET;
  }
}

WakeFD::~WakeFD() {
  if (h_ != INVALID_SOCKET) ::closesocket(h_);
}

void WakeFD::Wake() const {
  char one = 1;
  // A full buffer means it is readable already.
  if (h_ != INVALID_SOCKET) ::send(h_, &one, 1, 0);
}

void WakeFD::Drain() const {
  char buf[64];
  if (h_ == INVALID_SOCKET) return;
  while (::recv(h_, buf, sizeof buf, 0) > 0) {
  }
}

Ready Wait(Socket s, bool write, const WakeFD& wake, Deadline dl) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  if (write)
    FD_SET(s, &wr);
  else
    FD_SET(s, &rd);
  FD_SET(s, &ex);
  if (wake.handle() != INVALID_SOCKET) FD_SET(wake.handle(), &rd);
  timeval tv{};
  Ready r;
  int rc = ::select(0, &rd, &wr, &ex, TimeoutFor(dl, tv));
  if (rc == SOCKET_ERROR) {
    r.err = LastError();
    return r;
  }
  if (rc == 0) return r;
  // A failed connection attempt shows in the exception set alone; it has
  // ended once the socket is writable.
  r.done = write && FD_ISSET(s, &wr);
  r.sock = FD_ISSET(s, write ? &wr : &rd) || FD_ISSET(s, &ex);
  r.woken = wake.handle() != INVALID_SOCKET && FD_ISSET(wake.handle(), &rd);
  return r;
}

}  // namespace sys

// Windows has no socketpair(): two ends of a loopback TCP connection, the
// accepted end checked to be the one we dialled.
Result<ConnPair> SocketPair() {
  using sys::Socket;
  sys::Start();
  auto fail = [](std::string_view op) {
    return Error::Wrap("socketpair", SysError(op, "", sys::LastError()));
  };
  Socket l = sys::NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == INVALID_SOCKET) return fail("socket");
  struct CloseL {
    Socket s;
    ~CloseL() { ::closesocket(s); }
  } closeL{l};
  sys::SockAddr sa;
  auto* sin = reinterpret_cast<sockaddr_in*>(&sa.ss);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.len = sizeof(sockaddr_in);
  BOOL one = TRUE;
  ::setsockopt(l, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(l, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) return fail("bind");
  if (::getsockname(l, reinterpret_cast<sockaddr*>(&sa.ss), &sa.len) != 0) return fail("getsockname");
  if (::listen(l, 1) != 0) return fail("listen");
  Socket a = sys::NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (a == INVALID_SOCKET) return fail("socket");
  if (Error e = sys::Connect(Context::Background(), a, sa); !e.ok()) {
    ::closesocket(a);
    return Error::Wrap("socketpair", e);
  }
  const std::string dialled = sys::LocalName(a);
  for (int tries = 0; tries < 16; ++tries) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(l, &rd);
    timeval tv{5, 0};
    if (::select(0, &rd, nullptr, nullptr, &tv) <= 0) break;
    Socket b = ::accept(l, nullptr, nullptr);
    if (b == INVALID_SOCKET) continue;
    if (sys::PeerName(b) != dialled) {
      ::closesocket(b);
      continue;
    }
    sys::SetNoDelay(a);
    sys::SetNoDelay(b);
    return ConnPair{SocketConn::FromFD(sys::ToInt(a), "tcp"), SocketConn::FromFD(sys::ToInt(b), "tcp")};
  }
  ::closesocket(a);
  return Error::New("socketpair: the loopback connection was not accepted");
}

}  // namespace brm::net
