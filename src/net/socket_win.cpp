// Winsock sockets behind the same interface as socket.cpp (POSIX). Blocking
// calls wait in select() together with a wake-up socket: a loopback UDP
// socket connected to itself, which a one-byte datagram makes readable, as
// the eventfd does on Linux. The control socket's AF_UNIX is Winsock's own
// (Windows 10 and later).
#ifdef _WIN32

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <windows.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/addr.h"
#include "net/socket.h"

namespace brm::net {

namespace {

// Winsock must be started once per process before any socket call. The connection and listener
// entry points below and the WakeFD constructor all call this first, and call_once makes repeated
// or concurrent calls harmless.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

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

// The next Winsock call on this thread may overwrite the last error, so read it before any
// clean-up such as closesocket().
int LastErrno() { return ErrnoOf(::WSAGetLastError()); }

Error WsaError(std::string_view op) { return SysError(op, "", LastErrno()); }

// Going through unsigned avoids sign extension: on a 64-bit build, fd -2 becomes 0xFFFFFFFE and
// not 0xFFFFFFFFFFFFFFFE. For the same reason -1 does not become INVALID_SOCKET there, so pass
// only real descriptors.
SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
// Socket handles fit in 32 bits (Windows keeps them so for 32-bit callers).
int AsFD(SOCKET s) { return static_cast<int>(s); }

// Every wait belongs in select(), where the wake socket is watched too. A recv or send that
// blocked by itself would not notice Close or a new deadline, and the draining loops below would
// hang.
void SetNonBlocking(SOCKET s) {
  u_long one = 1;
  ::ioctlsocket(s, FIONBIO, &one);
}

// Not handed down to child processes (the close-on-exec of POSIX).
SOCKET NewSocket(int family, int type, int proto) {
  SOCKET s = ::WSASocketW(family, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) SetNonBlocking(s);
  return s;
}

// A wake-up is level-triggered: the socket stays readable until Drain, so a Wake sent before the
// waiter reaches select() is not lost. If set-up fails, s_ stays INVALID_SOCKET, Wake and Drain do
// nothing, and the waits leave the socket out of their sets.
class WakeFD {
 public:
  WakeFD() {
    StartWinsock();
    s_ = NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s_ == INVALID_SOCKET) return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sin;
    // The order matters: bind with port 0 lets the system pick a port, getsockname writes that
    // port back into sin, and connect then aims the socket at its own address. Being connected, it
    // also ignores datagrams from other senders.
    if (::bind(s_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
        ::connect(s_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      ::closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }
  ~WakeFD() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  WakeFD(const WakeFD&) = delete;
  WakeFD& operator=(const WakeFD&) = delete;
  SOCKET sock() const { return s_; }
  void Wake() const {
    char one = 1;
    // A full buffer means it is readable already.
    if (s_ != INVALID_SOCKET) ::send(s_, &one, 1, 0);
  }
  void Drain() const {
    char buf[64];
    if (s_ == INVALID_SOCKET) return;
    // Several Wake calls may have queued several datagrams, and one Drain takes them all. The loop
    // ends when the non-blocking recv has nothing left.
    while (::recv(s_, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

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

// Waits until s is readable (read) or writable, the wake socket fires, or
// the deadline passes. Returns whether the wake socket fired.
bool PollWait(SOCKET s, bool read, const WakeFD& wake, Deadline dl) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  if (read)
    FD_SET(s, &rd);
  else
    FD_SET(s, &wr);
  FD_SET(s, &ex);
  if (wake.sock() != INVALID_SOCKET) FD_SET(wake.sock(), &rd);
  timeval tv{};
  // Winsock ignores the first argument. The result does not tell readiness, timeout and failure
  // apart, because the callers simply retry their operation and check their state again.
  int rc = ::select(0, &rd, &wr, &ex, TimeoutFor(dl, tv));
  return rc > 0 && wake.sock() != INVALID_SOCKET && FD_ISSET(wake.sock(), &rd);
}

std::string SockaddrString(const sockaddr_storage& ss, int len) {
  switch (ss.ss_family) {
    case AF_INET: {
      auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
      IP ip;
      ip.is_v4 = true;
      ip.bytes[10] = ip.bytes[11] = 0xff;
      std::memcpy(&ip.bytes[12], &sin->sin_addr, 4);
      return JoinHostPort(ip.String(), std::to_string(ntohs(sin->sin_port)));
    }
    case AF_INET6: {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      IP ip;
      std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
      return JoinHostPort(ip.String(), std::to_string(ntohs(sin6->sin6_port)));
    }
    case AF_UNIX: {
      auto* sun = reinterpret_cast<const sockaddr_un*>(&ss);
      size_t off = offsetof(sockaddr_un, sun_path);
      // An unnamed Unix socket has no path bytes, so it yields an empty name. Otherwise the path
      // may or may not end in a NUL, and strnlen is bounded by both the reported length and the
      // array size.
      if (len <= static_cast<int>(off)) return "";
      size_t n = static_cast<size_t>(len) - off;
      return std::string(sun->sun_path, strnlen(sun->sun_path, std::min(n, sizeof sun->sun_path)));
    }
    default:
      return "";
  }
}

std::string LocalName(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(ss, len);
}

std::string PeerName(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(ss, len);
}

void SetNoDelay(SOCKET s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

std::string EndsText(const Addr& local, const Addr& remote) {
  if (local.address.empty() && remote.address.empty()) return "";
  if (local.address.empty()) return " " + remote.address;
  if (remote.address.empty()) return " " + local.address;
  return fmt::format(" {}->{}", local.address, remote.address);
}

// Unread input is discarded first: closing over it aborts the connection
// (RST), which throws away what the peer has not read yet.
int CloseSocket(SOCKET s) {
  char sink[16384];
  // At most 64 * 16384 bytes (1 MiB) are discarded, so a peer that keeps sending cannot hold up
  // the close. The loop relies on a non-blocking socket: recv fails at once when no input is left.
  for (int i = 0; i < 64; ++i) {
    if (::recv(s, sink, sizeof sink, 0) <= 0) break;
  }
  return ::closesocket(s);
}

}  // namespace

// mu guards s, closed, ops and the two deadlines; the names are set in FromFD and stay fixed.
// Read, Write and CloseWrite use s without the lock, which works because they are counted in ops,
// and s is neither closed nor replaced while ops is above zero.
struct SocketConn::Impl {
  std::string network;
  Addr local, remote;
  std::string ends;
  // Each direction has its own wake socket, so a reader that drains its wake-up cannot swallow one
  // meant for a writer.
  WakeFD rwake, wwake;

  mutable std::mutex mu;
  SOCKET s = INVALID_SOCKET;
  bool closed = false;
  int ops = 0;
  Deadline rd, wd;

  Error OpError(std::string_view op, const Error& cause) const {
    return Error::Wrap(fmt::format("{} {}{}", op, network, ends), cause);
  }
  bool Begin() {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return false;
    ++ops;
    return true;
  }
  // The last operation out closes the socket if Close came meanwhile. Example: a Read waits with
  // ops at 1; Close sets closed, wakes it and leaves s open; Read sees ErrNetClosed, and End drops
  // ops to 0 and closes s. Closing earlier could let Windows reuse the handle value while recv
  // still uses it.
  void End() {
    std::lock_guard<std::mutex> lk(mu);
    if (--ops == 0 && closed && s != INVALID_SOCKET) {
      CloseSocket(s);
      s = INVALID_SOCKET;
    }
  }
  // Closed wins over an expired deadline, and a deadline equal to the current time counts as
  // expired.
  Error Check(bool read) const {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return ErrNetClosed;
    const Deadline& d = read ? rd : wd;
    if (d && Now() >= *d) return ErrDeadlineExceeded;
    return {};
  }
  // The deadline is copied under the lock but the wait runs without it, or Close and the deadline
  // setters would block. If the deadline changes between the copy and select(), the setter's
  // datagram is already queued and ends the wait at once.
  void Wait(bool read) {
    Deadline d;
    {
      std::lock_guard<std::mutex> lk(mu);
      d = read ? rd : wd;
    }
    const WakeFD& w = read ? rwake : wwake;
    if (PollWait(s, read, w, d)) {
      std::lock_guard<std::mutex> lk(mu);
      // After Close the wake-up stays queued, so any other thread waiting in this direction wakes
      // too. The test and the drain share the lock with Close; otherwise a drain could remove
      // Close's own wake-up.
      if (!closed) w.Drain();
    }
  }
};

namespace {
struct OpGuard {
  SocketConn::Impl* impl;
  bool ok;
  explicit OpGuard(SocketConn::Impl* i) : impl(i), ok(i->Begin()) {}
  ~OpGuard() {
    if (ok) impl->End();
  }
};
}  // namespace

SocketConn::SocketConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<SocketConn> SocketConn::FromFD(int fd, std::string network) {
  StartWinsock();
  SOCKET s = AsSocket(fd);
  SetNonBlocking(s);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  auto impl = std::make_unique<Impl>();
  impl->s = s;
  impl->local = Addr{network, LocalName(s)};
  impl->remote = Addr{network, PeerName(s)};
  impl->ends = EndsText(impl->local, impl->remote);
  // Moved from last, because local and remote above copy the name first.
  impl->network = std::move(network);
  return std::shared_ptr<SocketConn>(new SocketConn(std::move(impl)));
}

// No lock or wake-up here: destruction requires that no operation is still running. After a
// completed Close, s is already INVALID_SOCKET and nothing is left to do.
SocketConn::~SocketConn() {
  if (impl_->s != INVALID_SOCKET) CloseSocket(impl_->s);
}

IOResult SocketConn::Read(std::span<uint8_t> buf) {
  Impl* m = impl_.get();
  OpGuard g(m);
  if (!g.ok) return {0, m->OpError("read", ErrNetClosed)};
  for (;;) {
    // Checked before each recv, so a closed connection or an expired deadline fails the read even
    // when data is waiting. Wait gives no reason for returning; this check supplies it.
    if (Error e = m->Check(true); !e.ok()) return {0, m->OpError("read", e)};
    int n;
    // An empty buffer never waits. A one-byte peek reports end of stream without consuming input;
    // pending data or none at all both return zero bytes and no error.
    if (buf.empty()) {
      char probe;
      n = ::recv(m->s, &probe, 1, MSG_PEEK);
      if (n == 0) return {0, ErrEOF};
      if (n > 0) return {0, {}};
      if (::WSAGetLastError() == WSAEWOULDBLOCK) return {0, {}};
    } else {
      // recv takes an int length, so a request is capped at 1 GiB. A larger buffer just gets a
      // short read.
      int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
      n = ::recv(m->s, reinterpret_cast<char*>(buf.data()), want, 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, ErrEOF};
    }
    int e = LastErrno();
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK) {
      m->Wait(true);
      continue;
    }
    // The peer's orderly close after our own CloseWrite reads as the end.
    if (e == EPIPE) return {0, ErrEOF};
    return {0, m->OpError("read", SysError("read", "", e))};
  }
}

// Sends until the whole buffer is accepted, and an error comes with the count sent so far. If 60
// of 100 bytes go out and the deadline passes during the wait, the result is 60 with
// ErrDeadlineExceeded as the cause. An empty buffer passes the check and returns without calling
// send.
IOResult SocketConn::Write(std::span<const uint8_t> buf) {
  Impl* m = impl_.get();
  OpGuard g(m);
  if (!g.ok) return {0, m->OpError("write", ErrNetClosed)};
  size_t done = 0;
  for (;;) {
    if (Error e = m->Check(false); !e.ok()) return {done, m->OpError("write", e)};
    if (done == buf.size()) return {done, {}};
    int want = static_cast<int>(std::min<size_t>(buf.size() - done, 1 << 30));
    int n = ::send(m->s, reinterpret_cast<const char*>(buf.data() + done), want, 0);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      if (done == buf.size()) return {done, {}};
      continue;
    }
    int e = LastErrno();
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK) {
      m->Wait(false);
      continue;
    }
    return {done, m->OpError("write", SysError("write", "", e))};
  }
}

// Only the first Close succeeds; later ones return ErrNetClosed. While operations are running it
// only marks the state and wakes them, and the last End closes the socket, so a closesocket()
// failure is reported only when nothing was running.
Error SocketConn::Close() {
  Impl* m = impl_.get();
  std::lock_guard<std::mutex> lk(m->mu);
  if (m->closed) return m->OpError("close", ErrNetClosed);
  m->closed = true;
  m->rwake.Wake();
  m->wwake.Wake();
  if (m->ops == 0 && m->s != INVALID_SOCKET) {
    int rc = CloseSocket(m->s);
    int e = LastErrno();
    m->s = INVALID_SOCKET;
    if (rc != 0) return m->OpError("close", SysError("close", "", e));
  }
  return {};
}

Error SocketConn::CloseWrite() {
  Impl* m = impl_.get();
  OpGuard g(m);
  if (!g.ok) return m->OpError("close", ErrNetClosed);
  if (::shutdown(m->s, SD_SEND) != 0) return m->OpError("close", SysError("shutdown", "", LastErrno()));
  // This lock must be declared after the guard g so that it is released first: g's destructor
  // calls End, which locks the same non-recursive mutex and would deadlock. The wake-up makes a
  // blocked writer retry, and its send then fails with EPIPE.
  std::lock_guard<std::mutex> lk(m->mu);
  m->wwake.Wake();
  return {};
}

Error SocketConn::SetReadDeadline(Deadline t) {
  Impl* m = impl_.get();
  std::lock_guard<std::mutex> lk(m->mu);
  if (m->closed) return m->OpError("set", ErrNetClosed);
  m->rd = t;
  // A blocked Read wakes, finds the new deadline in Check and waits again or fails. If nobody is
  // waiting, the datagram stays queued and costs a later Wait one early return.
  m->rwake.Wake();
  return {};
}

Error SocketConn::SetWriteDeadline(Deadline t) {
  Impl* m = impl_.get();
  std::lock_guard<std::mutex> lk(m->mu);
  if (m->closed) return m->OpError("set", ErrNetClosed);
  m->wd = t;
  m->wwake.Wake();
  return {};
}

Addr SocketConn::LocalAddr() const { return impl_->local; }
Addr SocketConn::RemoteAddr() const { return impl_->remote; }

// The connection keeps ownership of the descriptor. It is -1 once the socket is really closed,
// which may come later than Close if operations were still running.
int SocketConn::fd() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->s == INVALID_SOCKET ? -1 : AsFD(impl_->s);
}

namespace {

// Uses the same closing scheme as SocketConn::Impl: ops_ counts running Accepts, and the socket is
// closed by Close if there are none, or else by the last Accept to leave. AcceptLoop can therefore
// use s_ without the lock.
class SocketListener : public Listener {
 public:
  SocketListener(SOCKET s, std::string network, std::string unlink_path)
      : s_(s), network_(std::move(network)), unlink_path_(std::move(unlink_path)) {
    addr_ = Addr{network_, LocalName(s)};
    if (addr_.address.empty()) addr_.address = unlink_path_;
  }
  ~SocketListener() override {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }

  Result<ConnPtr> Accept() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return OpError("accept", ErrNetClosed);
      ++ops_;
    }
    Result<ConnPtr> r = AcceptLoop();
    std::lock_guard<std::mutex> lk(mu_);
    if (--ops_ == 0 && closed_ && s_ != INVALID_SOCKET) {
      ::closesocket(s_);
      s_ = INVALID_SOCKET;
    }
    return r;
  }

  Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return OpError("close", ErrNetClosed);
    closed_ = true;
    wake_.Wake();
    // unlink_path_ is empty for TCP; for Unix sockets it names the file that bind created.
    if (!unlink_path_.empty()) ::DeleteFileA(unlink_path_.c_str());
    if (ops_ == 0 && s_ != INVALID_SOCKET) {
      ::closesocket(s_);
      s_ = INVALID_SOCKET;
    }
    return {};
  }

  Addr Address() const override { return addr_; }

 private:
  Error OpError(std::string_view op, const Error& cause) const {
    return Error::Wrap(fmt::format("{} {} {}", op, network_, addr_.address), cause);
  }

  Result<ConnPtr> AcceptLoop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) return OpError("accept", ErrNetClosed);
      }
      SOCKET c = ::accept(s_, nullptr, nullptr);
      if (c != INVALID_SOCKET) {
        if (network_ == "tcp") SetNoDelay(c);
        return ConnPtr(SocketConn::FromFD(AsFD(c), network_));
      }
      int e = LastErrno();
      // The pending connection went away before it was accepted. That concerns one client, not the
      // listener, so the loop goes on.
      if (e == EINTR || e == ECONNABORTED || e == ECONNRESET) continue;
      if (e == EWOULDBLOCK) {
        if (PollWait(s_, true, wake_, std::nullopt)) {
          std::lock_guard<std::mutex> lk(mu_);
          if (!closed_) wake_.Drain();
        }
        continue;
      }
      return OpError("accept", SysError("accept", "", e));
    }
  }

  WakeFD wake_;
  mutable std::mutex mu_;
  SOCKET s_;
  bool closed_ = false;
  int ops_ = 0;
  std::string network_;
  std::string unlink_path_;
  Addr addr_;
};

struct SockAddr {
  sockaddr_storage ss{};
  int len = 0;
  int family() const { return ss.ss_family; }
};

SockAddr FromIP(const IP& ip, uint16_t port) {
  SockAddr sa;
  bool mapped = ip.is_v4;
  if (!mapped) {
    mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && ip.bytes[i] == 0;
    mapped = mapped && ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
  }
  if (mapped) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&sa.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, &ip.bytes[12], 4);
    sa.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&sa.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
    sa.len = sizeof(sockaddr_in6);
  }
  return sa;
}

// Turns "host:port" into socket addresses in the order to try them. On success the list has at
// least one entry, which DialTCP and ListenTCP rely on.
Result<std::vector<SockAddr>> ResolveTCP(std::string_view op, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Error::Wrap(fmt::format("{} tcp", op), hp.err());
  const std::string& ps = hp->port;
  // The length limit keeps stoul far from overflow. "70000" passes here and fails the range test
  // below, "1234567" is all digits but too long and is also an invalid port, while "http" and an
  // empty port are unknown, since service names are not looked up.
  bool numeric = !ps.empty() && ps.size() <= 6;
  for (char c : ps) numeric = numeric && c >= '0' && c <= '9';
  if (!numeric) {
    if (!ps.empty() && ps.find_first_not_of("0123456789") == std::string::npos)
      return Error::New(fmt::format("{} tcp: address {}: invalid port", op, ps));
    return Error::New(fmt::format("{} tcp: lookup tcp/{}: unknown port", op, ps));
  }
  uint32_t port = static_cast<uint32_t>(std::stoul(ps));
  if (port > 65535) return Error::New(fmt::format("{} tcp: address {}: invalid port", op, ps));

  std::vector<SockAddr> out;
  if (hp->host.empty()) {
    IP ip;
    // Listening without a host tries the IPv6 wildcard first, which ListenTCP opens to IPv4
    // clients as well, and falls back to 0.0.0.0. Dialling without a host means loopback.
    if (op == "listen") {
      IP any6;
      out.push_back(FromIP(any6, static_cast<uint16_t>(port)));
      ip = *ParseIP("0.0.0.0");
    } else {
      ip = *ParseIP("127.0.0.1");
    }
    out.push_back(FromIP(ip, static_cast<uint16_t>(port)));
    return out;
  }
  if (auto ip = ParseIP(hp->host)) {
    out.push_back(FromIP(*ip, static_cast<uint16_t>(port)));
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == WSANO_DATA || rc == WSAHOST_NOT_FOUND)
                          ? "no such host"
                          : ErrnoText(ErrnoOf(rc));
    return Error::New(fmt::format("{} tcp: lookup {}: {}", op, hp->host, why));
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr sa;
    std::memcpy(&sa.ss, ai->ai_addr, ai->ai_addrlen);
    sa.len = static_cast<int>(ai->ai_addrlen);
    if (sa.family() == AF_INET)
      reinterpret_cast<sockaddr_in*>(&sa.ss)->sin_port = htons(static_cast<uint16_t>(port));
    else
      reinterpret_cast<sockaddr_in6*>(&sa.ss)->sin6_port = htons(static_cast<uint16_t>(port));
    out.push_back(sa);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Error::New(fmt::format("{} tcp: lookup {}: no such host", op, hp->host));
  if (op == "listen") {
    std::stable_partition(out.begin(), out.end(), [](const SockAddr& a) { return a.family() == AF_INET; });
  }
  return out;
}

// A context that ends wakes the wait at once.
Error Connect(const Context& ctx, SOCKET s, const SockAddr& sa) {
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) == 0) return {};
  int e = LastErrno();
  if (e != EWOULDBLOCK && e != EINPROGRESS && e != EINTR && e != EALREADY) return SysError("connect", "", e);
  // Shared with the callback, so the wake socket still exists if the callback runs while this
  // function is returning.
  auto wake = std::make_shared<WakeFD>();
  AfterFuncHandle h = AfterFunc(ctx, [wake] { wake->Wake(); });
  struct StopOnExit {
    AfterFuncHandle& h;
    ~StopOnExit() { h.Stop(); }
  } stop{h};
  Deadline dl = ctx.GetDeadline();
  for (;;) {
    if (Error ce = ctx.Err(); !ce.ok()) return ce;
    if (dl && Now() >= *dl) {
      // The clock may pass the deadline shortly before the context marks itself ended. A wait of
      // up to 100 ms lets the context's own error be returned; otherwise DeadlineExceeded stands
      // in for it.
      ctx.Done().WaitFor(std::chrono::milliseconds(100));
      return !ctx.Err().ok() ? ctx.Err() : context::DeadlineExceeded;
    }
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    // Winsock reports a failed connect in the except set, not as writable. Without this a refused
    // connection would go unnoticed until the deadline.
    FD_SET(s, &ex);
    // Never drained: it fires only when the context has ended, and the check at the top of the
    // loop then returns.
    if (wake->sock() != INVALID_SOCKET) FD_SET(wake->sock(), &rd);
    timeval tv{};
    int rc = ::select(0, &rd, &wr, &ex, TimeoutFor(dl, tv));
    if (rc == SOCKET_ERROR) return SysError("poll", "", LastErrno());
    if (rc > 0 && (FD_ISSET(s, &wr) || FD_ISSET(s, &ex))) {
      if (Error ce = ctx.Err(); !ce.ok()) return ce;
      int soerr = 0;
      int len = sizeof soerr;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0)
        soerr = ::WSAGetLastError();
      if (soerr == 0 && FD_ISSET(s, &wr)) return {};
      if (soerr != 0 && soerr != WSAEWOULDBLOCK && soerr != WSAEINPROGRESS && soerr != WSAEALREADY)
        return SysError("connect", "", ErrnoOf(soerr));
    }
  }
}

bool IsContextError(const Error& e) { return e.Is(context::Canceled) || e.Is(context::DeadlineExceeded); }

}  // namespace

Result<ConnPtr> DialTCP(const Context& ctx, std::string_view address) {
  StartWinsock();
  if (Error ce = ctx.Err(); !ce.ok()) return Error::Wrap(fmt::format("dial tcp {}", address), ce);
  auto addrs = ResolveTCP("dial", address);
  if (!addrs.ok()) return addrs.err();
  // Keeps the first failure, and a later success discards it. A context error ends the loop at
  // once, since the remaining addresses would fail the same way.
  Error first;
  for (const SockAddr& sa : *addrs) {
    std::string prefix = fmt::format("dial tcp {}", SockaddrString(sa.ss, sa.len));
    SOCKET s = NewSocket(sa.family(), SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
      if (first.ok()) first = Error::Wrap(prefix, WsaError("socket"));
      continue;
    }
    Error e = Connect(ctx, s, sa);
    if (e.ok()) {
      SetNoDelay(s);
      return ConnPtr(SocketConn::FromFD(AsFD(s), "tcp"));
    }
    ::closesocket(s);
    Error wrapped = Error::Wrap(prefix, e);
    if (IsContextError(e)) return wrapped;
    if (first.ok()) first = wrapped;
  }
  return first;
}

Result<ListenerPtr> ListenTCP(std::string_view address) {
  StartWinsock();
  auto addrs = ResolveTCP("listen", address);
  if (!addrs.ok()) return addrs.err();
  std::string prefix = fmt::format("listen tcp {}", address);
  Error first;
  for (const SockAddr& sa : *addrs) {
    SOCKET s = NewSocket(sa.family(), SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
      if (first.ok()) first = Error::Wrap(prefix, WsaError("socket"));
      continue;
    }
    // SO_REUSEADDR would let another program bind the same port on
    // Windows; exclusive use is the POSIX meaning of a bound port.
    BOOL one = TRUE;
    // Turning IPV6_V6ONLY off, which is on by default in Windows, lets a socket bound to the IPv6
    // wildcard accept IPv4 clients too.
    DWORD zero = 0;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (sa.family() == AF_INET6)
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) {
      // The error is built before closesocket(), which could overwrite the last Winsock error.
      if (first.ok()) first = Error::Wrap(prefix, WsaError("bind"));
      ::closesocket(s);
      continue;
    }
    if (::listen(s, SOMAXCONN) != 0) {
      if (first.ok()) first = Error::Wrap(prefix, WsaError("listen"));
      ::closesocket(s);
      continue;
    }
    return ListenerPtr(std::make_shared<SocketListener>(s, "tcp", ""));
  }
  return first;
}

namespace {
// Windows has no abstract socket names: a path is a file.
Result<SockAddr> UnixAddr(std::string_view path) {
  SockAddr sa;
  auto* sun = reinterpret_cast<sockaddr_un*>(&sa.ss);
  sun->sun_family = AF_UNIX;
  // The size test leaves room for the terminating NUL: with a 108-byte sun_path, the longest path
  // is 107 bytes. The length below counts that NUL as well.
  if (path.empty() || path[0] == '@' || path.size() >= sizeof(sun->sun_path))
    return SysError("bind", "", EINVAL);
  std::memcpy(sun->sun_path, path.data(), path.size());
  sa.len = static_cast<int>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return sa;
}
}  // namespace

Result<ConnPtr> DialUnix(const Context& ctx, std::string_view path) {
  StartWinsock();
  std::string prefix = fmt::format("dial unix {}", path);
  if (Error ce = ctx.Err(); !ce.ok()) return Error::Wrap(prefix, ce);
  auto sa = UnixAddr(path);
  // UnixAddr names its error after bind; a dial reports the same EINVAL under connect.
  if (!sa.ok()) return Error::Wrap(prefix, SysError("connect", "", EINVAL));
  SOCKET s = NewSocket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return Error::Wrap(prefix, WsaError("socket"));
  if (Error e = Connect(ctx, s, *sa); !e.ok()) {
    ::closesocket(s);
    return Error::Wrap(prefix, e);
  }
  return ConnPtr(SocketConn::FromFD(AsFD(s), "unix"));
}

Result<ListenerPtr> ListenUnix(std::string_view path) {
  StartWinsock();
  std::string prefix = fmt::format("listen unix {}", path);
  auto sa = UnixAddr(path);
  if (!sa.ok()) return Error::Wrap(prefix, sa.err());
  SOCKET s = NewSocket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return Error::Wrap(prefix, WsaError("socket"));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
    int e = LastErrno();
    ::closesocket(s);
    return Error::Wrap(prefix, SysError("bind", "", e));
  }
  // bind has created the socket file by now, so a failure from here on must delete it. A failed
  // bind above leaves the path alone, as whatever is there is not ours.
  if (::listen(s, SOMAXCONN) != 0) {
    int e = LastErrno();
    ::closesocket(s);
    ::DeleteFileA(std::string(path).c_str());
    return Error::Wrap(prefix, SysError("listen", "", e));
  }
  return ListenerPtr(std::make_shared<SocketListener>(s, "unix", std::string(path)));
}

// Windows has no socketpair(): two ends of a loopback TCP connection, the
// accepted end checked to be the one we dialled.
Result<ConnPair> SocketPair() {
  StartWinsock();
  auto fail = [](std::string_view op) { return Error::Wrap("socketpair", WsaError(op)); };
  SOCKET l = NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == INVALID_SOCKET) return fail("socket");
  struct CloseL {
    SOCKET s;
    ~CloseL() { ::closesocket(s); }
  } closeL{l};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sin;
  BOOL one = TRUE;
  ::setsockopt(l, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return fail("bind");
  if (::getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return fail("getsockname");
  if (::listen(l, 1) != 0) return fail("listen");
  SOCKET a = NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (a == INVALID_SOCKET) return fail("socket");
  // This can finish before accept() is called, because the system completes the handshake into the
  // listen backlog. One thread can therefore make both ends.
  if (Error e = Connect(Context::Background(), a,
                        SockAddr{[&] {
                                   sockaddr_storage ss{};
                                   std::memcpy(&ss, &sin, sizeof sin);
                                   return ss;
                                 }(),
                                 static_cast<int>(sizeof sin)});
      !e.ok()) {
    ::closesocket(a);
    return Error::Wrap("socketpair", e);
  }
  const std::string dialled = LocalName(a);
  // Another local program may reach the port first, so up to 16 connections are examined, each
  // awaited for at most 5 s. One whose peer name differs from our local name is closed and the
  // next is tried.
  for (int tries = 0; tries < 16; ++tries) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(l, &rd);
    timeval tv{5, 0};
    if (::select(0, &rd, nullptr, nullptr, &tv) <= 0) break;
    SOCKET b = ::accept(l, nullptr, nullptr);
    if (b == INVALID_SOCKET) continue;
    if (PeerName(b) != dialled) {
      ::closesocket(b);
      continue;
    }
    SetNoDelay(a);
    SetNoDelay(b);
    return ConnPair{SocketConn::FromFD(AsFD(a), "tcp"), SocketConn::FromFD(AsFD(b), "tcp")};
  }
  ::closesocket(a);
  return Error::New("socketpair: the loopback connection was not accepted");
}

}  // namespace brm::net

#endif  // _WIN32
