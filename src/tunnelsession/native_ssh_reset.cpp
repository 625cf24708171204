#include "tunnelsession/native_ssh_reset.h"

namespace brm::tunnelsession {

// After Close the reset is ours: calls it ends, and later ones, report the
// closed error rather than "connection reset".
net::IOResult nativeStream::Read(std::span<uint8_t> buf) {
  if (closed_.load(std::memory_order_acquire)) return {0, ErrNetClosed};
  net::IOResult r = stream_->ReadContext(Context::Background(), buf);
  if (!r.err.ok() && closed_.load(std::memory_order_acquire)) r.err = ErrNetClosed;
  return r;
}

net::IOResult nativeStream::Write(std::span<const uint8_t> buf) {
  if (closed_.load(std::memory_order_acquire)) return {0, ErrNetClosed};
  net::IOResult r = stream_->WriteContext(Context::Background(), buf);
  if (!r.err.ok() && closed_.load(std::memory_order_acquire)) r.err = ErrNetClosed;
  return r;
}

Error nativeStream::Close() {
  abortNativeStream(*this);
  return {};
}

void abortNativeStream(nativeStream& ns) {
  if (ns.closed_.exchange(true, std::memory_order_acq_rel)) return;
  // The reset's own error says nothing the caller could act on: the stream
  // is retired either way.
  (void)ns.stream_->ResetContext(Context::Background());
}

}  // namespace brm::tunnelsession
