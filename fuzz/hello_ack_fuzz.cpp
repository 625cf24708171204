// The broker's hello_ack: any message is accepted or refused as a protocol
// error, never anything else.
#include "fuzz_util.h"
#include "nativesshwire/wire.h"
#include "tunnelsession/wire.h"

using namespace brm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ack = tunnelsession::parseHelloAck(fuzz::AsText(data, size));
  if (!ack.ok()) {
    BRM_FUZZ_CHECK(ack.err().Is(nativesshwire::ErrProtocol), ack.err().Text());
    return 0;
  }
  BRM_FUZZ_CHECK(size <= tunnelsession::kMaxHelloAckBytes, "accepted within the size limit");
  return 0;
}
