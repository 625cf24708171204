/*
 * Plays the account side of a development installation: password, TOTP enrolment, step-up tokens
 * and session tickets, all guarded by mu_. Install hangs the endpoint handlers into an
 * installation, with gate as the filter that can refuse a request and after as the one that can
 * alter and log its answer. A TOTP code buys a step-up token in stepUp, the token buys a ticket in
 * sessionTicket, and gate asks for one or the other on protected paths. Command switches on the
 * faults that gate, apiPreamble, refresh and after then act out. Record carries the password and
 * TOTP state but no tokens or tickets.
 */
#include "devstack/account.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/strings.h"
#include "devstack/qr.h"
#include "devstack/totp.h"
#include "url/url.h"

namespace brm::devstack {

namespace http = net::http;

namespace {

constexpr const char* kHeaderStepUp = "X-BM-Broker-StepUp";
constexpr const char* kHeaderBNonce = "X-BM-Broker-StepUp-BNonce";
// This header and the two below go out with a newly issued token; the two above are read from
// requests.
constexpr const char* kHeaderRotated = "X-BM-Broker-StepUp-Rotated";
constexpr const char* kHeaderAbsExp = "X-BM-Broker-StepUp-AbsExp";
constexpr const char* kHeaderIdle = "X-BM-Broker-StepUp-IdleSeconds";

constexpr const char* kPathStatus = "/api/me/totp/status";
constexpr const char* kPathStepUp = "/api/me/broker-stepup";
constexpr const char* kPathRefresh = "/api/me/broker-stepup/refresh";
constexpr const char* kPathTicket = "/api/me/broker-session-ticket";
constexpr const char* kPathSetup = "/api/me/totp/setup";
constexpr const char* kPathVerify = "/api/me/totp/verify";
constexpr const char* kPathPassword = "/api/me/password";

constexpr const char* kIssuer = "Brindlemark devstack";
constexpr size_t kMaxRequestBody = 4096;
constexpr size_t kMinPasswordLength = 12;
constexpr int kRecoveryCodes = 8;
// Far above the request cap; used as the length of the padding that the "oversize" mode adds to an
// answer.
constexpr size_t kOversizeAnswer = 70000;

const char* kSession = "session";
const char* kCredentialGrade = "credential_grade";

// Expiry times are cut to whole seconds before they are stored, so the moment gate compares with
// is the same one the client reads in the headers and the body. An expiry of 12:10:00.7 is stored
// and announced as 12:10:00.
WallTime wholeSeconds(WallTime t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Refusals are marked no-store like the successes in jsonReply, so no cache can replay an old
// refusal after the state has changed.
Reply reasonReply(int status, const std::string& reason) {
  Reply r;
  r.response = Installation::ReasonResponse(status, reason);
  r.response.header.Set("Cache-Control", "no-store");
  return r;
}

Reply jsonReply(const JSON& body) {
  Reply r;
  r.response = TextResponse(200, "application/json", body.dump());
  r.response.header.Set("Cache-Control", "no-store");
  return r;
}

// Writes the three headers as a set: the new token, its absolute end in Unix seconds and the idle
// limit in whole seconds. An idle limit of 1500 ms would be announced as 1.
void setRotation(http::Header& h, const std::string& token, WallTime abs_exp, Duration idle) {
  h.Set(kHeaderRotated, token);
  h.Set(kHeaderAbsExp, std::to_string(unixSeconds(abs_exp)));
  h.Set(kHeaderIdle, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
}

// A bnonce as the client makes it: 16 bytes in unpadded base64url.
bool validBNonce(const std::string& s) {
  // 16 bytes are 128 bits, which take 22 characters of 6 bits. The length check turns away the
  // padded form, which has 24.
  if (s.size() != 22) return false;
  auto raw = Base64URLDecode(s);
  return raw.ok() && raw->size() == 16;
}

// The id becomes one path segment in "/ws/<id>" and "/api/sessions/<id>", so a slash, which gate
// splits on, is refused along with all other characters outside this set.
bool validSessionID(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
  });
}

// The members of a JSON object of texts with exactly these keys, sent in
// the compact form with the keys in sorted order, as the client writes it.
std::optional<std::map<std::string, std::string>> strictTextObject(const std::string& body,
                                                                   std::vector<std::string> keys) {
  JSONReadOptions o;
  o.max_depth = 1;
  auto doc = ParseJSON(body, o);
  // The equal count also keeps keys[i] in range in the loop below.
  if (!doc.ok() || !doc->is_object() || doc->size() != keys.size()) return std::nullopt;
  std::sort(keys.begin(), keys.end());
  std::map<std::string, std::string> out;
  size_t i = 0;
  for (auto it = doc->begin(); it != doc->end(); ++it, ++i) {
    // Walks the members and the sorted keys side by side, so one missing, extra or misspelt key
    // shows up as a mismatch at its position.
    if (it.key() != keys[i] || !it.value().is_string()) return std::nullopt;
    out[it.key()] = it.value().get<std::string>();
  }
  // Writing the document out again and comparing catches what parsing forgives, such as spaces or
  // needless escapes: {"code": "123456"} comes back without the space, differs from the body and
  // is refused.
  if (doc->dump() != body) return std::nullopt;
  return out;
}

std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return HexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string recoveryCode() {
  // 7 bytes are 56 bits, and 11 characters carry only 55, hence 12. The first 10 are kept, 50
  // random bits, and shown as two groups of five with a dash. The dash and the lower case are part
  // of the text that totpVerify hashes.
  std::string b = Base32Encode(RandomBytes(7));  // 12 characters
  std::string lower = ToLower(b.substr(0, 10));
  return lower.substr(0, 5) + "-" + lower.substr(5);
}

bool isStaticPath(const std::string& p) {
  static const std::set<std::string> exact = {
      "/",       "/login.html", "/setup.html", "/unlock.html", "/app.css",
      "/app.js", "/i18n.js",    "/bg.js",      "/favicon.ico", "/chart-utils.js"};
  if (exact.count(p) != 0) return true;
  for (const char* prefix : {"/app/", "/client/", "/static/", "/guac/", "/vendor/", "/fonts/"}) {
    // The bare prefix does not count: "/app/" is refused here while "/app/x" passes.
    if (HasPrefix(p, prefix) && p.size() > std::string_view(prefix).size()) return true;
  }
  return false;
}

// These paths are accepted on a credential_grade stream only, and such a stream accepts no others
// apart from "/api/health"; gate enforces both directions.
bool isCredentialPath(const std::string& p) {
  return p == kPathSetup || p == kPathVerify || p == kPathPassword;
}

// These calls are how a client gets or renews its proof, so gate cannot demand a token for them.
// Each handler makes its own checks instead.
bool isStepUpExempt(const std::string& p) {
  return p == kPathStatus || p == kPathStepUp || p == kPathRefresh || p == kPathTicket;
}

Reply stepUpRequired() {
  Reply r = reasonReply(401, "step_up_required");
  return r;
}

}  // namespace

// The way to create an account: Install calls weak_from_this, which yields an empty pointer unless
// a shared_ptr already owns the object.
std::shared_ptr<Account> Account::New(AccountOptions options, std::shared_ptr<State> state,
                                      const std::optional<AccountRecord>& saved) {
  return std::shared_ptr<Account>(new Account(std::move(options), std::move(state), saved));
}

Account::Account(AccountOptions options, std::shared_ptr<State> state,
                 const std::optional<AccountRecord>& saved)
    : opts_(std::move(options)), state_(std::move(state)) {
  // A saved record wins over the options: Password, TemporaryPassword and TOTPSetUp matter only
  // for an account created for the first time.
  if (saved) {
    initial_password_ = saved->InitialPassword;
    password_hash_ = saved->PasswordHash;
    temporary_password_ = saved->TemporaryPassword;
    totp_key_ = saved->TOTPKey;
    recovery_hashes_.insert(saved->RecoveryHashes.begin(), saved->RecoveryHashes.end());
    return;
  }
  initial_password_ = opts_.Password.empty() ? NewSecretToken().substr(0, 20) : opts_.Password;
  password_hash_ = HashPassword(initial_password_);
  temporary_password_ = opts_.TemporaryPassword;
  // An empty key is the mark for "not enrolled" throughout the class, so without TOTPSetUp the
  // user has to pass through totpSetup and totpVerify.
  if (opts_.TOTPSetUp) totp_key_ = RandomBytes(20);
}

// Copies everything under one lock, so a password change running at the same time cannot yield a
// new hash with the old temporary flag. The caller must not hold mu_.
AccountRecord Account::Record() const {
  std::lock_guard lock(mu_);
  AccountRecord r;
  r.InitialPassword = initial_password_;
  r.PasswordHash = password_hash_;
  r.TemporaryPassword = temporary_password_;
  r.TOTPKey = totp_key_;
  r.RecoveryHashes.assign(recovery_hashes_.begin(), recovery_hashes_.end());
  return r;
}

std::string Account::TOTPSecret() const {
  std::lock_guard lock(mu_);
  return totp_key_.empty() ? std::string() : Base32Encode(totp_key_);
}

void Account::emit(JSON event) const {
  // An account without a State works the same but reports nothing.
  if (state_) state_->Emit(event);
}

void Account::Install(Installation& inst, const std::string& server_name) {
  // Written without mu_ and read by apiPreamble without it, so Install has to finish before
  // requests arrive.
  server_name_ = server_name;
  // The handlers hold a weak pointer, so the installation does not keep the account alive. Each
  // call locks it for its own duration and answers 503 once the account is gone.
  std::weak_ptr<Account> weak = weak_from_this();
  auto route = [weak](Reply (Account::*fn)(http::Request&, const Exchange&)) {
    return [weak, fn](http::Request& req, const Exchange& ex) {
      auto self = weak.lock();
      if (!self) return reasonReply(503, "shutting_down");
      return ((*self).*fn)(req, ex);
    };
  };
  // The method is left empty here because apiPreamble checks it and names the right one in the
  // Allow header of its 405.
  inst.AddRoute("", kPathStatus, route(&Account::totpStatus));
  inst.AddRoute("", kPathStepUp, route(&Account::stepUp));
  inst.AddRoute("", kPathRefresh, route(&Account::refresh));
  inst.AddRoute("", kPathTicket, route(&Account::sessionTicket));
  inst.AddRoute("", kPathSetup, route(&Account::totpSetup));
  inst.AddRoute("", kPathVerify, route(&Account::totpVerify));
  inst.AddRoute("", kPathPassword, route(&Account::password));
  // Has no checks of its own. The path is not on the exempt list, so gate lets it through only
  // with a valid step-up token.
  inst.AddRoute("GET", "/api/me", [weak](http::Request&, const Exchange&) {
    auto self = weak.lock();
    if (!self) return reasonReply(503, "shutting_down");
    JSON body = JSON::object();
    body["user"] = self->opts_.UserName;
    {
      std::lock_guard lock(self->mu_);
      body["totp_enabled"] = !self->totp_key_.empty();
    }
    return jsonReply(body);
  });
  inst.SetFilters(
      [weak](http::Request& req, const Exchange& ex) -> Installation::Gate {
        auto self = weak.lock();
        if (!self) return {};
        return self->gate(req, ex);
      },
      [weak](const std::string& path, const http::Request& req, const Exchange& ex, Reply& reply) {
        if (auto self = weak.lock()) self->after(path, req, ex, reply);
      });
}

// Checks a token and, when it is good, counts the check as a use that restarts the idle time. The
// caller must hold mu_. An expired grant is erased on the spot, while a wrong bnonce leaves it in
// place and does not extend it; gate relies on that difference to name the cause.
bool Account::tokenValidLocked(const std::string& token, const std::string& bnonce, WallTime now) {
  if (token.empty()) return false;
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  StepUpGrant& g = it->second;
  // Both limits are exclusive: a token is already dead at the exact second of its end. Use moves
  // only the idle limit, so a busy token still ends at abs_exp.
  if (now >= g.abs_exp || now >= g.last_used + opts_.StepUpIdle) {
    tokens_.erase(it);
    return false;
  }
  if (!SecretEqual(g.bnonce, bnonce)) return false;
  g.last_used = now;
  return true;
}

// Decides whether a request may go on: an empty answer in the result lets it pass. The order
// matters, because injected failures come before all rules, the stream class before the
// exemptions, and the temporary password before any token or ticket.
Installation::Gate Account::gate(http::Request& req, const Exchange& ex) {
  Installation::Gate g;
  const std::string path = req.url.path;
  {
    std::lock_guard lock(mu_);
    auto f = failures_.find(path);
    if (f != failures_.end()) {
      Reply r;
      // No reason means the failure should look like an error page from some proxy, not like the
      // reason answers the installation gives itself.
      if (f->second.reason.empty()) {
        r.response = TextResponse(f->second.status, "text/html; charset=utf-8",
                                  "<html><body><h1>Injected failure</h1></body></html>\n");
      } else {
        r.response = Installation::ReasonResponse(f->second.status, f->second.reason);
      }
      g.answer = std::move(r);
      return g;
    }
  }
  if (path == "/api/health") return g;
  // Credential-grade calls carry secrets and come only on their own stream
  // class; such a stream carries nothing else.
  if (ex.stream_class == kCredentialGrade) {
    if (!isCredentialPath(path)) g.answer = reasonReply(403, "session_stream_required");
    return g;
  }
  // Reached only on other stream classes, so a password or TOTP key cannot arrive on an ordinary
  // session stream.
  if (isCredentialPath(path)) {
    g.answer = reasonReply(403, "credential_grade_stream_required");
    return g;
  }
  if (path == "/api/auth/status" || isStaticPath(path) || isStepUpExempt(path)) return g;

  const WallTime now = WallClock::now();
  std::unique_lock lock(mu_);
  std::string why;
  // Until the password is changed no protected path opens, whatever token or ticket comes along.
  if (temporary_password_) {
    g.answer = reasonReply(403, "force_password_change_required");
    return g;
  }
  // A ticket is good only for the session id and the broker connection it was issued for. Runs
  // while mu_ is held and leaves the cause of a refusal in why. An expired ticket is erased when
  // shown, so a second attempt with it reports unknown_ticket.
  auto ticketOK = [&](const std::string& ticket, const std::string& session_id) {
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) {
      why = "unknown_ticket";
      return false;
    }
    if (now >= it->second.expires_at) {
      why = "expired_ticket";
      tickets_.erase(it);
      return false;
    }
    if (it->second.session_id != session_id) {
      why = "ticket_for_another_session";
      return false;
    }
    if (it->second.wss_conn_id != ex.wss_conn_id) {
      why = "ticket_for_another_connection";
      return false;
    }
    return true;
  };
  // The path as it goes into the event. For "/ws/" it is cut down to the id below, so that a
  // ticket in the path does not reach the log.
  std::string shown = path;
  bool ok = false;
  if (HasPrefix(path, "/ws/")) {
    std::string rest = path.substr(4);
    const size_t slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    shown = "/ws/" + id;
    // Expected form is "/ws/<id>/t/<ticket>". For "/ws/abc/t/XYZ" rest is "abc/t/XYZ", slash is 3,
    // and the encoded ticket starts at 6, after the three characters of "/t/".
    if (slash != std::string::npos && HasPrefix(std::string_view(rest).substr(slash), "/t/")) {
      auto ticket = Base64URLDecode(std::string_view(rest).substr(slash + 3));
      if (!ticket.ok()) {
        why = "malformed_ticket";
      } else if (ticketOK(*ticket, id)) {
        ok = true;
        // The ticket has done its work, so the request goes on as plain "/ws/<id>". raw_path is
        // cleared with it, as it would still hold the old spelling.
        req.url.path = "/ws/" + id;
        req.url.raw_path.clear();
      }
    } else {
      // Without a second slash the whole rest is the id and no ticket was sent; with one, the part
      // after it does not begin with "/t/".
      why = slash == std::string::npos ? "missing_ticket" : "malformed_ticket_path";
    }
  } else if (HasPrefix(path, "/api/sessions/")) {
    std::string rest = path.substr(std::string_view("/api/sessions/").size());
    // Takes the id up to the next slash, so "/api/sessions/abc/files" needs a ticket for "abc".
    // Here the ticket travels in the query parameter "t", which is not part of the logged path.
    const std::string id = rest.substr(0, rest.find('/'));
    const std::string ticket = req.url.Query().Get("t");
    if (ticket.empty()) {
      why = "missing_ticket";
    } else {
      ok = ticketOK(ticket, id);
    }
  } else {
    const std::string token = req.header.Get(kHeaderStepUp);
    const std::string bnonce = req.header.Get(kHeaderBNonce);
    if (token.empty()) {
      why = "missing_token";
    } else if (!tokenValidLocked(token, bnonce, now)) {
      // tokenValidLocked has already erased an expired token, so one that is still in the map can
      // only have failed on its bnonce.
      why = tokens_.count(token) != 0 ? "bnonce_mismatch" : "invalid_or_expired_token";
    } else {
      ok = true;
      // Armed by the rotate_next command and used up by the first request with a valid token;
      // refused requests leave it armed. The old token stops working at once, so the client must
      // take the new one from the headers of this answer. The bnonce stays the same.
      if (rotate_next_) {
        rotate_next_ = false;
        StepUpGrant grant = tokens_[token];
        tokens_.erase(token);
        const std::string fresh = NewSecretToken();
        grant.abs_exp = wholeSeconds(now + opts_.StepUpValidity);
        grant.last_used = now;
        tokens_[fresh] = grant;
        setRotation(g.add_headers, fresh, grant.abs_exp, opts_.StepUpIdle);
      }
    }
  }
  // The event is built and emitted without the lock; nothing below touches guarded state.
  lock.unlock();
  if (!ok) {
    // The client gets the same step_up_required for every cause. The precise one goes only into
    // the event.
    g.answer = stepUpRequired();
    JSON ev = JSON::object();
    ev["event"] = "step_up_refused";
    ev["path"] = shown;
    ev["why"] = why;
    emit(ev);
  }
  return g;
}

void Account::after(const std::string& original_path, const http::Request& req, const Exchange&,
                    Reply& reply) {
  // Uses the path as it arrived, since gate may have rewritten the one in the request. The
  // trailing slash leaves "/api/me" itself out.
  if (!HasPrefix(original_path, "/api/me/")) return;
  std::string mode;
  {
    std::lock_guard lock(mu_);
    auto it = answer_modes_.find(original_path);
    if (it != answer_modes_.end()) mode = it->second;
  }
  http::Response& resp = reply.response;
  // Only successful answers are distorted; a refusal keeps its status and reason.
  if (!mode.empty() && resp.status_code == 200) {
    // Reading uses up the body, which is why SetBody below puts one back in every mode, even those
    // that only touch headers.
    auto body = http::ReadBody(resp.body);
    std::string bytes = body.ok() ? *body : std::string();
    http::Header& h = resp.header;
    if (mode == "extra_key") {
      auto doc = ParseJSON(bytes);
      if (doc.ok() && doc->is_object()) {
        (*doc)["unexpected"] = true;
        bytes = doc->dump();
      }
    } else if (mode == "rotation_mismatch") {
      // An answer without rotation headers first gets a full set, so that the token is the only
      // thing wrong. The token put in next belongs to no grant and differs from the one in the
      // body.
      if (!h.Has(kHeaderRotated))
        setRotation(h, "", wholeSeconds(WallClock::now() + 10min), opts_.StepUpIdle);
      h.Set(kHeaderRotated, NewSecretToken());
    } else if (mode == "no_rotation") {
      h.Del(kHeaderRotated);
      h.Del(kHeaderAbsExp);
      h.Del(kHeaderIdle);
    } else if (mode == "incomplete_rotation") {
      // Leaves the token and its absolute end in place, a set with one part missing.
      h.Del(kHeaderIdle);
    } else if (mode == "oversize") {
      // Padding inside the object, so that a reader that cuts the body at
      // a limit is left with JSON that does not end.
      auto doc = ParseJSON(bytes);
      if (doc.ok() && doc->is_object()) {
        (*doc)["padding"] = std::string(kOversizeAnswer, 'x');
        bytes = doc->dump();
      }
    }
    resp.SetBody(std::move(bytes));
  }
  JSON ev = JSON::object();
  ev["event"] = "api";
  ev["method"] = req.method;
  ev["path"] = original_path;
  ev["status"] = resp.status_code;
  if (resp.status_code != 200 && resp.body) {
    // Looks at the text through Remaining instead of reading the body as above, so the refusal
    // still reaches the client. Bodies of another type are logged without a reason.
    auto* sb = dynamic_cast<http::StringBody*>(resp.body.get());
    if (sb != nullptr) {
      auto doc = ParseJSON(sb->Remaining());
      if (doc.ok() && doc->is_object() && doc->contains("reason") && (*doc)["reason"].is_string()) {
        ev["reason"] = (*doc)["reason"];
      }
    }
  }
  emit(ev);
}

// The checks shared by the endpoint handlers. A returned Reply is the refusal to send as it is;
// nullopt means the handler may go on. The caller must not hold mu_, which the rate limit check
// takes.
std::optional<Reply> Account::apiPreamble(http::Request& req, const Exchange& ex, const char* method,
                                          const char* stream_class, bool rate_limited) {
  if (req.method != method) {
    Reply r = reasonReply(405, "method_not_allowed");
    r.response.header.Set("Allow", method);
    return r;
  }
  // The text must match exactly and come once: "application/json; charset=utf-8" is refused, and
  // so is a GET without the header.
  if (req.header.Get("Content-Type") != "application/json" || req.header.Values("Content-Type").size() != 1) {
    return reasonReply(415, "unsupported_content_type");
  }
  if (ex.stream_class != stream_class) {
    // Wrapped in a std::string so that the texts are compared, not the two pointers.
    return reasonReply(403, std::string(stream_class) == kSession ? "session_stream_required"
                                                                  : "credential_grade_stream_required");
  }
  if (std::string(stream_class) == kCredentialGrade && req.host != server_name_) {
    return reasonReply(400, "wrong_host");
  }
  if (!req.transfer_encoding.empty()) return reasonReply(400, "unexpected_transfer_encoding");
  if (rate_limited) {
    std::lock_guard lock(mu_);
    // Tested last, so a malformed request gets its own error even while the limit is on.
    if (rate_limited_) {
      Reply r = reasonReply(429, "rate_limited");
      // A retry_after of 0 leaves the header out, which lets a client be tested without that hint.
      if (retry_after_ > 0) r.response.header.Set("Retry-After", std::to_string(retry_after_));
      return r;
    }
  }
  return std::nullopt;
}

namespace {

// The request body, read under a cap; nullopt when it is too large.
std::optional<std::string> readBody(http::Request& req) {
  auto body = http::ReadBody(req.body, kMaxRequestBody);
  if (!body.ok()) return std::nullopt;
  return *body;
}

// A bodiless request as the client sends it: no body at all (GET) or an
// explicit length of 0 (POST).
bool emptyBodyAsSent(const http::Request& req, bool explicit_zero) {
  if (req.content_length != 0) return false;
  const auto lengths = req.header.Values("Content-Length");
  // With explicit_zero exactly one "Content-Length: 0" passes; without it the header must be
  // absent. A POST that leaves the length out is therefore refused although it has no body either.
  return explicit_zero ? lengths.size() == 1 && lengths[0] == "0" : lengths.empty();
}

}  // namespace

Reply Account::totpStatus(http::Request& req, const Exchange& ex) {
  if (auto r = apiPreamble(req, ex, "GET", kSession, false)) return *r;
  if (!emptyBodyAsSent(req, false)) return reasonReply(400, "unexpected_body");
  JSON body = JSON::object();
  std::lock_guard lock(mu_);
  // The page learns of a temporary password from this first call after connecting.
  if (temporary_password_) return reasonReply(403, "force_password_change_required");
  body["totp_enabled"] = !totp_key_.empty();
  body["totp_required"] = true;
  return jsonReply(body);
}

// Trades a TOTP code for a step-up token tied to the bnonce in the request header. Later uses must
// show the same bnonce. Earlier tokens stay valid, as each has its own entry in tokens_.
Reply Account::stepUp(http::Request& req, const Exchange& ex) {
  if (auto r = apiPreamble(req, ex, "POST", kSession, true)) return *r;
  auto body = readBody(req);
  if (!body) return reasonReply(413, "request_too_large");
  const std::string bnonce = req.header.Get(kHeaderBNonce);
  if (!validBNonce(bnonce)) return reasonReply(400, "invalid_bnonce");
  // A client that still sends a token here has mixed up this call with refresh.
  if (req.header.Has(kHeaderStepUp)) return reasonReply(400, "unexpected_step_up_token");
  auto fields = strictTextObject(*body, {"totp_code"});
  if (!fields) return reasonReply(400, "invalid_request");
  const WallTime now = WallClock::now();
  std::lock_guard lock(mu_);
  if (temporary_password_) return reasonReply(403, "force_password_change_required");
  // Comes before the code check, which needs a key; the reason sends the client to enrolment
  // instead of asking for another code.
  if (totp_key_.empty()) return reasonReply(403, "totp_enrollment_required");
  if (!TOTPValid(totp_key_, (*fields)["totp_code"], now)) return reasonReply(401, "invalid_code");
  const std::string token = NewSecretToken();
  // The idle time starts at issue, so a token that is never used ends after StepUpIdle if that is
  // shorter than StepUpValidity.
  StepUpGrant grant{bnonce, wholeSeconds(now + opts_.StepUpValidity), now};
  tokens_[token] = grant;
  JSON out = JSON::object();
  out["token"] = token;
  out["expires_at"] = FormatRFC3339(grant.abs_exp);
  Reply r = jsonReply(out);
  // The token and its end stand in both the body and the headers; the answer modes in after make
  // the two disagree on purpose.
  setRotation(r.response.header, token, grant.abs_exp, opts_.StepUpIdle);
  return r;
}

Reply Account::refresh(http::Request& req, const Exchange& ex) {
  if (auto r = apiPreamble(req, ex, "POST", kSession, true)) return *r;
  if (!emptyBodyAsSent(req, true)) return reasonReply(400, "unexpected_body");
  const std::string token = req.header.Get(kHeaderStepUp);
  const std::string bnonce = req.header.Get(kHeaderBNonce);
  if (!validBNonce(bnonce)) return reasonReply(400, "invalid_bnonce");
  const WallTime now = WallClock::now();
  std::lock_guard lock(mu_);
  // Refused before the token is looked at, so the grant is neither used nor replaced and remains
  // usable elsewhere.
  if (refuse_refresh_) return reasonReply(403, "refresh_refused");
  if (!tokenValidLocked(token, bnonce, now)) return stepUpRequired();
  // Swaps the token for a new one with a full validity period and the same bnonce. It all happens
  // under one lock, so of two refreshes racing with the same token only the first succeeds; the
  // second finds it gone and gets step_up_required.
  StepUpGrant grant = tokens_[token];
  tokens_.erase(token);
  const std::string fresh = NewSecretToken();
  grant.abs_exp = wholeSeconds(now + opts_.StepUpValidity);
  grant.last_used = now;
  tokens_[fresh] = grant;
  JSON out = JSON::object();
  out["token"] = fresh;
  out["expires_at"] = FormatRFC3339(grant.abs_exp);
  out["idle_ttl_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(opts_.StepUpIdle).count();
  Reply r = jsonReply(out);
  setRotation(r.response.header, fresh, grant.abs_exp, opts_.StepUpIdle);
  return r;
}

// Trades a step-up token for a ticket that opens one session over one broker connection. The token
// comes in the body here, while its bnonce stays in the header.
Reply Account::sessionTicket(http::Request& req, const Exchange& ex) {
  if (auto r = apiPreamble(req, ex, "POST", kSession, true)) return *r;
  auto body = readBody(req);
  if (!body) return reasonReply(413, "request_too_large");
  const std::string bnonce = req.header.Get(kHeaderBNonce);
  if (!validBNonce(bnonce)) return reasonReply(400, "invalid_bnonce");
  auto fields = strictTextObject(*body, {"session_id", "step_up_token"});
  if (!fields) return reasonReply(400, "invalid_request");
  const std::string session_id = (*fields)["session_id"];
  if (!validSessionID(session_id)) return reasonReply(400, "invalid_session_id");
  // The ticket is bound to the connection id, so a request that did not come through the broker
  // has nothing to bind to.
  if (ex.wss_conn_id.empty()) return reasonReply(400, "no_broker_connection");
  const WallTime now = WallClock::now();
  std::lock_guard lock(mu_);
  if (temporary_password_) return reasonReply(403, "force_password_change_required");
  // A successful check also counts as use of the token and restarts its idle time.
  if (!tokenValidLocked((*fields)["step_up_token"], bnonce, now)) return stepUpRequired();
  const std::string ticket = NewSecretToken();
  TicketGrant grant{session_id, ex.wss_conn_id, wholeSeconds(now + opts_.TicketValidity)};
  tickets_[ticket] = grant;
  JSON out = JSON::object();
  out["ticket"] = ticket;
  out["expires_at"] = FormatRFC3339(grant.expires_at);
  return jsonReply(out);
}

// First half of enrolment: makes a key and shows it as text, URI and QR code. The key stays
// pending until totpVerify sees a code made from it, so an abandoned setup does not lock the user
// out.
Reply Account::totpSetup(http::Request& req, const Exchange& ex) {
  if (auto r = apiPreamble(req, ex, "POST", kCredentialGrade, false)) return *r;
  if (!emptyBodyAsSent(req, true)) return reasonReply(400, "unexpected_body");
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (temporary_password_) return reasonReply(403, "force_password_change_required");
    if (!totp_key_.empty()) return reasonReply(409, "totp_already_enabled");
    // A repeated setup replaces the pending key, so only the QR code shown last can be confirmed.
    pending_key_ = RandomBytes(20);
    // Copied out so that the encoding and the QR drawing below run without the lock.
    key = pending_key_;
  }
  const std::string secret = Base32Encode(key);
  const std::string label = net::PathEscape(std::string(kIssuer) + ":" + opts_.UserName);
  const std::string uri =
      fmt::format("otpauth://totp/{}?secret={}&issuer={}&algorithm=SHA1&digits=6&period=30", label, secret,
                  net::PathEscape(kIssuer));
  auto png = QRCodePNG(uri);
  if (!png.ok()) return reasonReply(500, "qr_code_failed");
  JSON out = JSON::object();
  out["secret"] = secret;
  out["uri"] = uri;
  out["qr_png_base64"] = Base64StdEncode(*png);
  return jsonReply(out);
}

Reply Account::totpVerify(http::Request& req, const Exchange& ex) {
  if (auto r = apiPreamble(req, ex, "POST", kCredentialGrade, false)) return *r;
  auto body = readBody(req);
  if (!body) return reasonReply(413, "request_too_large");
  auto fields = strictTextObject(*body, {"code"});
  if (!fields) return reasonReply(400, "invalid_request");
  JSON codes = JSON::array();
  {
    std::lock_guard lock(mu_);
    if (temporary_password_) return reasonReply(403, "force_password_change_required");
    // Checked again after totpSetup, because another request may have finished the enrolment in
    // between.
    if (!totp_key_.empty()) return reasonReply(409, "totp_already_enabled");
    if (pending_key_.empty()) return reasonReply(409, "totp_setup_not_started");
    if (!TOTPValid(pending_key_, (*fields)["code"], WallClock::now()))
      return reasonReply(400, "invalid_code");
    // The confirmed key takes effect and the pending one is cleared together, so a second verify
    // gets totp_already_enabled.
    totp_key_ = pending_key_;
    pending_key_.clear();
    recovery_hashes_.clear();
    for (int i = 0; i < kRecoveryCodes; ++i) {
      std::string code = recoveryCode();
      // Only the hashes are kept. The plain codes exist in this one answer and cannot be shown
      // again.
      recovery_hashes_.insert(sha256Hex(code));
      codes.push_back(code);
    }
  }
  // Called after mu_ is released, since Record takes the same mutex and a save started from here
  // would need it.
  if (state_) state_->Changed();
  JSON out = JSON::object();
  out["ok"] = true;
  out["recovery_codes"] = codes;
  return jsonReply(out);
}

// Changes the password in three steps: copy the hash under the lock, check and hash without it,
// then store under the lock if nothing has changed. This is also the way out of the temporary
// password state, so that flag is not a reason to refuse here.
Reply Account::password(http::Request& req, const Exchange& ex) {
  if (auto r = apiPreamble(req, ex, "PUT", kCredentialGrade, false)) return *r;
  auto body = readBody(req);
  if (!body) return reasonReply(413, "request_too_large");
  auto fields = strictTextObject(*body, {"current_password", "new_password"});
  if (!fields) return reasonReply(400, "invalid_request");
  const std::string& current = (*fields)["current_password"];
  const std::string& fresh = (*fields)["new_password"];
  std::string hash;
  {
    std::lock_guard lock(mu_);
    hash = password_hash_;
  }
  // The hash checks run outside the lock: they take a while on purpose.
  if (!CheckPassword(hash, current)) return reasonReply(401, "invalid_current_password");
  // Counts bytes, not characters. It comes after the check of the current password, so the rules
  // for a new one are told only to someone who knows the old one.
  if (fresh.size() < kMinPasswordLength) return reasonReply(400, "password_too_short");
  if (SecretEqual(fresh, current)) return reasonReply(400, "password_unchanged");
  std::string new_hash = HashPassword(fresh);
  {
    std::lock_guard lock(mu_);
    // Another change may have gone through during the slow hashing. If two requests start from the
    // same hash, the first to get here wins and the other gets 409 instead of overwriting it.
    if (password_hash_ != hash) return reasonReply(409, "password_changed_meanwhile");
    password_hash_ = std::move(new_hash);
    temporary_password_ = false;
  }
  if (state_) state_->Changed();
  JSON out = JSON::object();
  out["ok"] = true;
  return jsonReply(out);
}

// Runs one control command. An event comes back for a known name, "ok" or "error"; nullopt means
// the name is not one of the account's commands. Arguments are checked before the lock is taken,
// so a rejected command changes nothing.
std::optional<JSON> Account::Command(const std::string& name, const JSON& cmd) {
  auto answer = [&](std::string event) {
    JSON ev = JSON::object();
    ev["event"] = std::move(event);
    ev["cmd"] = name;
    // The caller's id is echoed so that it can match answers to commands.
    if (cmd.contains("id")) ev["id"] = cmd["id"];
    return ev;
  };
  auto failure = [&](const std::string& text) {
    JSON ev = answer("error");
    ev["error"] = text;
    return ev;
  };
  auto text = [&](const char* key) {
    return cmd.contains(key) && cmd[key].is_string() ? cmd[key].get<std::string>() : std::string();
  };
  if (name == "rate_limit") {
    // Without "on" the command switches the limit on. A value that is not a boolean counts as off.
    bool on = !cmd.contains("on") || (cmd["on"].is_boolean() && cmd["on"].get<bool>());
    int64_t retry = 30;
    if (cmd.contains("retry_after")) {
      if (!cmd["retry_after"].is_number_integer() || cmd["retry_after"].get<int64_t>() < 0) {
        return failure("retry_after must be a whole number of seconds, 0 for none");
      }
      retry = cmd["retry_after"].get<int64_t>();
    }
    std::lock_guard lock(mu_);
    rate_limited_ = on;
    retry_after_ = retry;
    return answer("ok");
  }
  if (name == "refresh") {
    const std::string mode = text("mode");
    if (mode != "normal" && mode != "refuse") return failure("mode must be normal or refuse");
    std::lock_guard lock(mu_);
    refuse_refresh_ = mode == "refuse";
    return answer("ok");
  }
  if (name == "expire_tokens") {
    JSON ev = answer("ok");
    std::lock_guard lock(mu_);
    // Counted before the maps are cleared, so the event tells how many were dropped. Entries that
    // had run out but were not shown again are included.
    ev["tokens"] = tokens_.size();
    ev["tickets"] = tickets_.size();
    tokens_.clear();
    tickets_.clear();
    return ev;
  }
  if (name == "rotate_next") {
    std::lock_guard lock(mu_);
    rotate_next_ = true;
    return answer("ok");
  }
  if (name == "fail_path") {
    const std::string path = text("path");
    if (!HasPrefix(path, "/")) return failure("path must start with /");
    if (!cmd.contains("status") || !cmd["status"].is_number_integer()) {
      return failure("status must be an HTTP status code (0 to stop)");
    }
    // The path is matched exactly by gate, query aside. Status 0 removes the entry; without a
    // reason the failure is served as an HTML page.
    const int status = cmd["status"].get<int>();
    if (status != 0 && (status < 400 || status > 599))
      return failure("status must be 400 to 599, or 0 to stop");
    std::lock_guard lock(mu_);
    if (status == 0) {
      failures_.erase(path);
    } else {
      failures_[path] = PathFailure{status, text("reason")};
    }
    return answer("ok");
  }
  if (name == "answer") {
    const std::string path = text("path");
    const std::string mode = text("mode");
    static const std::set<std::string> modes = {"normal",      "extra_key",           "rotation_mismatch",
                                                "no_rotation", "incomplete_rotation", "oversize"};
    if (!HasPrefix(path, "/api/me/")) return failure("path must be an /api/me/ endpoint");
    if (modes.count(mode) == 0) {
      return failure(
          "mode must be normal, extra_key, rotation_mismatch, no_rotation, incomplete_rotation or oversize");
    }
    std::lock_guard lock(mu_);
    // Normal is stored as no entry at all, which after reads as an empty mode.
    if (mode == "normal") {
      answer_modes_.erase(path);
    } else {
      answer_modes_[path] = mode;
    }
    return answer("ok");
  }
  return std::nullopt;
}

}  // namespace brm::devstack
