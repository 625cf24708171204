// The connection a native SSH opener hands out: a bounded multiplexer stream
// whose Close is an abort (RST), sent at most once.
//
// An SSH relay connection that ends for any reason other than an orderly
// close of its inner TLS must not leave the broker waiting for a FIN that
// says nothing about where the SSH session stood; a reset tells the broker
// and the installation at once that the connection is gone. A half close is
// still there for who wants one: CloseWrite and CloseContext send FIN.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "mux/stream.h"
#include "mux/tls_conn.h"
#include "net/conn.h"
#include "tls/tls.h"

namespace brm::tunnelsession {

class nativeStream : public net::Conn, public net::CloseWriter {
 public:
  explicit nativeStream(mux::StreamPtr stream) : stream_(std::move(stream)) {}

  // Bounded operations with a context that never ends; the stream's
  // deadlines still bound them. After Close they fail with ErrNetClosed.
  net::IOResult Read(std::span<uint8_t> buf) override;
  net::IOResult Write(std::span<const uint8_t> buf) override;
  // Resets the stream the first time; later calls do nothing. Always no
  // error.
  Error Close() override;
  // Half close (FIN).
  Error CloseWrite() override { return stream_->CloseContext(Context::Background()); }

  net::IOResult ReadContext(const Context& ctx, std::span<uint8_t> buf) {
    return stream_->ReadContext(ctx, buf);
  }
  net::IOResult WriteContext(const Context& ctx, std::span<const uint8_t> buf) {
    return stream_->WriteContext(ctx, buf);
  }
  Error CloseContext(const Context& ctx) { return stream_->CloseContext(ctx); }
  Error ResetContext(const Context& ctx) { return stream_->ResetContext(ctx); }
  std::shared_ptr<mux::contextConn> ContextConn(const Context& ctx) { return stream_->ContextConn(ctx); }
  std::shared_ptr<mux::TLSConn> TLSClient(const Context& ctx, const net::TLSConfig& settings) {
    return stream_->TLSClient(ctx, settings);
  }
  std::shared_ptr<mux::TLSConn> TLSServer(const Context& ctx, const net::TLSConfig& settings) {
    return stream_->TLSServer(ctx, settings);
  }

  Error SetDeadline(Deadline t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }

  void Shrink() { stream_->Shrink(); }
  uint32_t StreamID() const { return stream_->StreamID(); }
  const std::shared_ptr<mux::Session>& Session() const { return stream_->Session(); }
  const mux::StreamPtr& stream() const { return stream_; }

 private:
  friend void abortNativeStream(nativeStream& ns);
  mux::StreamPtr stream_;
  std::atomic<bool> closed_{false};
};

// The run-once reset behind nativeStream::Close: queues one RST and retires
// the stream; concurrent and later calls send nothing.
void abortNativeStream(nativeStream& ns);

}  // namespace brm::tunnelsession
