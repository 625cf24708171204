// The client of the installation's step-up and ticket endpoints, reached
// through the broker: TOTP status, step-up with a TOTP code, refresh of the
// step-up token, and session tickets.
//
// Every call is one HTTP/1.1 exchange inside the end-to-end TLS connection of
// a substream leased from the "session" pool. Only failures before anything
// was sent are tried again (at most 6 attempts, pauses 100 ms, 250 ms,
// 500 ms, 750 ms, 1 s); a request that may have reached the backend is never
// replayed. The token-rotation headers of the answers are checked against the
// body. Results hold credentials: show only their Public() parts.
//
// Calls may run in parallel; each uses its own lease. The client has no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "brokerauth/error.h"
#include "substreamhttp/exchange.h"
#include "tls/tls.h"
#include "tunnelsession/pool.h"

namespace brm::brokerauth {

inline constexpr const char* kHeaderStepUp = "X-BM-Broker-StepUp";
inline constexpr const char* kHeaderStepUpBNonce = "X-BM-Broker-StepUp-BNonce";
inline constexpr const char* kHeaderStepUpRotated = "X-BM-Broker-StepUp-Rotated";
inline constexpr const char* kHeaderStepUpAbsExp = "X-BM-Broker-StepUp-AbsExp";
inline constexpr const char* kHeaderStepUpIdleSeconds = "X-BM-Broker-StepUp-IdleSeconds";

inline constexpr const char* kPathTOTPStatus = "/api/me/totp/status";
inline constexpr const char* kPathStepUp = "/api/me/broker-stepup";
inline constexpr const char* kPathStepUpRefresh = "/api/me/broker-stepup/refresh";
inline constexpr const char* kPathSessionTicket = "/api/me/broker-session-ticket";

// Largest response body read; a longer one fails the call.
inline constexpr int64_t kResponseBodyLimit = 65536;
// Pauses before the 2nd to 6th attempt.
inline const std::vector<Duration> kRetryDelays = {100ms, 250ms, 500ms, 750ms, 1s};

struct TOTPStatus {
  bool TOTPEnabled = false;
  bool TOTPRequired = false;
};

struct BrokerStepUpResultPublic {
  WallTime ExpiresAt{};
  JSON ToJSON() const;  // {"expires_at": RFC 3339}
};
struct BrokerStepUpResult {
  std::string Token;
  WallTime ExpiresAt{};
  Duration IdleTTL{0};  // from the rotation headers; zero without them
  BrokerStepUpResultPublic Public() const { return {ExpiresAt}; }
};

struct RefreshResult {
  std::string Token;
  std::string BNonce;  // the one that was sent
  WallTime AbsExp{};
  Duration IdleTTL{0};
};

struct SessionTicketResultPublic {
  WallTime ExpiresAt{};
  JSON ToJSON() const;
};
struct SessionTicketResult {
  std::string Ticket;
  WallTime ExpiresAt{};
  SessionTicketResultPublic Public() const { return {ExpiresAt}; }
};

// The rotation headers of an answer.
struct brokerStepUpRotation {
  std::string Token;
  WallTime AbsExp{};
  int64_t AbsExpUnix = 0;
  Duration IdleTTL{0};
  int64_t IdleSeconds = 0;
};
struct parsedRotation {
  std::optional<brokerStepUpRotation> rotation;  // nullopt: no headers
  Error err;
};
parsedRotation parseBrokerStepUpRotationHeaders(const net::http::Header& header);
// idle_seconds is given for refresh answers only.
Error validateBrokerStepUpRotation(const brokerStepUpRotation& rot, const std::string& token,
                                   WallTime expires_at, std::optional<int64_t> idle_seconds);

// Waits between attempts; returns the context's error if ctx ends first.
using RetrySleep = std::function<Error(const Context& ctx, Duration pause)>;

class Client {
 public:
  // leases may be null: every call then fails (after the retries) with
  // "pool_acquire: broker auth session pool unavailable".
  Client(std::shared_ptr<tunnelsession::LeaseProvider> leases, std::string e2e_server_name,
         std::optional<net::TLSConfig> e2e_tls = std::nullopt);

  Result<TOTPStatus> Status(const Context& ctx) const;
  Result<BrokerStepUpResult> StepUp(const Context& ctx, const std::string& totp_code,
                                    const std::string& bnonce) const;
  Result<RefreshResult> Refresh(const Context& ctx, const std::string& token,
                                const std::string& bnonce) const;
  Result<SessionTicketResult> SessionTicket(const Context& ctx, const std::string& session_id,
                                            const std::string& step_up_token,
                                            const std::string& bnonce) const;

  // For tests: the pauses between attempts and how they are waited out.
  void SetRetryForTest(std::vector<Duration> delays, RetrySleep sleep);

 private:
  // Decodes a 200 body and checks it; the error is wrapped by the caller.
  using OnSuccess = std::function<Error(const substreamhttp::ExchangeResult& res)>;
  Error doWithSuccess(const Context& ctx, const char* method, const char* path,
                      const substreamhttp::HeaderFields& extra, const std::optional<JSON>& body,
                      const OnSuccess& on_success) const;
  Error doOnce(const Context& ctx, const char* method, const char* path,
               const substreamhttp::HeaderFields& extra, const std::optional<std::string>& body,
               const OnSuccess& on_success) const;

  std::shared_ptr<tunnelsession::LeaseProvider> sessionLeases_;
  std::string e2eServerName_;
  std::optional<net::TLSConfig> e2eTLS_;
  std::vector<Duration> retryDelays_ = kRetryDelays;
  RetrySleep sleep_;
};

}  // namespace brm::brokerauth
