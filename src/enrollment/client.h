// The broker's enrollment endpoint: a fresh ECDSA P-256 key, a certificate
// signing request for it, and one HTTPS POST carrying the link's one-time
// token.
//
// The broker consumes the token as soon as it accepts the request (201), so
// a 201 whose body this client cannot use is not a refusal: it comes back as
// a ResponseIncompleteError, which the enrollment flow turns into a partial
// success instead of inviting the user to retry with the same token.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "enrollment/result.h"
#include "net/conn.h"
#include "tls/tls.h"

namespace brm::enrollment {

inline constexpr const char* kEnrollmentPath = "/api/enrollment/device";
inline constexpr const char* kEnrollmentPort = "18444";
// One limit for the whole exchange: connection, request and answer.
inline constexpr Duration kRequestTimeout = std::chrono::seconds(20);
// The most of an answer body that is read (and shown in a refusal).
inline constexpr size_t kMaxResponseBytes = 65536;
// The subject of every enrollment request; the broker names the device.
inline constexpr const char* kCSRCommonName = "device-enroll";

// A 201 whose body was undecodable or lacked required fields. Text
// "decode response: <cause>"; the error unwraps to the cause.
struct ResponseIncompleteError {
  Error Cause;
  // The broker accepted the enrollment, so the token is spent even though
  // the answer is unusable.
  bool EnrollmentSucceeded() const { return true; }
  std::string Text() const;
  Error ToError() const;
};

// What a successful enrollment yields: the new key and the broker's answer.
struct Enrolled {
  net::PKeyPtr Key;
  EnrollResult Result;
};

// What the enrollment flow needs of a client; EnrollmentClient is the real one.
class Client {
 public:
  virtual ~Client() = default;
  // POSTs a new CSR with `token` and `deviceName` to `url`. The token never
  // appears in an error text.
  virtual Result<Enrolled> Enroll(const Context& ctx, const std::string& url, const std::string& token,
                                  const std::string& deviceName) = 0;
};

using DialFunc = std::function<Result<net::ConnPtr>(const Context& ctx, std::string_view address)>;

struct ClientOptions {
  // The overall limit of one Enroll call.
  Duration Timeout = kRequestTimeout;
  // Opens the TCP connection to "host:port" of the URL; net::DialTCP when
  // empty. Tests point it at a local server.
  DialFunc Dial;
};

class EnrollmentClient : public Client {
 public:
  EnrollmentClient(net::TLSConfig tls, ClientOptions options);
  Result<Enrolled> Enroll(const Context& ctx, const std::string& url, const std::string& token,
                          const std::string& deviceName) override;

 private:
  net::TLSConfig tls_;  // roots and minimum version; server name set per call
  ClientOptions options_;
};

// A client that trusts only the certificates in brokerRootCAPEM (never the
// system's roots), speaks TLS 1.2 or later, and limits each exchange to
// options.Timeout. An empty PEM trusts no server at all; a non-empty PEM
// without a certificate fails with "parse broker root CA PEM".
Result<std::shared_ptr<EnrollmentClient>> NewClient(std::string_view brokerRootCAPEM,
                                                    const ClientOptions& options = {});

// The building blocks of Enroll, for the package's tests.
// An ECDSA P-256 key from the system's secure random source.
Result<net::PKeyPtr> GenerateKey();
// A PEM "CERTIFICATE REQUEST" whose subject is only CN=device-enroll, with
// no extensions, signed with key (ECDSA with SHA-256).
Result<std::string> CreateCSR(const net::PKeyPtr& key);
// The answer to a 201: one JSON value (unknown keys ignored, bytes after it
// not read) with device_id, device_cert_pem, tenant_id and expires_at
// present. Every failure is a ResponseIncompleteError.
Result<EnrollResult> DecodeEnrollResult(std::string_view body);

}  // namespace brm::enrollment
