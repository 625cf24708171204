/*
 * Gives TCP and Unix stream sockets blocking calls with deadlines on top of non-blocking
 * descriptors. A call registers itself, tries the system call, and on EAGAIN polls the socket
 * together with an eventfd before checking closed state and deadline again. Close and the deadline
 * setters change that state under a mutex and write to the eventfd. The descriptor is closed by
 * Close or by the last registered call, whichever comes later, so its number cannot be reused
 * under a running call. Dialling and listening resolve an address into candidates and take the
 * first that works.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/addr.h"

namespace brm::net {

namespace {

// An eventfd that a blocked poll() watches next to its socket; writing to it
// makes the waiter re-check closed state and deadlines.
class WakeFD {
 public:
  // Non-blocking, so that a Drain with nothing to read returns at once; Drain runs while its
  // caller holds a mutex.
  WakeFD() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFD(const WakeFD&) = delete;
  WakeFD& operator=(const WakeFD&) = delete;
  int fd() const { return fd_; }
  int err() const { return fd_ < 0 ? errno : 0; }
  // Wakes add up in the eventfd's counter and one read resets it to zero, so several wakes before
  // a Drain cost the waiter a single extra round.
  void Wake() const {
    uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    if (fd_ >= 0) (void)!::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

// Waits until fd reports `events`, the wake descriptor fires, or the deadline
// passes. Returns whether the wake descriptor fired; the caller re-checks its
// state either way.
bool PollWait(int fd, short events, const WakeFD& wake, Deadline dl) {
  pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
  timespec ts{};
  timespec* tsp = nullptr;
  if (dl) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*dl - Now()).count();
    // ppoll rejects a negative timeout, so a deadline that has just passed becomes a zero wait.
    // With 1.5 s left, the split below gives tv_sec 1 and tv_nsec 500000000.
    if (left < 0) left = 0;
    ts.tv_sec = static_cast<time_t>(left / 1000000000);
    ts.tv_nsec = static_cast<long>(left % 1000000000);
    tsp = &ts;
  }
  int rc = ::ppoll(fds, 2, tsp, nullptr);
  // A timeout or a signal also comes out as false; the caller's loop finds out which by checking
  // its deadline and trying the socket again.
  return rc > 0 && (fds[1].revents & POLLIN) != 0;
}

std::string SockaddrString(const sockaddr_storage& ss, socklen_t len) {
  switch (ss.ss_family) {
    case AF_INET: {
      auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
      IP ip;
      ip.is_v4 = true;
      // 0xff in bytes 10 and 11 with the address in bytes 12 to 15 is the IPv4-mapped layout, the
      // one FromIP recognises in the other direction.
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
      // An unnamed socket, such as a client that never bound or an end of a socketpair, is
      // reported with the family alone, so len stops where sun_path begins.
      if (len <= off) return "";
      size_t n = len - off;
      if (sun->sun_path[0] == '\0') {
        // Abstract names are written with a leading '@', as the system tools do.
        if (n <= 1) return "";
        // Abstract names have no terminator and may contain NUL bytes, so the length comes from
        // len: for the name "abc", n is 4 and 3 bytes are copied after the '@'.
        return "@" + std::string(sun->sun_path + 1, n - 1);
      }
      // The reported length may include the terminating NUL; strnlen drops it and never looks past
      // the n bytes the kernel filled in.
      return std::string(sun->sun_path, strnlen(sun->sun_path, n));
    }
    default:
      return "";
  }
}

// An empty result stands for a failed call as well as for an unnamed socket. EndsText then leaves
// that end out, and SocketListener falls back to its path.
std::string LocalName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(ss, len);
}

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(ss, len);
}

// Turns off Nagle's algorithm, so a small write is sent without waiting for the acknowledgement of
// earlier data.
void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Writing to a connection the peer has closed raises SIGPIPE, which by default ends the process.
// This option turns that into an EPIPE error where the platform has it; kSendFlags does the same
// for each send where MSG_NOSIGNAL exists.
void SetNoSigPipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

#ifndef MSG_NOSIGNAL
constexpr int kSendFlags = 0;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// Describes the two ends for error texts: " 127.0.0.1:1->127.0.0.1:2".
std::string EndsText(const Addr& local, const Addr& remote) {
  if (local.address.empty() && remote.address.empty()) return "";
  if (local.address.empty()) return " " + remote.address;
  if (remote.address.empty()) return " " + local.address;
  return fmt::format(" {}->{}", local.address, remote.address);
}

// Closes a connected socket. Unread input is discarded first: the kernel
// answers a close with unread input by aborting the connection (RST), which
// throws away what this side wrote but the peer has not read yet, such as
// a last answer behind a TLS ticket nobody asked for.
int CloseSocket(int fd) {
  uint8_t sink[16384];
  // At most 64 reads of 16384 bytes, 1 MiB in all, are thrown away. The bound keeps a peer that
  // never stops sending from holding up the close, which runs with the connection's mutex held.
  for (int i = 0; i < 64; ++i) {
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  return ::close(fd);
}

}  // namespace

// State shared by the threads using one connection. mu guards fd, closed, ops and the two
// deadlines. fd keeps its value while ops is above zero, which lets registered calls use it
// without the lock. The names are set in FromFD before the object is shared and do not change
// afterwards, so they are read unlocked.
struct SocketConn::Impl {
  std::string network;
  Addr local, remote;
  std::string ends;  // for error texts
  // One per direction, so that a reader draining its own wakeup cannot swallow one meant for a
  // blocked writer.
  WakeFD rwake, wwake;

  mutable std::mutex mu;
  int fd = -1;
  bool closed = false;
  int ops = 0;  // calls using fd right now; the last one out closes it after Close
  // Read and write deadlines; an empty one means waiting without limit.
  Deadline rd, wd;

  Error OpError(std::string_view op, const Error& cause) const {
    return Error::Wrap(fmt::format("{} {}{}", op, network, ends), cause);
  }

  // Registers a call that uses fd; false once closed.
  bool Begin() {
    // Testing closed and counting the call happen under one lock. Close therefore either sees the
    // call in ops and leaves fd open, or the call sees closed and never touches fd.
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return false;
    ++ops;
    return true;
  }
  void End() {
    std::lock_guard<std::mutex> lk(mu);
    // With a Read and a Write blocked when Close comes, ops goes from 2 to 1 to 0 and the second
    // one out closes the socket. Setting fd to -1 keeps the destructor from closing the number
    // again.
    if (--ops == 0 && closed && fd >= 0) {
      CloseSocket(fd);
      fd = -1;
    }
  }
  // The error that stops a call in direction `read` now, if any.
  Error Check(bool read) const {
    // closed is tested first, so a connection that is closed and also past its deadline reports
    // ErrNetClosed.
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return ErrNetClosed;
    const Deadline& d = read ? rd : wd;
    if (d && Now() >= *d) return ErrDeadlineExceeded;
    return {};
  }
  // Polls with a copy of the deadline, since a setter may change it meanwhile. The setter's wake
  // is not lost if it falls between the copy and the poll: the eventfd stays readable, the poll
  // returns at once, and the caller's next round sees the new deadline.
  void Wait(bool read) {
    Deadline d;
    {
      std::lock_guard<std::mutex> lk(mu);
      d = read ? rd : wd;
    }
    const WakeFD& w = read ? rwake : wwake;
    if (PollWait(fd, read ? POLLIN : POLLOUT, w, d)) {
      // Drained under the lock, so a Close racing with this leaves the
      // descriptor readable for every other waiter.
      std::lock_guard<std::mutex> lk(mu);
      if (!closed) w.Drain();
    }
  }
};

namespace {
// Pairs Begin with End on every way out of a call. If Begin refused, End must not run, as it would
// take away a count that was never added.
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

// Takes over fd, which is closed from here on by Close, the last call or the destructor. Flags are
// set only where they are missing, since a descriptor from elsewhere may be blocking or
// inheritable. The names are read now because error texts and the address getters still need them
// after the socket is gone.
std::shared_ptr<SocketConn> SocketConn::FromFD(int fd, std::string network) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int fdfl = ::fcntl(fd, F_GETFD);
  if (fdfl >= 0 && !(fdfl & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
  SetNoSigPipe(fd);
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->local = Addr{network, LocalName(fd)};
  impl->remote = Addr{network, PeerName(fd)};
  impl->ends = EndsText(impl->local, impl->remote);
  // Moved last, because both Addr values above copy from it.
  impl->network = std::move(network);
  return std::shared_ptr<SocketConn>(new SocketConn(std::move(impl)));
}

// Covers a connection dropped without Close; after a completed Close fd is -1 and nothing happens
// here.
SocketConn::~SocketConn() {
  if (impl_->fd >= 0) CloseSocket(impl_->fd);
}

IOResult SocketConn::Read(std::span<uint8_t> buf) {
  Impl* m = impl_.get();
  OpGuard g(m);
  if (!g.ok) return {0, m->OpError("read", ErrNetClosed)};
  for (;;) {
    // Tested before each recv, so a deadline in the past fails the read even when the kernel
    // already holds bytes for it.
    if (Error e = m->Check(true); !e.ok()) return {0, m->OpError("read", e)};
    ssize_t n;
    if (buf.empty()) {
      // A zero-byte read still reports the end of the stream.
      uint8_t probe;
      // Peeking leaves the byte in the queue for the next real read. A recv of length zero would
      // return 0 in any state and could not be told from the end of the stream.
      n = ::recv(m->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return {0, ErrEOF};
      if (n > 0 || errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
    } else {
      n = ::recv(m->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, ErrEOF};
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      m->Wait(true);
      continue;
    }
    return {0, m->OpError("read", SysError("read", "", e))};
  }
}

IOResult SocketConn::Write(std::span<const uint8_t> buf) {
  Impl* m = impl_.get();
  OpGuard g(m);
  if (!g.ok) return {0, m->OpError("write", ErrNetClosed)};
  // Bytes the kernel has accepted so far, kept across waits. If 6 of 10 bytes are sent before the
  // deadline passes, the result is {6, error} and the caller can go on from offset 6.
  size_t done = 0;
  for (;;) {
    if (Error e = m->Check(false); !e.ok()) return {done, m->OpError("write", e)};
    // Reached at once by an empty Write, which thus sends nothing but still reports a closed
    // connection or a passed deadline from the check above.
    if (done == buf.size()) return {done, {}};
    ssize_t n = ::send(m->fd, buf.data() + done, buf.size() - done, kSendFlags | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      if (done == buf.size()) return {done, {}};
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      m->Wait(false);
      continue;
    }
    return {done, m->OpError("write", SysError("write", "", e))};
  }
}

Error SocketConn::Close() {
  Impl* m = impl_.get();
  std::lock_guard<std::mutex> lk(m->mu);
  if (m->closed) return m->OpError("close", ErrNetClosed);
  m->closed = true;
  m->rwake.Wake();
  m->wwake.Wake();
  // With no call registered the socket is closed here and a failure can be reported. Otherwise End
  // closes it when the last call leaves, and Close returns success without waiting for that.
  if (m->ops == 0 && m->fd >= 0) {
    int rc = CloseSocket(m->fd);
    int e = errno;
    m->fd = -1;
    // EINTR counts as closed: Linux has released the descriptor by then, and a second close could
    // hit a number another thread has just received.
    if (rc != 0 && e != EINTR) return m->OpError("close", SysError("close", "", e));
  }
  return {};
}

Error SocketConn::CloseWrite() {
  Impl* m = impl_.get();
  // Must be declared before the lock below, so that it is destroyed after it: End takes the same
  // mutex, which is not recursive.
  OpGuard g(m);
  if (!g.ok) return m->OpError("close", ErrNetClosed);
  if (::shutdown(m->fd, SHUT_WR) != 0) return m->OpError("close", SysError("shutdown", "", errno));
  // A writer blocked on a full send buffer now fails at once.
  std::lock_guard<std::mutex> lk(m->mu);
  m->wwake.Wake();
  return {};
}

Error SocketConn::SetReadDeadline(Deadline t) {
  Impl* m = impl_.get();
  std::lock_guard<std::mutex> lk(m->mu);
  if (m->closed) return m->OpError("set", ErrNetClosed);
  m->rd = t;
  // Makes a blocked Read poll again with the new time instead of the copy it took earlier. If no
  // Read is waiting, the wake stays pending and costs the next wait one extra round.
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

// Gives -1 once the descriptor is closed. The call is not counted in ops, so the number stays
// valid only while the caller keeps the connection from being closed.
int SocketConn::fd() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->fd;
}

namespace {

// Closes in the same way as SocketConn: Accept counts itself in ops_, Close sets closed_, and the
// later of the two closes fd_. AcceptLoop can use fd_ unlocked because it does not change while
// ops_ is above zero.
class SocketListener : public Listener {
 public:
  SocketListener(int fd, std::string network, std::string unlink_path)
      : fd_(fd), network_(std::move(network)), unlink_path_(std::move(unlink_path)) {
    addr_ = Addr{network_, LocalName(fd)};
    // For a Unix listener this is the path it was given; for TCP unlink_path_ is empty and the
    // address stays empty.
    if (addr_.address.empty()) addr_.address = unlink_path_;
  }
  ~SocketListener() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<ConnPtr> Accept() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return OpError("accept", ErrNetClosed);
      ++ops_;
    }
    // Runs without mu_, which Close needs in order to set closed_ and wake this wait.
    Result<ConnPtr> r = AcceptLoop();
    std::lock_guard<std::mutex> lk(mu_);
    if (--ops_ == 0 && closed_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return r;
  }

  Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return OpError("close", ErrNetClosed);
    closed_ = true;
    wake_.Wake();
    // The path is ours: it was created by this listener's bind.
    if (!unlink_path_.empty() && unlink_path_[0] != '@') ::unlink(unlink_path_.c_str());
    if (ops_ == 0 && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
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
      // Accepted sockets do not inherit these flags on Linux. Setting them in the same call leaves
      // no moment in which a fork and exec on another thread could inherit the descriptor.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        if (network_ == "tcp") SetNoDelay(c);
        return ConnPtr(SocketConn::FromFD(c, network_));
      }
      int e = errno;
      // ECONNABORTED concerns one client that gave up while queued, so the listener carries on
      // with the next.
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // There is no deadline: the wait lasts until a connection arrives or Close writes to
        // wake_, which then stays readable for every thread blocked in Accept.
        if (PollWait(fd_, POLLIN, wake_, std::nullopt)) {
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
  int fd_;
  bool closed_ = false;
  int ops_ = 0;
  std::string network_;
  std::string unlink_path_;
  Addr addr_;
};

struct SockAddr {
  // Zero-filled, which UnixAddr relies on for the NUL after a path.
  sockaddr_storage ss{};
  socklen_t len = 0;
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

// Resolves "host:port" for network op `op` ("dial" or "listen").
Result<std::vector<SockAddr>> ResolveTCP(std::string_view op, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Error::Wrap(fmt::format("{} tcp", op), hp.err());
  const std::string& ps = hp->port;
  uint32_t port = 0;
  // The length cap keeps the number within uint32_t, and six digits still let 100000 reach the
  // range check below. "1234567" is reported as an invalid port, "http" and an empty port as
  // unknown ones.
  bool numeric = !ps.empty() && ps.size() <= 6;
  for (char c : ps) numeric = numeric && c >= '0' && c <= '9';
  if (!numeric) {
    if (!ps.empty() && ps.find_first_not_of("0123456789") == std::string::npos)
      return Error::New(fmt::format("{} tcp: address {}: invalid port", op, ps));
    return Error::New(fmt::format("{} tcp: lookup tcp/{}: unknown port", op, ps));
  }
  port = static_cast<uint32_t>(std::stoul(ps));
  if (port > 65535) return Error::New(fmt::format("{} tcp: address {}: invalid port", op, ps));

  std::vector<SockAddr> out;
  if (hp->host.empty()) {
    IP ip;
    if (op == "listen") {
      // All interfaces; the IPv6 wildcard is tried first (dual stack).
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
  // Without a socket type, getaddrinfo would list an address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return Error::New(fmt::format("{} tcp: lookup {}: {}", op, hp->host, why));
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr sa;
    std::memcpy(&sa.ss, ai->ai_addr, ai->ai_addrlen);
    sa.len = static_cast<socklen_t>(ai->ai_addrlen);
    // The lookup was made without a service, so the port in each result is still unset.
    if (sa.family() == AF_INET)
      reinterpret_cast<sockaddr_in*>(&sa.ss)->sin_port = htons(static_cast<uint16_t>(port));
    else
      reinterpret_cast<sockaddr_in6*>(&sa.ss)->sin6_port = htons(static_cast<uint16_t>(port));
    out.push_back(sa);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Error::New(fmt::format("{} tcp: lookup {}: no such host", op, hp->host));
  // Listening on a name binds one address; IPv4 first, as for "localhost".
  if (op == "listen") {
    std::stable_partition(out.begin(), out.end(), [](const SockAddr& a) { return a.family() == AF_INET; });
  }
  return out;
}

// Connects fd to sa, waiting for the connection without blocking out
// cancellation: a context that ends wakes the poll at once.
Error Connect(const Context& ctx, int fd, const SockAddr& sa) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) == 0) return {};
  int e = errno;
  // EINPROGRESS is the normal answer on a non-blocking socket, and after EINTR the kernel goes on
  // connecting too. Both are waited for below instead of calling connect again.
  if (e != EINPROGRESS && e != EINTR && e != EALREADY) return SysError("connect", "", e);
  // Shared with the callback, so that a wake running just as this function returns still writes to
  // an open eventfd.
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
      // The context's own timer may lag our clock by a moment.
      ctx.Done().WaitFor(std::chrono::milliseconds(100));
      // If the context shows no error even after that wait, the deadline error is returned anyway,
      // so the loop does not run on past the deadline.
      return !ctx.Err().ok() ? ctx.Err() : context::DeadlineExceeded;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake->fd(), POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    if (dl) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*dl - Now()).count();
      if (left < 0) left = 0;
      ts.tv_sec = static_cast<time_t>(left / 1000000000);
      ts.tv_nsec = static_cast<long>(left % 1000000000);
      tsp = &ts;
    }
    int rc = ::ppoll(fds, 2, tsp, nullptr);
    if (rc < 0 && errno != EINTR) return SysError("poll", "", errno);
    if (rc > 0 && fds[0].revents != 0) {
      // A context that has ended by now wins over a connection that has just been made.
      if (Error ce = ctx.Err(); !ce.ok()) return ce;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // Readiness only says that the attempt is over; SO_ERROR holds its outcome, zero for success
      // or a code such as ECONNREFUSED.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr == 0) return {};
      if (soerr != EINPROGRESS && soerr != EALREADY && soerr != EINTR) return SysError("connect", "", soerr);
    }
  }
}

bool IsContextError(const Error& e) { return e.Is(context::Canceled) || e.Is(context::DeadlineExceeded); }

}  // namespace

Result<ConnPtr> DialTCP(const Context& ctx, std::string_view address) {
  if (Error ce = ctx.Err(); !ce.ok()) return Error::Wrap(fmt::format("dial tcp {}", address), ce);
  auto addrs = ResolveTCP("dial", address);
  if (!addrs.ok()) return addrs.err();
  Error first;
  for (const SockAddr& sa : *addrs) {
    std::string prefix = fmt::format("dial tcp {}", SockaddrString(sa.ss, sa.len));
    int fd = ::socket(sa.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (first.ok()) first = Error::Wrap(prefix, SysError("socket", "", errno));
      continue;
    }
    SetNoSigPipe(fd);
    Error e = Connect(ctx, fd, sa);
    if (e.ok()) {
      SetNoDelay(fd);
      return ConnPtr(SocketConn::FromFD(fd, "tcp"));
    }
    ::close(fd);
    Error wrapped = Error::Wrap(prefix, e);
    // An ended context would fail the remaining addresses too, so the dial stops here and reports
    // this error even if an earlier address failed differently.
    if (IsContextError(e)) return wrapped;
    if (first.ok()) first = wrapped;
  }
  // ResolveTCP succeeds only with at least one address, and each failed attempt fills first when
  // it is empty, so an error is set here.
  return first;
}

Result<ListenerPtr> ListenTCP(std::string_view address) {
  auto addrs = ResolveTCP("listen", address);
  if (!addrs.ok()) return addrs.err();
  std::string prefix = fmt::format("listen tcp {}", address);
  Error first;
  for (const SockAddr& sa : *addrs) {
    int fd = ::socket(sa.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (first.ok()) first = Error::Wrap(prefix, SysError("socket", "", errno));
      continue;
    }
    // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
    // TIME_WAIT.
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set explicitly because the system default varies. With it off, a socket bound to [::]
    // accepts IPv4 clients too, so stopping at the first working address still serves both
    // families.
    if (sa.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) {
      // The error is built before the close, which may overwrite errno.
      if (first.ok()) first = Error::Wrap(prefix, SysError("bind", "", errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      if (first.ok()) first = Error::Wrap(prefix, SysError("listen", "", errno));
      ::close(fd);
      continue;
    }
    return ListenerPtr(std::make_shared<SocketListener>(fd, "tcp", ""));
  }
  return first;
}

namespace {
Result<SockAddr> UnixAddr(std::string_view path) {
  SockAddr sa;
  auto* sun = reinterpret_cast<sockaddr_un*>(&sa.ss);
  sun->sun_family = AF_UNIX;
  // A path as long as sun_path is refused as well, which leaves room for the NUL.
  if (path.empty() || path.size() >= sizeof(sun->sun_path)) return SysError("bind", "", EINVAL);
  std::memcpy(sun->sun_path, path.data(), path.size());
  // A leading '@' names the abstract namespace.
  if (path[0] == '@') sun->sun_path[0] = '\0';
  // The length counts the NUL after a file path but none after an abstract name, where each byte
  // is part of the name: "/tmp/a" adds 7 to the offset and "@abc" adds 4.
  sa.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  return sa;
}
}  // namespace

Result<ConnPtr> DialUnix(const Context& ctx, std::string_view path) {
  std::string prefix = fmt::format("dial unix {}", path);
  if (Error ce = ctx.Err(); !ce.ok()) return Error::Wrap(prefix, ce);
  auto sa = UnixAddr(path);
  // UnixAddr words its error for bind, so dialling makes its own for connect.
  if (!sa.ok()) return Error::Wrap(prefix, SysError("connect", "", EINVAL));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Wrap(prefix, SysError("socket", "", errno));
  SetNoSigPipe(fd);
  if (Error e = Connect(ctx, fd, *sa); !e.ok()) {
    ::close(fd);
    return Error::Wrap(prefix, e);
  }
  auto c = SocketConn::FromFD(fd, "unix");
  return ConnPtr(c);
}

Result<ListenerPtr> ListenUnix(std::string_view path) {
  std::string prefix = fmt::format("listen unix {}", path);
  auto sa = UnixAddr(path);
  if (!sa.ok()) return Error::Wrap(prefix, sa.err());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Wrap(prefix, SysError("socket", "", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
    // Saved because close may change errno. The path is not removed on this branch: the failed
    // bind did not create what is there.
    int e = errno;
    ::close(fd);
    return Error::Wrap(prefix, SysError("bind", "", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    // bind has already created the socket file, and leaving it would make the next bind to this
    // path fail with EADDRINUSE. Abstract names have no file.
    if (path[0] != '@') ::unlink(std::string(path).c_str());
    return Error::Wrap(prefix, SysError("listen", "", e));
  }
  return ListenerPtr(std::make_shared<SocketListener>(fd, "unix", std::string(path)));
}

Result<ConnPair> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return SysError("socketpair", "", errno);
  // Neither end has a name, so both addresses are empty and error texts read just "read unix" or
  // "write unix".
  return ConnPair{SocketConn::FromFD(fds[0], "unix"), SocketConn::FromFD(fds[1], "unix")};
}

}  // namespace brm::net
