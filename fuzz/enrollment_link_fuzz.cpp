// Enrollment links: any text parses or fails cleanly; an accepted link
// carries a well-formed payload.
#include "fuzz_util.h"
#include "uri/parser.h"

using namespace brm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fixed "now" keeps the expiry check deterministic.
  static const WallTime now = WallTime(std::chrono::seconds(1800000000));
  auto parsed = uri::Parse(fuzz::AsText(data, size), now);
  if (!parsed.ok()) return 0;
  (void)parsed->String();
  if (parsed->Type == uri::URIType::Enroll) {
    BRM_FUZZ_CHECK(parsed->Enroll.has_value(), "an enroll link has its payload");
    const uri::EnrollPayload& p = *parsed->Enroll;
    BRM_FUZZ_CHECK(p.E2ECASHA256.size() == 64, p.E2ECASHA256);
    BRM_FUZZ_CHECK(p.ExpiresAt > UnixTime::From(now), "an accepted link has not expired");
    BRM_FUZZ_CHECK(p.String().find(p.Token) == std::string::npos || p.Token.empty(),
                   "the token stays hidden");
  }
  return 0;
}
