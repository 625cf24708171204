/*
 * Turns four backend endpoints into calls that share one path. A public method builds the body and
 * headers, doWithSuccess serializes the body and loops over attempts, and doOnce leases a
 * connection, runs the exchange and sorts the outcome. A 200 answer goes to the lambda the method
 * passed in, which decodes into local values and fills the method's result only after its checks
 * pass. Errors travel back as values, and their type decides whether the loop goes round again.
 * SetRetryForTest changes the retry settings without a lock, so it must run before calls start in
 * parallel.
 */
#include "brokerauth/client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace brm::brokerauth {

namespace {

// Waits on the context's done signal with the pause as time limit, so a cancellation ends the wait
// at once.
Error defaultSleep(const Context& ctx, Duration pause) {
  if (ctx.Done().WaitFor(pause)) return ctx.Err();
  return {};
}

// A JSON "expires_at" member: an RFC 3339 text.
JSONObjectDecoder::Custom timeField(const std::string& key, WallTime* target) {
  // The lambda keeps the raw target pointer, so the target must outlive the decoder; callers
  // declare the target first, in the same scope.
  return [key, target](const JSON& v) -> Error {
    if (!v.is_string()) {
      return Error::New(
          fmt::format("json: cannot unmarshal {} into field {} of type time.Time", JSONKind(v), Quote(key)));
    }
    // Parsed into a temporary, so a malformed text leaves the target as it was.
    auto t = ParseRFC3339(v.get<std::string>());
    if (!t.ok()) return t.err();
    *target = *t;
    return {};
  };
}

Error decodeStrict(std::string_view body, const JSONObjectDecoder& dec) {
  return DecodeJSONObject(body, JSONReadOptions{}, dec);
}

// The cast drops the fraction of a second, which lets a body time with fractions match a header
// that counts whole seconds.
int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

JSON BrokerStepUpResultPublic::ToJSON() const {
  JSON j = JSON::object();
  j["expires_at"] = FormatRFC3339(ExpiresAt);
  return j;
}

JSON SessionTicketResultPublic::ToJSON() const {
  JSON j = JSON::object();
  j["expires_at"] = FormatRFC3339(ExpiresAt);
  return j;
}

// Has three outcomes: no headers give neither rotation nor err, a full valid set gives rotation,
// and anything else gives err. Callers must test err first, because a failed parse also leaves
// rotation empty.
parsedRotation parseBrokerStepUpRotationHeaders(const net::http::Header& header) {
  parsedRotation out;
  const std::string rotated = header.Get(kHeaderStepUpRotated);
  const std::string abs = header.Get(kHeaderStepUpAbsExp);
  const std::string idle = header.Get(kHeaderStepUpIdleSeconds);
  // An empty value counts as absent. The set is all or nothing: a token and an expiry without idle
  // seconds pass this line and fail the next test.
  if (rotated.empty() && abs.empty() && idle.empty()) return out;
  if (rotated.empty() || abs.empty() || idle.empty()) {
    out.err = Error::New("backend protocol error: incomplete broker step-up rotation headers");
    return out;
  }
  // The value is a Unix time in seconds; text that is no number, zero and negative values are all
  // refused.
  auto abs_n = ParseInt64(abs);
  if (!abs_n.ok() || *abs_n <= 0) {
    out.err = Error::New(fmt::format("backend protocol error: invalid {} header", kHeaderStepUpAbsExp));
    return out;
  }
  auto idle_n = ParseInt64(idle);
  if (!idle_n.ok() || *idle_n <= 0) {
    out.err = Error::New(fmt::format("backend protocol error: invalid {} header", kHeaderStepUpIdleSeconds));
    return out;
  }
  // Both forms are kept: the raw numbers for comparison with the body, the converted ones for the
  // caller. An idle header of "900" gives IdleSeconds 900 and an IdleTTL of 15 minutes.
  brokerStepUpRotation rot;
  rot.Token = rotated;
  rot.AbsExpUnix = *abs_n;
  rot.AbsExp = WallTime(std::chrono::seconds(*abs_n));
  rot.IdleSeconds = *idle_n;
  rot.IdleTTL = std::chrono::seconds(*idle_n);
  out.rotation = rot;
  return out;
}

Error validateBrokerStepUpRotation(const brokerStepUpRotation& rot, const std::string& token,
                                   WallTime expires_at, std::optional<int64_t> idle_seconds) {
  if (token != rot.Token) return Error::New("backend protocol error: broker step-up rotated token mismatch");
  // WallTime{} is what callers start from, so an expiry that was never filled in is refused before
  // the comparison. The rest compares whole seconds: a body time ending in :05.9 matches a header
  // for :05.
  if (expires_at == WallTime{} || unixSeconds(expires_at) != rot.AbsExpUnix) {
    return Error::New("backend protocol error: broker step-up absolute expiry mismatch");
  }
  // Without idle_seconds this test is skipped. A given 0 always fails, since the header parser
  // accepts positive values only.
  if (idle_seconds && *idle_seconds != rot.IdleSeconds) {
    return Error::New("backend protocol error: broker step-up idle ttl mismatch");
  }
  return {};
}

Client::Client(std::shared_ptr<tunnelsession::LeaseProvider> leases, std::string e2e_server_name,
               std::optional<net::TLSConfig> e2e_tls)
    : sessionLeases_(std::move(leases)),
      e2eServerName_(std::move(e2e_server_name)),
      e2eTLS_(std::move(e2e_tls)),
      sleep_(defaultSleep) {}

// An empty sleep falls back to the real wait, because calling an empty std::function throws. An
// empty delays list means a single attempt.
void Client::SetRetryForTest(std::vector<Duration> delays, RetrySleep sleep) {
  retryDelays_ = std::move(delays);
  sleep_ = sleep ? std::move(sleep) : RetrySleep(defaultSleep);
}

Error Client::doWithSuccess(const Context& ctx, const char* method, const char* path,
                            const substreamhttp::HeaderFields& extra, const std::optional<JSON>& body,
                            const OnSuccess& on_success) const {
  // Encoded once, outside the loop, so each attempt sends the same bytes. It stays nullopt when
  // there is no body, which doOnce tells apart from an empty one.
  std::optional<std::string> encoded;
  // Texts from the user may hold invalid UTF-8; like the standard JSON
  // writers, replace it rather than fail (or throw) here.
  if (body) encoded = body->dump(-1, ' ', false, JSON::error_handler_t::replace);
  // One more attempt than pauses: the five default pauses give six attempts.
  const size_t attempts = retryDelays_.size() + 1;
  for (size_t attempt = 0;; ++attempt) {
    Error err = doOnce(ctx, method, path, extra, encoded, on_success);
    if (err.ok()) return {};
    // The attempt test also keeps the index below in range: with five pauses, attempt 5 returns
    // here and retryDelays_[5] is never read. The caller gets the error of the last attempt.
    if (ctx.IsDone() || attempt + 1 >= attempts || !isRetryablePreReplay(err)) return err;
    // If the context ends during the pause, its error replaces that of the failed attempt.
    if (Error werr = sleep_(ctx, retryDelays_[attempt]); !werr.ok()) return werr;
  }
}

Error Client::doOnce(const Context& ctx, const char* method, const char* path,
                     const substreamhttp::HeaderFields& extra, const std::optional<std::string>& body,
                     const OnSuccess& on_success) const {
  if (!sessionLeases_) {
    return newPreReplayError("pool_acquire", Error::New("broker auth session pool unavailable"));
  }
  auto lease = sessionLeases_->Acquire(ctx);
  // Acquire failures are all tagged the same way; isRetryablePreReplay looks at the cause later
  // and rules out time-outs and cancellations.
  if (!lease.ok()) return newPreReplayError("pool_acquire", lease.err());
  net::ConnPtr conn = lease->Conn();
  if (!conn) {
    // Released by hand, because the guard that does it for the later returns does not exist yet.
    lease->Release(false, "empty_entry");
    return newPreReplayError("pool_acquire", Error::New("broker auth pool lease missing connection"));
  }
  // Pessimistic defaults: a return that changes nothing gives the lease back as not reusable with
  // outcome "error".
  bool reuse = false;
  std::string outcome = "error";
  // Holds references, so the destructor sees the values as they stand at the return, not as they
  // were here. It must be declared after the three variables it refers to, so that it is destroyed
  // before them.
  struct releaser {
    const tunnelsession::LeaseToken& lease;
    const bool& reuse;
    const std::string& outcome;
    ~releaser() { lease.Release(reuse, outcome); }
  } release_once{*lease, reuse, outcome};

  substreamhttp::HeaderFields header = {{"Content-Type", "application/json"}};
  header.insert(header.end(), extra.begin(), extra.end());
  const std::string url = "https://" + e2eServerName_ + path;
  // A missing body goes in as an empty view together with a false flag, so the flag, not the
  // length, says whether there is one.
  auto done =
      substreamhttp::Do(ctx, *conn, kResponseBodyLimit, substreamhttp::BodyModeReject, method, url,
                        body ? std::string_view(*body) : std::string_view(), body.has_value(), header);
  if (!done.Err.ok()) {
    // An error without a stage does not show how far the request got, so it is returned untagged
    // and is not retried.
    const auto* stage = done.Err.As<substreamhttp::Error>();
    if (stage == nullptr) return done.Err;
    // Building the request comes before any write, so this failure may be tagged for another
    // attempt.
    if (stage->Stage == substreamhttp::kStageBuildRequest) return newPreReplayError("new_request", done.Err);
    // Part of the request may already be out. Returning the bare cause, without the pre-replay
    // tag, is what stops doWithSuccess from sending it again.
    if (stage->Stage == substreamhttp::kStageWriteRequest) {
      outcome = "write_error";
      return stage->Err;
    }
    if (stage->Stage == substreamhttp::kStageReadResponse) {
      outcome = "response_error";
      return stage->Err;
    }
    if (stage->Stage == substreamhttp::kStageReadBody) {
      outcome = "response_body_error";
      return Error::WithCause(fmt::format("{} {}: read response body: {}", method, path, stage->Err.Text()),
                              stage->Err);
    }
    return done.Err;
  }
  // The exchange is finished, so reuse now depends on the connection alone: an error status that
  // was read completely can still return a reusable one.
  outcome = "complete";
  reuse = done.Result.Reusable;
  // Only 200 counts as success; even a 204 becomes a BackendError.
  if (done.Result.StatusCode != 200) {
    return decodeBackendError(done.Result.StatusCode, done.Result.Header, done.Result.Body);
  }
  // Runs while the lease is still held, since the guard releases after the return value is
  // computed. A decoding error here changes neither reuse nor the outcome "complete".
  return on_success(done.Result);
}

Result<TOTPStatus> Client::Status(const Context& ctx) const {
  TOTPStatus out;
  Error err = doWithSuccess(
      ctx, "GET", kPathTOTPStatus, {}, std::nullopt, [&](const substreamhttp::ExchangeResult& res) -> Error {
        TOTPStatus st;
        JSONObjectDecoder dec;
        dec.Field("totp_enabled", &st.TOTPEnabled).Field("totp_required", &st.TOTPRequired);
        if (Error e = decodeStrict(res.Body, dec); !e.ok()) {
          return Error::Wrap(fmt::format("GET {}: decode", kPathTOTPStatus), e);
        }
        out = st;
        return {};
      });
  if (!err.ok()) return err;
  return out;
}

Result<BrokerStepUpResult> Client::StepUp(const Context& ctx, const std::string& totp_code,
                                          const std::string& bnonce) const {
  JSON body = JSON::object();
  body["totp_code"] = totp_code;
  BrokerStepUpResult out;
  Error err = doWithSuccess(
      ctx, "POST", kPathStepUp, {{kHeaderStepUpBNonce, bnonce}}, body,
      [&](const substreamhttp::ExchangeResult& res) -> Error {
        BrokerStepUpResult r;
        JSONObjectDecoder dec;
        dec.Field("token", &r.Token).Field("expires_at", timeField("expires_at", &r.ExpiresAt));
        if (Error e = decodeStrict(res.Body, dec); !e.ok()) {
          return Error::Wrap(fmt::format("POST {}: decode", kPathStepUp), e);
        }
        auto rot = parseBrokerStepUpRotationHeaders(res.Header);
        if (!rot.err.ok()) return Error::Wrap(fmt::format("POST {}", kPathStepUp), rot.err);
        // The headers are optional here. Without them the body's token and expiry stand and
        // IdleTTL stays zero.
        if (rot.rotation) {
          if (Error e = validateBrokerStepUpRotation(*rot.rotation, r.Token, r.ExpiresAt, std::nullopt);
              !e.ok()) {
            return Error::Wrap(fmt::format("POST {}", kPathStepUp), e);
          }
          r.Token = rot.rotation->Token;
          // The header's time replaces the body's, so the caller gets an expiry in whole seconds.
          r.ExpiresAt = rot.rotation->AbsExp;
          r.IdleTTL = rot.rotation->IdleTTL;
        }
        out = std::move(r);
        return {};
      });
  if (!err.ok()) return err;
  return out;
}

// Sends no body: the token and its nonce both travel in headers.
Result<RefreshResult> Client::Refresh(const Context& ctx, const std::string& token,
                                      const std::string& bnonce) const {
  RefreshResult out;
  Error err = doWithSuccess(
      ctx, "POST", kPathStepUpRefresh, {{kHeaderStepUp, token}, {kHeaderStepUpBNonce, bnonce}}, std::nullopt,
      [&](const substreamhttp::ExchangeResult& res) -> Error {
        std::string new_token;
        WallTime expires_at{};
        // Starts at 0, which no accepted idle header can equal, so an answer that leaves it unset
        // fails validation.
        int64_t idle = 0;
        JSONObjectDecoder dec;
        dec.Field("token", &new_token)
            .Field("expires_at", timeField("expires_at", &expires_at))
            .Field("idle_ttl_seconds", &idle);
        if (Error e = decodeStrict(res.Body, dec); !e.ok()) {
          return Error::Wrap(fmt::format("POST {}: decode", kPathStepUpRefresh), e);
        }
        const std::string prefix = fmt::format("POST {}", kPathStepUpRefresh);
        auto rot = parseBrokerStepUpRotationHeaders(res.Header);
        if (!rot.err.ok()) return Error::Wrap(prefix, rot.err);
        // Unlike in StepUp, the headers are required, because the result's expiry and idle time
        // are taken from them.
        if (!rot.rotation) {
          return Error::Wrap(prefix,
                             Error::New("backend protocol error: missing broker step-up rotation headers"));
        }
        if (Error e = validateBrokerStepUpRotation(*rot.rotation, new_token, expires_at, idle); !e.ok()) {
          return Error::Wrap(prefix, e);
        }
        out = RefreshResult{rot.rotation->Token, bnonce, rot.rotation->AbsExp, rot.rotation->IdleTTL};
        return {};
      });
  if (!err.ok()) return err;
  return out;
}

// The step-up token goes into the JSON body here, while Refresh sends it as a header; the nonce is
// a header in both.
Result<SessionTicketResult> Client::SessionTicket(const Context& ctx, const std::string& session_id,
                                                  const std::string& step_up_token,
                                                  const std::string& bnonce) const {
  JSON body = JSON::object();
  body["session_id"] = session_id;
  body["step_up_token"] = step_up_token;
  SessionTicketResult out;
  Error err = doWithSuccess(
      ctx, "POST", kPathSessionTicket, {{kHeaderStepUpBNonce, bnonce}}, body,
      [&](const substreamhttp::ExchangeResult& res) -> Error {
        SessionTicketResult r;
        JSONObjectDecoder dec;
        dec.Field("ticket", &r.Ticket).Field("expires_at", timeField("expires_at", &r.ExpiresAt));
        if (Error e = decodeStrict(res.Body, dec); !e.ok()) {
          return Error::Wrap(fmt::format("POST {}: decode", kPathSessionTicket), e);
        }
        out = std::move(r);
        return {};
      });
  if (!err.ok()) return err;
  return out;
}

}  // namespace brm::brokerauth
