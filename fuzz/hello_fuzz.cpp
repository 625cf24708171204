// The hello this side writes: whatever the fields hold, the text is one JSON
// object that reads back to the same fields (or the encoder refuses it).
#include <fuzzer/FuzzedDataProvider.h>

#include "base/json.h"
#include "fuzz_util.h"
#include "nativesshwire/wire.h"
#include "tunnelsession/wire.h"

using namespace brm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  tunnelsession::hello h;
  h.TenantID = in.ConsumeRandomLengthString(256);
  h.ProtocolVersion = in.ConsumeIntegral<int64_t>();
  h.BootNonce = in.ConsumeRandomLengthString(256);
  size_t features = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < features; ++i) h.Features.push_back(in.ConsumeRandomLengthString(64));
  auto text = tunnelsession::encodeHello(h);
  if (!text.ok()) {
    BRM_FUZZ_CHECK(text.err().Is(nativesshwire::ErrProtocol), text.err().Text());
    return 0;
  }
  BRM_FUZZ_CHECK(text->size() <= tunnelsession::kMaxHelloBytes, *text);
  auto v = ParseJSON(*text);
  BRM_FUZZ_CHECK(v.ok(), *text + "\n" + v.err().Text());
  BRM_FUZZ_CHECK(v->is_object(), *text);
  BRM_FUZZ_CHECK(v->size() == (h.Features.empty() ? 3u : 4u), *text);
  BRM_FUZZ_CHECK(v->at("protocol_version") == h.ProtocolVersion, *text);
  // Invalid UTF-8 is replaced on purpose (the broker refuses such a hello);
  // valid text must arrive unchanged.
  bool utf8 = nativesshwire::ValidUTF8(h.TenantID) && nativesshwire::ValidUTF8(h.BootNonce);
  for (const auto& f : h.Features) utf8 = utf8 && nativesshwire::ValidUTF8(f);
  if (!utf8) return 0;
  BRM_FUZZ_CHECK(v->at("tenant_id") == h.TenantID, *text);
  BRM_FUZZ_CHECK(v->at("boot_nonce") == h.BootNonce, *text);
  if (h.Features.empty()) {
    BRM_FUZZ_CHECK(!v->contains("features"), *text);
  } else {
    BRM_FUZZ_CHECK(v->at("features") == JSON(h.Features), *text);
  }
  return 0;
}
