// TCP and Unix-domain stream sockets with Go-style deadlines.
//
// Blocking calls wait in poll() together with a wake-up descriptor, so that
// Close, a deadline change (a deadline moved into the past above all) or
// CloseWrite from another thread takes effect at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/conn.h"

namespace brm::net {

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives; ErrNetClosed after Close.
  virtual Result<ConnPtr> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr Address() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// A connected stream socket (TCP or Unix); supports half close.
class SocketConn : public Conn, public CloseWriter {
 public:
  // Takes ownership of a connected socket descriptor.
  static std::shared_ptr<SocketConn> FromFD(int fd, std::string network);
  ~SocketConn() override;

  IOResult Read(std::span<uint8_t> buf) override;
  IOResult Write(std::span<const uint8_t> buf) override;
  // One system call (sendmsg, WSASend) for the buffers.
  IOResult WriteGather(std::span<const std::span<const uint8_t>> bufs) override;
  Error Close() override;
  Error CloseWrite() override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  // A read checks its deadline before each receive and takes bytes only in
  // the receive itself, so a time-out leaves them all to the next read.
  bool ReadsSurviveTimeouts() const override { return true; }
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  int fd() const;

  struct Impl;

 private:
  explicit SocketConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "host:port" with an IP literal or a name that resolves; port 0 picks a
// free port. Dial honours the context's cancellation and deadline.
Result<ConnPtr> DialTCP(const Context& ctx, std::string_view address);
Result<ListenerPtr> ListenTCP(std::string_view address);

Result<ConnPtr> DialUnix(const Context& ctx, std::string_view path);
Result<ListenerPtr> ListenUnix(std::string_view path);

// Two connected in-process ends with the full Conn semantics (Go's net.Pipe,
// but buffered by the kernel: a socketpair). For tests and in-process stacks.
struct ConnPair {
  ConnPtr a;
  ConnPtr b;
};
Result<ConnPair> SocketPair();

}  // namespace brm::net
