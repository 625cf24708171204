// One multiplexed byte stream of a Session, usable as a generic connection.
//
// Close is a half close (FIN): the stream can still read until the peer's
// FIN. CloseWrite is the same operation under the half-close interface.
// Flow control follows yamux: a stream may receive MaxStreamWindowSize bytes
// ahead of its reader; window updates are sent once half of it was consumed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/context.h"
#include "mux/session.h"
#include "net/conn.h"

namespace brm::net {
struct TLSConfig;
}

namespace brm::mux {

class TLSConn;
class contextConn;

class Stream : public net::Conn, public net::CloseWriter, public std::enable_shared_from_this<Stream> {
 public:
  // Bounded operations: each may be cancelled by ctx (and ends at its
  // deadline); the first one switches the stream to bounded mode for good.
  // A cancelled or timed-out read leaves the stream usable; a write, close
  // or window update that may have left the peer out of step resets it.
  virtual net::IOResult ReadContext(const Context& ctx, std::span<uint8_t> buf) = 0;
  virtual net::IOResult WriteContext(const Context& ctx, std::span<const uint8_t> buf) = 0;
  // Half close (FIN).
  virtual Error CloseContext(const Context& ctx) = 0;
  // Abort (RST, best effort): the stream is reset whatever ctx says; the
  // context's error is still reported.
  virtual Error ResetContext(const Context& ctx) = 0;
  // The stream as a generic connection whose Read, Write and Close are the
  // bounded operations under ctx.
  virtual std::shared_ptr<contextConn> ContextConn(const Context& ctx) = 0;
  // TLS over this stream in the client or server role; no I/O yet. ctx
  // bounds every call of the connection.
  virtual std::shared_ptr<TLSConn> TLSClient(const Context& ctx, const net::TLSConfig& settings) = 0;
  virtual std::shared_ptr<TLSConn> TLSServer(const Context& ctx, const net::TLSConfig& settings) = 0;

  // Frees the receive buffer while nothing is buffered (for idle streams).
  virtual void Shrink() = 0;
  virtual uint32_t StreamID() const = 0;
  virtual const std::shared_ptr<mux::Session>& Session() const = 0;

 protected:
  // Only a session makes streams (the implementation is internal).
  Stream() = default;
};

// A stream with one fixed context: Read, Write and Close are the bounded
// operations under it; everything else is the stream's own.
class contextConn : public net::Conn, public net::CloseWriter {
 public:
  contextConn(StreamPtr stream, Context ctx) : stream_(std::move(stream)), ctx_(std::move(ctx)) {}
  net::IOResult Read(std::span<uint8_t> buf) override { return stream_->ReadContext(ctx_, buf); }
  net::IOResult Write(std::span<const uint8_t> buf) override { return stream_->WriteContext(ctx_, buf); }
  Error Close() override { return stream_->CloseContext(ctx_); }
  Error CloseWrite() override { return stream_->CloseContext(ctx_); }
  Error SetDeadline(Deadline t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  const StreamPtr& stream() const { return stream_; }

 private:
  StreamPtr stream_;
  Context ctx_;
};

}  // namespace brm::mux
