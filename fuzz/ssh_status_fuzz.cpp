// Native SSH status lines from the broker and the installation: a line is
// "ready", an allowed failure pair, or a protocol error, never a crash; the
// reader takes no byte behind the line.
#include "base/context.h"
#include "fuzz_util.h"
#include "nativesshrelay/wire.h"
#include "nativesshwire/wire.h"

using namespace brm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* side = (data[0] & 1) ? "broker" : "installation";
  std::string_view text = fuzz::AsText(data + 1, size - 1);
  fuzz::InputConn conn{std::string(text), static_cast<size_t>(data[0] >> 1) + 1};
  Error err = nativesshrelay::readStatus(Context::Background(), conn, side);
  size_t nl = text.find('\n');
  if (err.ok()) BRM_FUZZ_CHECK(nl != std::string_view::npos, "ready needs a whole line");
  if (nl != std::string_view::npos) BRM_FUZZ_CHECK(conn.Consumed() <= nl + 1, "nothing read behind the line");
  if (const auto* r = err.As<nativesshrelay::ResultError>()) {
    if (r->Status != "unavailable" && r->Status != "protocol_error")
      BRM_FUZZ_CHECK(nativesshrelay::allowedStatus(side, r->Status, r->Reason), r->Text());
  }
  return 0;
}
