#include "tunnelsession/native_ssh_reset.h"

namespace brm::tunnelsession {

net::IOResult nativeStream::Read(std::span<uint8_t> buf) {
  return stream_->ReadContext(Context::Background(), buf);
}

net::IOResult nativeStream::Write(std::span<const uint8_t> buf) {
  return stream_->WriteContext(Context::Background(), buf);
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
