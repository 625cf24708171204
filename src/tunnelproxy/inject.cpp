/*
 * Puts step-up proof on outgoing requests and reads back what the answer says about it. A regular
 * request carries the token and its bnonce as headers, while a WebSocket or file request carries a
 * ticket in its URL. The snapshot taken for sending is handed back with its generation and
 * revision when a rotation is stored or a refused token is cleared, so both act on the token that
 * was really used. A 401 body is consumed by the inspection, so its bytes have to be put back
 * before the answer is passed on.
 */
#include "tunnelproxy/inject.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "tunnelproxy/proxy.h"

namespace brm::tunnelproxy {

namespace http = net::http;

namespace {

// Forwards each call unchanged to the store. Shared ownership keeps the store alive as long as any
// holder of the provider.
class storeProvider : public StepUpProvider {
 public:
  explicit storeProvider(std::shared_ptr<brokerstepup::Store> s) : s_(std::move(s)) {}
  brokerstepup::StepUpToken Get() override { return s_->Get(); }
  brokerstepup::StepUpSnapshot Snapshot() override { return s_->Snapshot(); }
  bool RotateIfCurrent(const std::string& old_token, std::string new_token, WallTime expires_at,
                       uint64_t generation, uint64_t revision) override {
    return s_->RotateIfCurrent(old_token, std::move(new_token), expires_at, generation, revision);
  }
  bool ClearIfCurrent(const std::string& token, uint64_t generation, uint64_t revision) override {
    return s_->ClearIfCurrent(token, generation, revision);
  }

 private:
  std::shared_ptr<brokerstepup::Store> s_;
};

// Returns a view into the caller's text, so it must not outlive it. The cast is needed because
// std::isspace is undefined for negative char values.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Whether the query names a "t" parameter at all; a query without one is
// left byte for byte.
void dropTicketQuery(net::URL& url) {
  if (url.raw_query.empty()) return;
  net::ParsedQuery q = net::ParseQuery(url.raw_query);
  if (!q.values.Has("t")) return;
  q.values.Del("t");
  url.raw_query = q.values.Encode();
}

std::string wssConnIDOf(WSSConnIDProvider* wss) { return wss == nullptr ? std::string() : wss->WSSConnID(); }

// The reason member of a small JSON object, its name in any letter case.
std::optional<std::string> decodeReason(std::string_view text) {
  // Returns nullopt for text that is not an object or whose reason is neither a string nor null.
  // An object without a usable reason gives an empty string: {"Reason":null} yields "",
  // {"reason":5} yields nullopt. If several spellings match, the last one in iteration order wins.
  Result<JSON> j = ParseJSON(text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  std::optional<std::string> reason;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!EqualFold(it.key(), "reason")) continue;
    if (it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    reason = it->get<std::string>();
  }
  return reason.has_value() ? reason : std::optional<std::string>(std::string());
}

// Tries the cached ticket first and asks for a new one only on a miss. False means that no ticket
// could be had and the request was left unchanged.
bool ensureAndInject(const Context& ctx, http::Request& req, const std::string& sessionID,
                     TicketProvider* tickets, WSSConnIDProvider* wss, Duration timeout, bool ws) {
  if (tickets == nullptr || wss == nullptr || sessionID.empty()) return false;
  std::string connID = wss->WSSConnID();
  if (connID.empty()) return false;
  Ticket t = tickets->Get(sessionID, connID);
  if (!t.ok) {
    // The timeout covers only the fetch, since a cached ticket needs no waiting. Cancelling
    // straight after the call releases the derived context on success and failure alike.
    auto [tctx, cancel] = WithTimeout(ctx, timeout);
    t = tickets->EnsureFresh(tctx, sessionID, connID);
    cancel();
    if (!t.ok) return false;
  }
  if (ws)
    injectTicketWS(req, sessionID, t.ticket);
  else
    injectTicketFile(req, t.ticket);
  return true;
}

}  // namespace

StepUpProviderPtr StepUpStoreProvider(std::shared_ptr<brokerstepup::Store> store) {
  // A missing store becomes a null provider, which the null checks in this code treat as absent. A
  // wrapper around a null store would pass those checks and then dereference it.
  if (!store) return nullptr;
  return std::make_shared<storeProvider>(std::move(store));
}

stepUpRotationSnapshot captureStepUpRotationSnapshot(StepUpProvider* provider) {
  if (provider == nullptr) return {};
  brokerstepup::StepUpSnapshot s = provider->Snapshot();
  // A token without its bnonce counts as no token at all, so a snapshot with ok set has both
  // halves.
  if (!s.ok || s.Token.empty() || s.BNonce.empty()) return {};
  return {s.Token, s.BNonce, s.Generation, s.Revision, true};
}

bool applyStepUpSnapshotInjection(http::Request& req, const stepUpRotationSnapshot& snap) {
  // Both headers are set or neither is. False tells the caller that the request goes out without
  // proof.
  if (!snap.ok || snap.token.empty() || snap.bnonce.empty()) return false;
  req.header.Set(kHeaderStepUp, snap.token);
  req.header.Set(kHeaderStepUpBNonce, snap.bnonce);
  return true;
}

// Uses only what the providers hold now: there is no context to wait under, and a missing ticket
// is not fetched. Without usable proof the request stays as it was, and the installation's answer
// decides what follows.
void applyAuthInjection(http::Request& req, requestKind kind, const std::string& sessionID,
                        StepUpProvider* stepUp, TicketProvider* tickets, WSSConnIDProvider* wss) {
  if (kind == requestKind::regular) {
    if (stepUp == nullptr) return;
    brokerstepup::StepUpToken t = stepUp->Get();
    if (!t.ok) return;
    req.header.Set(kHeaderStepUp, t.Token);
    req.header.Set(kHeaderStepUpBNonce, t.BNonce);
    return;
  }
  if (tickets == nullptr || wss == nullptr || sessionID.empty()) return;
  std::string connID = wssConnIDOf(wss);
  if (connID.empty()) return;
  Ticket t = tickets->Get(sessionID, connID);
  if (!t.ok) return;
  if (kind == requestKind::ws)
    injectTicketWS(req, sessionID, t.ticket);
  else
    injectTicketFile(req, t.ticket);
}

// Compares token and bnonce rather than generation and revision. A version change that leaves both
// values the same is therefore not reported as fresh.
bool hasFreshStepUpToken(StepUpProvider* provider, const stepUpRotationSnapshot& snap) {
  if (provider == nullptr || !snap.ok) return false;
  brokerstepup::StepUpSnapshot s = provider->Snapshot();
  if (!s.ok || s.Token.empty() || s.BNonce.empty()) return false;
  return s.Token != snap.token || s.BNonce != snap.bnonce;
}

stepUpRotation parseStepUpRotationHeaders(const http::Header& h) {
  std::string token = h.Get(kHeaderStepUpRotated);
  std::string absExp = h.Get(kHeaderStepUpAbsExp);
  std::string idle = h.Get(kHeaderStepUpIdleSeconds);
  // The three headers count only together. A rotated token without its expiry or idle time is
  // ignored as a whole.
  if (token.empty() || absExp.empty() || idle.empty()) return {};
  Result<int64_t> exp = ParseInt64(absExp);
  Result<int64_t> idleSecs = ParseInt64(idle);
  // The parse results are tested before they are dereferenced, so the order within this condition
  // matters. Zero and negative times are refused.
  if (!exp.ok() || *exp <= 0 || !idleSecs.ok() || *idleSecs <= 0) return {};
  // Seconds beyond what the clocks can hold would overflow into the past.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  // The limit is 9223372036: that many seconds still fit a signed 64-bit count of nanoseconds,
  // while 9223372037 do not.
  if (*exp > kMaxSeconds || *idleSecs > kMaxSeconds) return {};
  stepUpRotation r;
  r.token = std::move(token);
  // The expiry is a point in time counted from the clock's epoch, whereas the idle value is a
  // length of time.
  r.expiresAt = WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(*exp)));
  r.idleTTL = std::chrono::seconds(*idleSecs);
  r.ok = true;
  return r;
}

void stripStepUpRotationHeaders(http::Header& h) {
  h.Del(kHeaderStepUpRotated);
  h.Del(kHeaderStepUpAbsExp);
  h.Del(kHeaderStepUpIdleSeconds);
}

// Parsing copies the values out, so it must come before the headers are removed. Removal happens
// for invalid or unwanted rotations too.
bool harvestAndStripStepUpRotationHeaders(http::Response* resp, const stepUpRotationSnapshot& snap,
                                          ActivityTracker* tracker, StepUpProvider* provider) {
  if (resp == nullptr) return false;
  stepUpRotation r = parseStepUpRotationHeaders(resp->header);
  if (r.ok && snap.ok && provider != nullptr) {
    // The tracker is touched only after the provider accepted the token. An idle time that came
    // with a rejected rotation must not be applied to whatever token is current by then.
    if (provider->RotateIfCurrent(snap.token, r.token, r.expiresAt, snap.generation, snap.revision) &&
        tracker != nullptr) {
      tracker->MarkRefreshed();
      tracker->UpdateIdleTTL(r.idleTTL);
    }
  }
  stripStepUpRotationHeaders(resp->header);
  return r.ok;
}

bool isJSONContentType(std::string_view value) {
  // A prefix match lets parameters through, as in "application/json; charset=utf-8".
  return HasPrefix(ToLower(trimSpace(value)), "application/json");
}

inspect401Result inspect401(http::Response& resp, requestKind kind) {
  inspect401Result out;
  // Any other answer returns with its body unread and bytes unset, so it can still be streamed.
  if (resp.status_code != 401 || !isJSONContentType(resp.header.Get("Content-Type"))) return out;
  std::string bytes;
  if (resp.body) {
    http::BoundedBody b = http::ReadBodyBounded(resp.body, static_cast<size_t>(kMax401Body));
    if (!b.err.ok()) return out;
    // Only part of the body is in hand here, so it is not offered for putting back. The caller has
    // to answer in its place.
    if (b.truncated) {
      out.tooLarge = true;
      return out;
    }
    bytes = std::move(b.bytes);
  }
  // A body of 4096 bytes is decoded and one of 4097 is not. The longer one is still returned in
  // full, with the verdict left at none.
  if (bytes.size() <= k401DecodePrefix) {
    std::optional<std::string> reason = decodeReason(bytes);
    // The installation gives the same reason for a refused token and a refused ticket, so the
    // request kind tells which one it was. The value must match exactly, unlike the member name.
    if (reason.has_value() && *reason == "step_up_required")
      out.verdict = kind == requestKind::regular ? verdict401::stepUpRequired : verdict401::ticketRequired;
  }
  // Set even when the body was empty, which distinguishes an empty body from an unread one.
  out.bytes = std::move(bytes);
  return out;
}

void rewrapBody(http::Response& resp, std::string bytes) {
  if (resp.body) resp.body->Close();
  // The length has to be taken before the bytes are moved into the new body. Transfer encodings
  // are dropped because the body now has a fixed length.
  resp.content_length = static_cast<int64_t>(bytes.size());
  resp.transfer_encoding.clear();
  resp.body = std::make_shared<http::StringBody>(std::move(bytes));
}

void injectTicketWS(http::Request& req, const std::string& sessionID, const std::string& ticket) {
  // Base64url keeps the ticket within one path segment, as its alphabet has no slash. Session "s1"
  // with ticket "abc" gives "/ws/s1/t/YWJj". The raw path is cleared because it would still
  // describe the old path.
  req.url.path = "/ws/" + sessionID + "/t/" + Base64URLEncode(ticket);
  req.url.raw_path.clear();
  dropTicketQuery(req.url);
}

void injectTicketFile(http::Request& req, const std::string& ticket) {
  net::ParsedQuery q = net::ParseQuery(req.url.raw_query);
  // The query is parsed and encoded again, so its other parameters may change in order or
  // escaping.
  q.values.Set("t", ticket);
  req.url.raw_query = q.values.Encode();
}

bool ensureAndInjectWSTicket(const Context& ctx, http::Request& req, const std::string& sessionID,
                             TicketProvider* tickets, WSSConnIDProvider* wss, Duration timeout) {
  return ensureAndInject(ctx, req, sessionID, tickets, wss, timeout, true);
}

bool ensureAndInjectFileTicket(const Context& ctx, http::Request& req, const std::string& sessionID,
                               TicketProvider* tickets, WSSConnIDProvider* wss, Duration timeout) {
  return ensureAndInject(ctx, req, sessionID, tickets, wss, timeout, false);
}

void emitTicketRequired(EventEmitter* emitter, requestKind kind, const std::string& sessionID,
                        const std::string& requestURI) {
  if (emitter == nullptr) return;
  JSON arg = JSON::object();
  arg["kind"] = std::string(kindString(kind));
  arg["session_id"] = sessionID;
  arg["request_url"] = requestURI;
  // The object is wrapped in an array because the emitter takes positional arguments, and this
  // event has one.
  emitter->Emit("tunnel:ticket_required", JSON::array({arg}));
}

// True also covers answers that are no 401 and refusals that were reported: in both cases the
// caller still has an answer to pass on.
bool handle401ForOneShot(net::Conn& browser, http::Response& resp, EventEmitter* emitter,
                         StepUpProvider* stepUp, TicketProvider* tickets, const stepUpRotationSnapshot& snap,
                         requestKind kind, const std::string& sessionID, const std::string& requestURI) {
  inspect401Result r = inspect401(resp, kind);
  if (r.tooLarge) {
    if (emitter != nullptr)
      emitter->Emit("tunnel:proxy_response_error", JSON::array({"401 body exceeded safety cap"}));
    respondHTTP(browser, 502, "upstream response too large");
    return false;
  }
  // The inspection has drained the body, so without this step the browser would get none.
  if (r.bytes.has_value()) rewrapBody(resp, std::move(*r.bytes));
  if (r.verdict == verdict401::stepUpRequired) {
    // Clearing by snapshot spares a token that replaced the refused one while this request was
    // under way.
    if (stepUp != nullptr && snap.ok) stepUp->ClearIfCurrent(snap.token, snap.generation, snap.revision);
    if (emitter != nullptr) emitter->Emit("tunnel:step_up_required", JSON::array({""}));
  } else if (r.verdict == verdict401::ticketRequired) {
    // Drops the refused ticket so that the next request for this session does not pick it up from
    // the cache again.
    if (tickets != nullptr && !sessionID.empty()) tickets->Clear(sessionID);
    emitTicketRequired(emitter, kind, sessionID, requestURI);
  }
  return true;
}

}  // namespace brm::tunnelproxy
