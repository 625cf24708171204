// Path classification: one letter or digit written percent-encoded never
// changes the class, and only the exact public endpoints are ever public.
#include "fuzz_util.h"
#include "pathclassifier/classifier.h"

using namespace brm;
using namespace brm::pathclassifier;

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The raw path without its query.
std::string_view pathPart(std::string_view raw) { return raw.substr(0, raw.find('?')); }

void checkPublic(std::string_view raw, const Classification& c) {
  if (c.cls != kClassPublic) return;
  BRM_FUZZ_CHECK(c.normalized == "/api/health" || c.normalized == "/api/auth/status", std::string(raw));
  std::string_view p = pathPart(raw);
  BRM_FUZZ_CHECK(p.empty() || p.back() != '/', std::string(raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t pick = data[0] | (data[1] << 8);
  std::string raw(fuzz::AsText(data + 2, size - 2));
  Classification c = classifyPathWithNormalized(raw);
  checkPublic(raw, c);
  if (c.cls == kClassCredentialGrade)
    BRM_FUZZ_CHECK(c.normalized == "/api/me/totp/setup" || c.normalized == "/api/me/totp/verify", raw);
  if (c.normalized.empty()) BRM_FUZZ_CHECK(c.cls == kClassBlocked, raw);

  // The twin: one literal letter or digit of the path (not one that spells
  // an escape) written as %XX, upper or lower case hex.
  std::string_view p = pathPart(raw);
  std::vector<size_t> candidates;
  for (size_t i = 0; i < p.size(); ++i) {
    if (!isAlnum(p[i])) continue;
    if ((i >= 1 && p[i - 1] == '%') || (i >= 2 && p[i - 2] == '%')) continue;
    candidates.push_back(i);
  }
  if (candidates.empty()) return 0;
  size_t at = candidates[pick % candidates.size()];
  static const char* kUpper = "0123456789ABCDEF";
  static const char* kLower = "0123456789abcdef";
  const char* hex = (pick & 0x8000) ? kLower : kUpper;
  unsigned char ch = static_cast<unsigned char>(raw[at]);
  std::string twin = raw.substr(0, at) + '%' + hex[ch >> 4] + hex[ch & 15] + raw.substr(at + 1);
  Classification t = classifyPathWithNormalized(twin);
  checkPublic(twin, t);
  BRM_FUZZ_CHECK(t == c,
                 raw + "\n" + twin + "\n" + c.cls + " " + c.normalized + " vs " + t.cls + " " + t.normalized);
  return 0;
}
