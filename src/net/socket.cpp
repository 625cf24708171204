// Stream sockets on both systems; socket_sys.h is what differs between them.
#include "net/socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/addr.h"
#include "net/socket_sys.h"

namespace brm::net {

using sys::SockAddr;
using sys::Socket;

namespace {

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

std::string SockaddrString(const sockaddr_storage& ss, sys::SockLen len) {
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
      if (len <= static_cast<sys::SockLen>(off)) return "";
      size_t n = std::min(static_cast<size_t>(len) - off, sizeof sun->sun_path);
      if (sys::kAbstractUnixNames && sun->sun_path[0] == '\0') {
        // Abstract names are written with a leading '@', as the system tools do.
        if (n <= 1) return "";
        return "@" + std::string(sun->sun_path + 1, n - 1);
      }
      return std::string(sun->sun_path, strnlen(sun->sun_path, n));
    }
    default:
      return "";
  }
}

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
int CloseSocket(Socket s) {
  uint8_t sink[16384];
  for (int i = 0; i < 64; ++i) {
    if (sys::Recv(s, sink, sizeof sink, false) <= 0) break;
  }
  return sys::Release(s);
}

}  // namespace

namespace sys {

std::string LocalName(Socket s) {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(ss, len);
}

std::string PeerName(Socket s) {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(ss, len);
}

}  // namespace sys

struct SocketConn::Impl {
  std::string network;
  Addr local, remote;
  std::string ends;  // for error texts
  sys::WakeFD rwake, wwake;

  mutable std::mutex mu;
  Socket s = sys::kNoSocket;
  bool closed = false;
  int ops = 0;  // calls using s right now; the last one out closes it after Close
  Deadline rd, wd;
  // Calls waiting in each direction: a deadline moved while none waits needs
  // no wake-up (and the next wait no spurious return).
  int rwaiting = 0, wwaiting = 0;

  Error OpError(std::string_view op, const Error& cause) const {
    return Error::Wrap(fmt::format("{} {}{}", op, network, ends), cause);
  }

  // Registers a call that uses s; false once closed.
  bool Begin() {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return false;
    ++ops;
    return true;
  }
  void End() {
    std::lock_guard<std::mutex> lk(mu);
    if (--ops == 0 && closed && s != sys::kNoSocket) {
      CloseSocket(s);
      s = sys::kNoSocket;
    }
  }
  // The error that stops a call in direction `read` now, if any.
  Error Check(bool read) const {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return ErrNetClosed;
    const Deadline& d = read ? rd : wd;
    if (d && Now() >= *d) return ErrDeadlineExceeded;
    return {};
  }
  void Wait(bool read) {
    Deadline d;
    int& waiting = read ? rwaiting : wwaiting;
    {
      std::lock_guard<std::mutex> lk(mu);
      d = read ? rd : wd;
      ++waiting;
    }
    const sys::WakeFD& w = read ? rwake : wwake;
    const bool woken = sys::Wait(s, !read, w, d).woken;
    // Drained under the lock, so a Close racing with this leaves the wake
    // handle readable for every other waiter.
    std::lock_guard<std::mutex> lk(mu);
    --waiting;
    if (woken && !closed) w.Drain();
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

std::shared_ptr<SocketConn> SocketConn::FromFD(int fd, std::string network) {
  sys::Start();
  Socket s = sys::FromInt(fd);
  sys::Adopt(s);
  auto impl = std::make_unique<Impl>();
  impl->s = s;
  impl->local = Addr{network, sys::LocalName(s)};
  impl->remote = Addr{network, sys::PeerName(s)};
  impl->ends = EndsText(impl->local, impl->remote);
  impl->network = std::move(network);
  return std::shared_ptr<SocketConn>(new SocketConn(std::move(impl)));
}

SocketConn::~SocketConn() {
  if (impl_->s != sys::kNoSocket) CloseSocket(impl_->s);
}

IOResult SocketConn::Read(std::span<uint8_t> buf) {
  Impl* m = impl_.get();
  OpGuard g(m);
  if (!g.ok) return {0, m->OpError("read", ErrNetClosed)};
  for (;;) {
    if (Error e = m->Check(true); !e.ok()) return {0, m->OpError("read", e)};
    long long n;
    if (buf.empty()) {
      // A zero-byte read still reports the end of the stream.
      uint8_t probe;
      n = sys::Recv(m->s, &probe, 1, true);
      if (n == 0) return {0, ErrEOF};
      if (n > 0 || WouldBlock(sys::LastError())) return {0, {}};
    } else {
      n = sys::Recv(m->s, buf.data(), buf.size(), false);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, ErrEOF};
    }
    int e = sys::LastError();
    if (e == EINTR) continue;
    if (WouldBlock(e)) {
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
  size_t done = 0;
  for (;;) {
    if (Error e = m->Check(false); !e.ok()) return {done, m->OpError("write", e)};
    if (done == buf.size()) return {done, {}};
    long long n = sys::Send(m->s, buf.data() + done, buf.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      if (done == buf.size()) return {done, {}};
      continue;
    }
    int e = sys::LastError();
    if (e == EINTR) continue;
    if (WouldBlock(e)) {
      m->Wait(false);
      continue;
    }
    return {done, m->OpError("write", SysError("write", "", e))};
  }
}

IOResult SocketConn::WriteGather(std::span<const std::span<const uint8_t>> bufs) {
  if (bufs.size() == 1) return Write(bufs[0]);
  Impl* m = impl_.get();
  OpGuard g(m);
  if (!g.ok) return {0, m->OpError("write", ErrNetClosed)};
  std::vector<std::span<const uint8_t>> left;
  left.reserve(bufs.size());
  size_t total = 0;
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    left.push_back(b);
    total += b.size();
  }
  size_t done = 0, first = 0;
  for (;;) {
    if (Error e = m->Check(false); !e.ok()) return {done, m->OpError("write", e)};
    if (done == total) return {done, {}};
    long long n = sys::SendGather(m->s, std::span(left).subspan(first));
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // Step past what went out; a buffer sent in part keeps its rest.
      for (size_t sent = static_cast<size_t>(n); sent > 0;) {
        std::span<const uint8_t>& b = left[first];
        size_t step = std::min(sent, b.size());
        b = b.subspan(step);
        sent -= step;
        if (b.empty()) ++first;
      }
      continue;
    }
    int e = sys::LastError();
    if (e == EINTR) continue;
    if (WouldBlock(e)) {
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
  if (m->ops == 0 && m->s != sys::kNoSocket) {
    int rc = CloseSocket(m->s);
    int e = sys::LastError();
    m->s = sys::kNoSocket;
    if (rc != 0 && e != EINTR) return m->OpError("close", SysError("close", "", e));
  }
  return {};
}

Error SocketConn::CloseWrite() {
  Impl* m = impl_.get();
  OpGuard g(m);
  if (!g.ok) return m->OpError("close", ErrNetClosed);
  if (sys::ShutdownWrite(m->s) != 0) return m->OpError("close", SysError("shutdown", "", sys::LastError()));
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
  if (m->rwaiting > 0) m->rwake.Wake();
  return {};
}

Error SocketConn::SetWriteDeadline(Deadline t) {
  Impl* m = impl_.get();
  std::lock_guard<std::mutex> lk(m->mu);
  if (m->closed) return m->OpError("set", ErrNetClosed);
  m->wd = t;
  if (m->wwaiting > 0) m->wwake.Wake();
  return {};
}

Addr SocketConn::LocalAddr() const { return impl_->local; }
Addr SocketConn::RemoteAddr() const { return impl_->remote; }

int SocketConn::fd() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->s == sys::kNoSocket ? -1 : sys::ToInt(impl_->s);
}

namespace {

class SocketListener : public Listener {
 public:
  SocketListener(Socket s, std::string network, std::string unlink_path)
      : s_(s), network_(std::move(network)), unlink_path_(std::move(unlink_path)) {
    addr_ = Addr{network_, sys::LocalName(s)};
    if (addr_.address.empty()) addr_.address = unlink_path_;
  }
  ~SocketListener() override {
    if (s_ != sys::kNoSocket) sys::Release(s_);
  }

  Result<ConnPtr> Accept() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return OpError("accept", ErrNetClosed);
      ++ops_;
    }
    Result<ConnPtr> r = AcceptLoop();
    std::lock_guard<std::mutex> lk(mu_);
    if (--ops_ == 0 && closed_ && s_ != sys::kNoSocket) {
      sys::Release(s_);
      s_ = sys::kNoSocket;
    }
    return r;
  }

  Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return OpError("close", ErrNetClosed);
    closed_ = true;
    wake_.Wake();
    // The path is ours: it was created by this listener's bind.
    if (!unlink_path_.empty() && unlink_path_[0] != '@') sys::RemovePath(unlink_path_);
    if (ops_ == 0 && s_ != sys::kNoSocket) {
      sys::Release(s_);
      s_ = sys::kNoSocket;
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
      Socket c = sys::Accept(s_);
      if (c != sys::kNoSocket) {
        if (network_ == "tcp") sys::SetNoDelay(c);
        return ConnPtr(SocketConn::FromFD(sys::ToInt(c), network_));
      }
      int e = sys::LastError();
      // A connection that went away while it waited is not the listener's failure.
      if (e == EINTR || e == ECONNABORTED || e == ECONNRESET) continue;
      if (WouldBlock(e)) {
        if (sys::Wait(s_, false, wake_, std::nullopt).woken) {
          std::lock_guard<std::mutex> lk(mu_);
          if (!closed_) wake_.Drain();
        }
        continue;
      }
      return OpError("accept", SysError("accept", "", e));
    }
  }

  sys::WakeFD wake_;
  mutable std::mutex mu_;
  Socket s_;
  bool closed_ = false;
  int ops_ = 0;
  std::string network_;
  std::string unlink_path_;
  Addr addr_;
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
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
  if (rc != 0)
    return Error::New(fmt::format("{} tcp: lookup {}: {}", op, hp->host, sys::LookupErrorText(rc)));
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr sa;
    std::memcpy(&sa.ss, ai->ai_addr, ai->ai_addrlen);
    sa.len = static_cast<sys::SockLen>(ai->ai_addrlen);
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

bool IsContextError(const Error& e) { return e.Is(context::Canceled) || e.Is(context::DeadlineExceeded); }

}  // namespace

Error sys::Connect(const Context& ctx, Socket s, const SockAddr& sa) {
  int e = StartConnect(s, sa);
  if (e == 0) return {};
  if (e != EINPROGRESS && e != EINTR && e != EALREADY) return SysError("connect", "", e);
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
      return !ctx.Err().ok() ? ctx.Err() : context::DeadlineExceeded;
    }
    Ready r = Wait(s, true, *wake, dl);
    if (r.err != 0) return SysError("poll", "", r.err);
    if (r.sock) {
      if (Error ce = ctx.Err(); !ce.ok()) return ce;
      int soerr = PendingError(s);
      if (soerr == 0 && r.done) return {};
      if (soerr != 0 && soerr != EINPROGRESS && soerr != EALREADY && soerr != EINTR && !WouldBlock(soerr))
        return SysError("connect", "", soerr);
    }
  }
}

Result<ConnPtr> DialTCP(const Context& ctx, std::string_view address) {
  sys::Start();
  if (Error ce = ctx.Err(); !ce.ok()) return Error::Wrap(fmt::format("dial tcp {}", address), ce);
  auto addrs = ResolveTCP("dial", address);
  if (!addrs.ok()) return addrs.err();
  Error first;
  for (const SockAddr& sa : *addrs) {
    std::string prefix = fmt::format("dial tcp {}", SockaddrString(sa.ss, sa.len));
    Socket s = sys::NewSocket(sa.family(), SOCK_STREAM, IPPROTO_TCP);
    if (s == sys::kNoSocket) {
      if (first.ok()) first = Error::Wrap(prefix, SysError("socket", "", sys::LastError()));
      continue;
    }
    Error e = sys::Connect(ctx, s, sa);
    if (e.ok()) {
      sys::SetNoDelay(s);
      return ConnPtr(SocketConn::FromFD(sys::ToInt(s), "tcp"));
    }
    sys::Release(s);
    Error wrapped = Error::Wrap(prefix, e);
    if (IsContextError(e)) return wrapped;
    if (first.ok()) first = wrapped;
  }
  return first;
}

Result<ListenerPtr> ListenTCP(std::string_view address) {
  sys::Start();
  auto addrs = ResolveTCP("listen", address);
  if (!addrs.ok()) return addrs.err();
  std::string prefix = fmt::format("listen tcp {}", address);
  Error first;
  for (const SockAddr& sa : *addrs) {
    Socket s = sys::NewSocket(sa.family(), SOCK_STREAM, IPPROTO_TCP);
    if (s == sys::kNoSocket) {
      if (first.ok()) first = Error::Wrap(prefix, SysError("socket", "", sys::LastError()));
      continue;
    }
    sys::SetListenOptions(s, sa.family());
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) {
      if (first.ok()) first = Error::Wrap(prefix, SysError("bind", "", sys::LastError()));
      sys::Release(s);
      continue;
    }
    if (::listen(s, SOMAXCONN) != 0) {
      if (first.ok()) first = Error::Wrap(prefix, SysError("listen", "", sys::LastError()));
      sys::Release(s);
      continue;
    }
    return ListenerPtr(std::make_shared<SocketListener>(s, "tcp", ""));
  }
  return first;
}

namespace {
Result<SockAddr> UnixAddr(std::string_view path) {
  SockAddr sa;
  auto* sun = reinterpret_cast<sockaddr_un*>(&sa.ss);
  sun->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sun->sun_path)) return SysError("bind", "", EINVAL);
  const bool abstract = path[0] == '@';
  if (abstract && !sys::kAbstractUnixNames) return SysError("bind", "", EINVAL);
  std::memcpy(sun->sun_path, path.data(), path.size());
  if (abstract) sun->sun_path[0] = '\0';
  sa.len = static_cast<sys::SockLen>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  return sa;
}
}  // namespace

Result<ConnPtr> DialUnix(const Context& ctx, std::string_view path) {
  sys::Start();
  std::string prefix = fmt::format("dial unix {}", path);
  if (Error ce = ctx.Err(); !ce.ok()) return Error::Wrap(prefix, ce);
  auto sa = UnixAddr(path);
  if (!sa.ok()) return Error::Wrap(prefix, SysError("connect", "", EINVAL));
  Socket s = sys::NewSocket(AF_UNIX, SOCK_STREAM, 0);
  if (s == sys::kNoSocket) return Error::Wrap(prefix, SysError("socket", "", sys::LastError()));
  if (Error e = sys::Connect(ctx, s, *sa); !e.ok()) {
    sys::Release(s);
    return Error::Wrap(prefix, e);
  }
  return ConnPtr(SocketConn::FromFD(sys::ToInt(s), "unix"));
}

Result<ListenerPtr> ListenUnix(std::string_view path) {
  sys::Start();
  std::string prefix = fmt::format("listen unix {}", path);
  auto sa = UnixAddr(path);
  if (!sa.ok()) return Error::Wrap(prefix, sa.err());
  Socket s = sys::NewSocket(AF_UNIX, SOCK_STREAM, 0);
  if (s == sys::kNoSocket) return Error::Wrap(prefix, SysError("socket", "", sys::LastError()));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
    int e = sys::LastError();
    sys::Release(s);
    return Error::Wrap(prefix, SysError("bind", "", e));
  }
  if (::listen(s, SOMAXCONN) != 0) {
    int e = sys::LastError();
    sys::Release(s);
    if (path[0] != '@') sys::RemovePath(std::string(path));
    return Error::Wrap(prefix, SysError("listen", "", e));
  }
  return ListenerPtr(std::make_shared<SocketListener>(s, "unix", std::string(path)));
}

}  // namespace brm::net
