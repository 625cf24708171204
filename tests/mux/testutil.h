// Test helpers: a socket-backed connection, a raw frame peer and a log
// collector for multiplexer tests.
#pragma once

#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/time.h"
#include "mux/config.h"
#include "mux/header.h"
#include "net/conn.h"

namespace brm::mux::testing {

inline void closeSocket(int fd) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

// A blocking stream socket. Close shuts the socket down (waking blocked
// calls); the descriptor is released with the object, after its last call,
// so that no call can reach a closed (or reused) descriptor and closing
// never aborts a connection with data still in flight.
class FdConn : public net::Conn, public net::CloseWriter {
 public:
  explicit FdConn(int fd, std::string network = "unix") : fd_(fd), network_(std::move(network)) {}
  ~FdConn() override { closeSocket(fd_); }
  net::IOResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, closed_ ? ErrNetClosed : ErrEOF};
      if (errno == EINTR) continue;
      return {0, closed_ ? ErrNetClosed : SysError("read", "", errno)};
    }
  }
  net::IOResult Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, closed_ ? ErrNetClosed : SysError("write", "", errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }
  Error Close() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
#ifdef _WIN32
    // There a shutdown fails every later call but leaves one already
    // blocked in another thread waiting; cancelling the socket's pending
    // calls wakes it.
    ::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(fd_)), nullptr);
#endif
    return {};
  }
  Error CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return {};
  }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return {network_, network_ == "unix" ? "" : "local-end"}; }
  net::Addr RemoteAddr() const override { return {network_, network_ == "unix" ? "" : "remote-end"}; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string network_;
  std::atomic<bool> closed_{false};
};

inline std::pair<std::shared_ptr<FdConn>, std::shared_ptr<FdConn>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  return {std::make_shared<FdConn>(fds[0]), std::make_shared<FdConn>(fds[1])};
}

// Connects to 127.0.0.1:port over TCP.
inline std::shared_ptr<FdConn> DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closeSocket(fd);
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<FdConn>(fd, "tcp");
}

// A TCP listener on 127.0.0.1 with a free port.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { closeSocket(fd_); }
  int port() const { return port_; }
  // Waits up to `timeout` for one connection.
  std::shared_ptr<FdConn> Accept(Duration timeout = std::chrono::seconds(10)) {
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    if (::poll(&p, 1,
               static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())) <= 0)
      return nullptr;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return nullptr;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_shared<FdConn>(c, "tcp");
  }

 private:
  int fd_;
  int port_ = 0;
};

// A connection whose writes wait while the gate is shut, so that frames pile
// up in the session's send queue.
class GateConn : public net::Conn {
 public:
  explicit GateConn(std::shared_ptr<FdConn> c) : c_(std::move(c)) {}
  void Shut() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Close waits for the writes in progress, as a connection does whose
  // Close needs the lock a stuck writer holds; it no longer opens the gate.
  void CloseWaitsForWriters() {
    std::lock_guard<std::mutex> lk(mu_);
    closeWaits_ = true;
  }
  net::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  net::IOResult Write(std::span<const uint8_t> b) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      lastWriter_ = std::this_thread::get_id();
      ++held_;
      ++writing_;
      cv_.wait(lk, [&] { return open_ || closed_; });
      --held_;
    }
    net::IOResult r = c_->Write(b);
    {
      std::lock_guard<std::mutex> lk(mu_);
      --writing_;
    }
    cv_.notify_all();
    return r;
  }
  // Writes waiting at the gate now.
  int Held() {
    std::lock_guard<std::mutex> lk(mu_);
    return held_;
  }
  // The thread of the latest write.
  std::thread::id LastWriter() {
    std::lock_guard<std::mutex> lk(mu_);
    return lastWriter_;
  }
  // Closed once Close has been called.
  const Signal& CloseCalled() const { return closeCalled_; }
  Error Close() override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      closeCalled_.Close();
      if (closeWaits_) cv_.wait(lk, [&] { return writing_ == 0; });
      closed_ = true;
    }
    cv_.notify_all();
    return c_->Close();
  }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }

 private:
  std::shared_ptr<FdConn> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true, closed_ = false, closeWaits_ = false;
  int held_ = 0, writing_ = 0;
  std::thread::id lastWriter_;
  Signal closeCalled_;
};

// Collects log lines.
class CaptureLogger : public Logger {
 public:
  void Print(std::string_view message) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(message);
  }
  bool Contains(std::string_view needle) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A config with short time-outs and captured logs.
// Polls cond until it holds or `limit` has passed.
inline bool WaitFor(const std::function<bool()>& cond, Duration limit) {
  TimePoint until = Now() + limit;
  while (!cond()) {
    if (Now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::shared_ptr<Config> TestConfig(std::shared_ptr<CaptureLogger>* logs = nullptr) {
  auto c = DefaultConfig();
  c->LogOutput = nullptr;
  auto l = std::make_shared<CaptureLogger>();
  c->Logger = l;
  c->EnableKeepAlive = false;
  c->ConnectionWriteTimeout = std::chrono::seconds(2);
  if (logs) *logs = l;
  return c;
}

struct Frame {
  Header hdr;
  std::string payload;
};

// The far end of a session, speaking raw frames.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<FdConn> c) : c_(std::move(c)) {}
  void Send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload = {}) {
    Header h = Header::Make(type, flags, id, length);
    std::string b(reinterpret_cast<const char*>(h.data()), kHeaderSize);
    b.append(payload);
    net::WriteString(*c_, b);
  }
  void SendHeaderBytes(std::array<uint8_t, 12> raw) {
    c_->Write(std::span<const uint8_t>(raw.data(), raw.size()));
  }
  // The next frame, or nullopt if none arrives within `timeout` or the
  // connection ended.
  std::optional<Frame> Next(Duration timeout = std::chrono::seconds(5)) {
    Frame f;
    if (!readFull(f.hdr.data(), kHeaderSize, timeout)) return std::nullopt;
    if (f.hdr.MsgType() == kTypeData && f.hdr.Length() > 0) {
      f.payload.resize(f.hdr.Length());
      if (!readFull(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size(), timeout))
        return std::nullopt;
    }
    return f;
  }
  // The next frame that is not a ping request (pings are answered).
  std::optional<Frame> NextNonPing(Duration timeout = std::chrono::seconds(5)) {
    for (;;) {
      auto f = Next(timeout);
      if (!f || f->hdr.MsgType() != kTypePing) return f;
    }
  }
  // True if the connection reached its end (or failed) within `timeout`.
  bool WaitClosed(Duration timeout = std::chrono::seconds(5)) {
    uint8_t b;
    for (;;) {
      if (!wait(timeout)) return false;
      ssize_t n = ::recv(c_->fd(), &b, 1, 0);
      if (n <= 0) return true;
    }
  }
  FdConn& conn() { return *c_; }

 private:
  bool wait(Duration timeout) {
    pollfd p{};
    p.fd = c_->fd();
    p.events = POLLIN;
    return ::poll(&p, 1,
                  static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())) >
           0;
  }
  bool readFull(uint8_t* out, size_t n, Duration timeout) {
    size_t got = 0;
    while (got < n) {
      if (!wait(timeout)) return false;
      ssize_t r = ::recv(c_->fd(), out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  std::shared_ptr<FdConn> c_;
};

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace brm::mux::testing
