// The user's account-security requests: TOTP setup, its confirmation with a
// first code, and the password change.
//
// These requests carry secrets (passwords, TOTP secrets, recovery codes), so
// they travel only on substreams of the "credential_grade" pool, inside the
// end-to-end TLS connection to the installation. One call is one exchange;
// nothing is retried, not even a failure before the request was sent. The
// client has no lock and may be used from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "substreamhttp/exchange.h"
#include "tls/tls.h"
#include "tunnelsession/pool.h"

namespace brm::credentialgrade {

inline constexpr const char* kPathTOTPSetup = "/api/me/totp/setup";
inline constexpr const char* kPathTOTPVerify = "/api/me/totp/verify";
inline constexpr const char* kPathPassword = "/api/me/password";

// Longer answers are cut (and then normally fail to decode).
inline constexpr int64_t kResponseBodyLimit = 16384;

struct TOTPSetupResult {
  std::string Secret;
  std::string URI;          // provisioning URI for authenticator apps
  std::string QRPNGBase64;  // a PNG of the QR code of URI, standard base64
};

struct TOTPVerifyResult {
  bool OK = false;
  std::vector<std::string> RecoveryCodes;
};

struct ChangePasswordResult {
  bool OK = false;
};

// A non-200 answer, found with err.As<HTTPError>(). Text:
// "<method> <path>: HTTP <status> (reason: <reason>)", or without the
// parenthesis when the backend sent no reason.
struct HTTPError {
  std::string Method;
  std::string Path;
  int Status = 0;
  std::string Body;  // at most kResponseBodyLimit bytes
  std::string Reason;
};

inline const Error ErrPoolUnavailable = Error::New("credentialgrade: credential-grade pool unavailable");

class Client {
 public:
  // A provider of another purpose than "credential_grade" is a programming
  // error and fails construction; a null provider is accepted (every call
  // then fails with ErrPoolUnavailable).
  static Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<tunnelsession::LeaseProvider> leases,
                                                   std::string e2e_server_name,
                                                   std::optional<net::TLSConfig> e2e_tls = std::nullopt);

  Result<TOTPSetupResult> Setup(const Context& ctx) const;
  Result<TOTPVerifyResult> Verify(const Context& ctx, const std::string& code) const;
  Result<ChangePasswordResult> ChangePassword(const Context& ctx, const std::string& current_password,
                                              const std::string& new_password) const;

 private:
  Client() = default;
  struct roundtripResult {
    std::string body;  // the 200 body
    Error err;
  };
  roundtripResult roundtrip(const Context& ctx, const char* method, const char* path,
                            const std::optional<JSON>& body) const;

  std::shared_ptr<tunnelsession::LeaseProvider> leases_;
  std::string e2eServerName_;
  std::optional<net::TLSConfig> e2eTLS_;
};

}  // namespace brm::credentialgrade
