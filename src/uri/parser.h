// Enrollment links: brindlemark-connect://enroll?broker=…&tenant=…&token=…
//
// Parse decides which action a link asks for and, for an enrollment link,
// checks every parameter (the inline installation CA included) before
// anything is sent to the broker.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "url/url.h"

namespace brm::uri {

inline constexpr const char* kScheme = "brindlemark-connect";

enum class URIType : int { Unknown = 0, Enroll = 1, Add = 2 };

// "unknown", "enroll", "add".
const char* String(URIType t);

// A checked enrollment link. Token is the one-time enrollment secret: never
// log or show it; String() gives a form without it.
struct EnrollPayload {
  std::string BrokerURL;
  std::string Tenant;
  std::string Token;
  int64_t UserID = 0;
  UnixTime ExpiresAt{};
  std::string E2EServerName;
  std::string E2ECASHA256;  // lowercase hex
  std::string E2ECAPEM;     // one "CERTIFICATE" PEM block, regenerated from the checked DER

  // Every field except the token (and the PEM, shown by fingerprint).
  std::string String() const;
};

struct Parsed {
  URIType Type = URIType::Unknown;
  // The input, unchanged. It contains the token: do not log it either.
  std::string Raw;
  std::optional<EnrollPayload> Enroll;  // only for URIType::Enroll

  // Type and payload without the raw text or the token.
  std::string String() const;
};

Result<Parsed> Parse(std::string_view text);
// As Parse, with the expiry judged against `now`.
Result<Parsed> Parse(std::string_view text, WallTime now);

// The fingerprint of the development installation CA, which no real
// enrollment may pin.
extern const std::string_view kDevelopmentFixtureFingerprint;

// Exposed for the package's tests: the parameter checks of an enrollment link.
Result<EnrollPayload> parseEnroll(const net::Values& query, WallTime now);

}  // namespace brm::uri

// fmt prints the redacted forms, so formatting a payload never leaks the token.
template <>
struct fmt::formatter<brm::uri::EnrollPayload> : fmt::formatter<std::string> {
  auto format(const brm::uri::EnrollPayload& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p.String(), ctx);
  }
};
template <>
struct fmt::formatter<brm::uri::Parsed> : fmt::formatter<std::string> {
  auto format(const brm::uri::Parsed& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p.String(), ctx);
  }
};
