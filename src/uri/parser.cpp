/*
 * Turns link text into a Parsed value. Parse splits the URL, checks the scheme and picks the
 * action; only "enroll" goes on to parseEnroll, which reads the query values, checks them, and
 * fills the payload once nothing is left to fail. The file-local helpers rebuild the pinned CA
 * certificate from its parsed form, so the PEM in the payload is never the text of the link.
 */
#include "uri/parser.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "certs/installation.h"

namespace brm::uri {

// SHA-256 of the published development installation CA
// (tests/fixtures/dev-installation-ca.crt, whose private key was destroyed).
// It exists for tests and the development setup; a real link pinning it
// would trust a certificate anyone can look up, so it is always refused.
const std::string_view kDevelopmentFixtureFingerprint =
    "d5e7fc999596bdf1c1ea0b63eba9b6a55c4bd7f3a64086bca3c748f0a1137755";

namespace {

// Counts decoded bytes: 16384 of them take 21846 characters of unpadded base64 in the link.
constexpr size_t kMaxCAPEMSize = 16384;
constexpr std::string_view kDevelopmentServerName = "installation-dev";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Gives 64 lowercase digits, the form in which fingerprints are compared here.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), n));
}

// The first i2d_X509 call only measures, the second writes. It advances the pointer it is given,
// hence the separate p. An empty result means the certificate could not be encoded, and
// parseEnroll refuses that.
std::string certificateDER(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// Base64 is broken into lines of 64 characters: 48 bytes give one full line, 49 bytes give 68
// characters and so lines of 64 and 4.
std::string pemBlock(std::string_view type, std::string_view der) {
  const std::string b64 = Base64StdEncode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

Error withCause(std::string text, const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", text, cause.Text()), cause);
}

}  // namespace

const char* String(URIType t) {
  // There is no default case; a value outside the enum also ends at "unknown".
  switch (t) {
    case URIType::Enroll:
      return "enroll";
    case URIType::Add:
      return "add";
    case URIType::Unknown:
      break;
  }
  return "unknown";
}

std::string EnrollPayload::String() const {
  return fmt::format(
      "broker={} tenant={} user_id={} expires_at={} e2e_server_name={} e2e_ca_sha256={} token=[redacted]",
      Quote(BrokerURL), Quote(Tenant), UserID, FormatRFC3339(ExpiresAt), Quote(E2EServerName), E2ECASHA256);
}

std::string Parsed::String() const {
  // The namespace is spelled out because the member String hides the free function of that name.
  std::string out = fmt::format("type={}", uri::String(Type));
  if (Enroll) out += " " + Enroll->String();
  return out;
}

// Presence is checked for the whole set before numbers, dates and the CA are decoded, so a link
// lacking a parameter is reported as such first. Get returns the first value of a repeated key.
Result<EnrollPayload> parseEnroll(const net::Values& q, WallTime now) {
  const std::string broker = q.Get("broker");
  if (broker.empty()) return Error::New("enroll: missing broker");
  auto brokerURL = net::ParseURL(broker);
  if (!brokerURL.ok())
    return withCause(fmt::format("enroll: bad broker URL {}", Quote(broker)), brokerURL.err());
  const std::string scheme = ToLower(brokerURL->scheme);
  if (scheme != "wss" && scheme != "ws")
    return Error::New(fmt::format("enroll: broker scheme {} must be wss or ws", Quote(scheme)));
  // "wss:broker.example" gets this far: without slashes the rest is opaque and the host stays
  // empty.
  if (brokerURL->host.empty()) return Error::New("enroll: broker missing host");

  const std::string tenant = q.Get("tenant");
  if (tenant.empty()) return Error::New("enroll: missing tenant");
  const std::string token = q.Get("token");
  if (token.empty()) return Error::New("enroll: missing token");
  const std::string userID = q.Get("user_id");
  if (userID.empty()) return Error::New("enroll: missing user_id");
  const std::string expiresAt = q.Get("expires_at");
  if (expiresAt.empty()) return Error::New("enroll: missing expires_at");
  const std::string serverName = q.Get("e2e_server_name");
  // The trim catches a missing or all-blank name; the search catches a space, tab or line break
  // anywhere in it.
  if (trimSpace(serverName).empty() || serverName.find_first_of(" \t\r\n") != std::string::npos)
    return Error::New("enroll: missing or invalid e2e_server_name");
  if (serverName == kDevelopmentServerName)
    return Error::New("enroll: e2e_server_name must not use development fixture name installation-dev");
  const std::string caSHA256 = q.Get("e2e_ca_sha256");
  if (caSHA256.empty()) return Error::New("enroll: missing e2e_ca_sha256");
  const std::string caB64 = q.Get("e2e_ca_pem_b64url");
  if (caB64.empty()) return Error::New("enroll: missing e2e_ca_pem_b64url");

  auto uid = ParseInt64(userID);
  if (!uid.ok()) return withCause(fmt::format("enroll: bad user_id {}", Quote(userID)), uid.err());
  if (*uid <= 0) return Error::New(fmt::format("enroll: user_id must be positive, got {}", *uid));
  auto expiry = ParseRFC3339Exact(expiresAt);
  if (!expiry.ok())
    return withCause(fmt::format("enroll: bad expires_at {}", Quote(expiresAt)), expiry.err());
  // The comparison is strict, so a link is still accepted when now equals expires_at.
  if (UnixTime::From(now) > *expiry)
    return Error::New(fmt::format("enroll: URI expired at {}", FormatRFC3339(*expiry)));

  auto caPEM = Base64URLDecode(caB64);
  if (!caPEM.ok()) return Error::Wrap("enroll: bad e2e_ca_pem_b64url", caPEM.err());
  if (caPEM->empty() || caPEM->size() > kMaxCAPEMSize)
    return Error::New("enroll: e2e_ca_pem_b64url decoded size out of bounds");
  auto ca = certs::InstallationCA(*caPEM);
  if (!ca.ok()) return Error::Wrap("enroll: bad e2e CA", ca.err());
  // The link's hash may use either letter case. This ties the inline CA to the stated pin; the
  // fixture check after it is separate, because a link with the fixture CA and its true hash would
  // pass this one.
  if (ca->Fingerprint != ToLower(caSHA256)) return Error::New("enroll: e2e_ca_sha256 mismatch");
  if (ca->Fingerprint == kDevelopmentFixtureFingerprint)
    return Error::New("enroll: e2e CA uses development fixture fingerprint");

  // Only the checked certificate travels on: other blocks, headers and text
  // in the link are dropped. The re-encoding must be the very bytes that
  // were pinned.
  const std::string der = certificateDER(ca->Certificate.get());
  if (der.empty() || sha256Hex(der) != ca->Fingerprint)
    return Error::Wrap("enroll: bad e2e CA", Error::New("certificate is not in canonical DER form"));

  EnrollPayload p;
  // The broker stays as the link wrote it; the parsed URL served only for the checks.
  p.BrokerURL = broker;
  p.Tenant = tenant;
  p.Token = token;
  p.UserID = *uid;
  p.ExpiresAt = *expiry;
  p.E2EServerName = serverName;
  p.E2ECASHA256 = ca->Fingerprint;
  p.E2ECAPEM = pemBlock("CERTIFICATE", der);
  return p;
}

Result<Parsed> Parse(std::string_view text) { return Parse(text, WallClock::now()); }

Result<Parsed> Parse(std::string_view text, WallTime now) {
  if (text.empty()) return Error::New("empty URI");
  auto u = net::ParseURL(text);
  if (!u.ok()) return Error::Wrap("parse", u.err());
  const std::string scheme = ToLower(u->scheme);
  if (scheme != kScheme)
    return Error::New(fmt::format("unknown scheme {} (want {})", Quote(scheme), kScheme));

  const net::Values query = u->Query();
  std::string action = query.Get("action");
  if (action.empty()) action = u->host;
  if (action.empty()) action = u->opaque;

  Parsed out;
  out.Raw = std::string(text);
  if (action == "enroll") {
    auto payload = parseEnroll(query, now);
    if (!payload.ok()) return payload.err();
    out.Type = URIType::Enroll;
    out.Enroll = std::move(payload).value();
  } else if (action == "add") {
    out.Type = URIType::Add;
  }
  // An action other than the two above is no error: Type stays Unknown, and the caller must look
  // at it before using Enroll.
  return out;
}

}  // namespace brm::uri
