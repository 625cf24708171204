// TLS carried over one multiplexer stream.
//
// Every TLS-level call is cancellable and bounded by deadlines without ever
// corrupting the TLS record stream: the TLS engine runs over a transport whose
// reads, writes and close are bounded stream operations, and a watcher resets
// the stream if the call's context ends, its deadline or a stream deadline
// passes, or the session shuts down while the TLS engine is still blocked. A
// connection whose call was interrupted is never used again: its stream is
// reset and later calls fail.
//
// One call of each kind may run at a time: a read; a write, handshake or
// half close; a close. The handshake holds the read and the write slot.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "mux/bounded_stream.h"
#include "mux/stream.h"
#include "net/conn.h"
#include "tls/tls.h"

namespace brm::mux {

class tlsTransport;

class TLSConn : public net::Conn, public net::CloseWriter {
 public:
  TLSConn(StreamPtr stream, Context parent, const net::TLSConfig& settings, bool client);
  ~TLSConn() override;

  Error HandshakeContext(const Context& ctx);
  Error Handshake() { return HandshakeContext(Context::Background()); }
  net::IOResult ReadContext(const Context& ctx, std::span<uint8_t> buf);
  net::IOResult WriteContext(const Context& ctx, std::span<const uint8_t> buf);
  net::IOResult Read(std::span<uint8_t> buf) override { return ReadContext(Context::Background(), buf); }
  net::IOResult Write(std::span<const uint8_t> buf) override {
    return WriteContext(Context::Background(), buf);
  }
  // TLS half close: the close-notify alert; later writes fail, reading goes
  // on until the peer's close-notify.
  Error CloseWriteContext(const Context& ctx);
  Error CloseWrite() override { return CloseWriteContext(Context::Background()); }
  // Close-notify (after a completed handshake), then the stream's half
  // close (FIN).
  Error CloseContext(const Context& ctx);
  Error Close() override { return CloseContext(Context::Background()); }
  // The stream's reset.
  Error ResetContext(const Context& ctx) { return stream_->ResetContext(ctx); }

  // The stream's deadlines; they bound every TLS-level call.
  Error SetDeadline(Deadline t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }

  net::ConnectionState ConnectionState() const { return conn_->State(); }
  const StreamPtr& stream() const { return stream_; }

 private:
  struct guardState;
  Result<operation> prepare(const Context& ctx, bool read);
  std::shared_ptr<guardState> guard(const operation& op, int slot);
  void endGuard(std::shared_ptr<guardState> g, int slot, bool failed);

  StreamPtr stream_;
  std::shared_ptr<net::TLSConn> conn_;
  Context parent_;
  std::mutex readLock_, writeLock_, closeLock_;
  std::shared_ptr<tlsTransport> transport_;
};

// What the TLS engine sees as its connection: every call is a bounded
// stream operation under the connection's context, bounded by the TLS-level
// calls in progress and by the engine's own deadlines. A Write returns once
// its frames are queued, as a socket's returns once the kernel has the
// bytes: a frame that fails later fails the next Write, and the close's FIN
// follows every queued frame. A small record finding the connection free is
// written by the calling thread itself; the call then ends when that write
// does, which the session's write watchdog bounds, as it bounds the send
// loop's.
class tlsTransport : public net::Conn {
 public:
  tlsTransport(StreamPtr stream, Context ctx) : stream_(std::move(stream)), ctx_(std::move(ctx)) {}
  net::IOResult Read(std::span<uint8_t> buf) override;
  net::IOResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  // Only the engine's own deadlines; the stream's are left alone.
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }

  void setActive(int slot, tlsScopePtr scope) {
    std::lock_guard<std::mutex> lk(activeMu_);
    active_[slot] = std::move(scope);
  }

 private:
  operation op(bool read);
  StreamPtr stream_;
  Context ctx_;
  std::atomic<int64_t> readDeadline_{INT64_MIN}, writeDeadline_{INT64_MIN};
  std::mutex activeMu_;
  std::array<tlsScopePtr, 3> active_;  // read; write, handshake, half close; close
  sendPipeline pipeline_;              // the stream's send lock
};

}  // namespace brm::mux
