/*
 * Obtains step-up tokens and session tickets from the broker and stores them only if nothing
 * relevant changed during the call. The request functions share one pattern: note the connection
 * and the store generations, call the broker without holding a lock here, then compare again
 * before storing or returning. A step-up token and the nonce sent when it was minted are kept
 * together, and both are needed to obtain a ticket. When the broker refuses a token, it is cleared
 * if still current, and that clearing triggers the event asking the user for a new step-up.
 */
#include "connectcore/stepup.h"

#include "brokerauth/error.h"
#include "brokerstepup/bnonce.h"

namespace brm::connectcore {

namespace {

class brokerAuthAdapter : public BrokerAuthClient {
 public:
  explicit brokerAuthAdapter(brokerauth::Client c) : c_(std::move(c)) {}
  Result<brokerauth::RefreshResult> Refresh(const Context& ctx, const std::string& token,
                                            const std::string& bnonce) override {
    return c_.Refresh(ctx, token, bnonce);
  }
  Result<brokerauth::TOTPStatus> Status(const Context& ctx) override { return c_.Status(ctx); }
  Result<brokerauth::BrokerStepUpResult> StepUp(const Context& ctx, const std::string& code,
                                                const std::string& bnonce) override {
    return c_.StepUp(ctx, code, bnonce);
  }
  Result<brokerauth::SessionTicketResult> SessionTicket(const Context& ctx, const std::string& sessionID,
                                                        const std::string& token,
                                                        const std::string& bnonce) override {
    return c_.SessionTicket(ctx, sessionID, token, bnonce);
  }

 private:
  brokerauth::Client c_;
};

// Without an active session the ID is empty, which the callers treat as no match.
std::string wssConnID(const Snapshot& s) { return s.ActiveSession ? s.ActiveSession->WSSConnID() : ""; }

void emitStepUpRequired(const requestEnv& env, uint64_t generation) {
  if (env.emit) env.emit(generation, "tunnel:step_up_required", JSON::array({""}));
}

}  // namespace

BrokerAuthClientPtr NewBrokerAuthClient(std::shared_ptr<tunnelsession::LeaseProvider> leases,
                                        std::string e2eServerName, std::optional<net::TLSConfig> e2eTLS) {
  return std::make_shared<brokerAuthAdapter>(
      brokerauth::Client(std::move(leases), std::move(e2eServerName), std::move(e2eTLS)));
}

// Built locally in the shape of a broker answer, so code that inspects the status or calls
// backendReasonIs handles it like a real 401.
Error noStepUpTokenError() {
  brokerauth::BackendError be;
  be.Status = 401;
  be.Reason = kReasonNoStepUpToken;
  return Error::Typed(std::move(be), std::string("brokerauth: HTTP 401 ") + kReasonNoStepUpToken);
}

// False for an error that did not come as a broker answer, whatever its text says.
bool backendReasonIs(const Error& err, std::string_view reason) {
  const auto* be = err.As<brokerauth::BackendError>();
  return be != nullptr && be->Reason == reason;
}

Result<brokerauth::TOTPStatus> requestTOTPStatus(const requestEnv& env, const Snapshot& snap) {
  if (!snap.BrokerAuthClient || !snap.SessionCtx) return ErrNoActiveTunnel;
  auto status = snap.BrokerAuthClient->Status(*snap.SessionCtx);
  // Checked before the status is looked at: after a reconnect, even an error from the old
  // connection is replaced by the session-changed error.
  if (!env.snapshot().sameConnection(snap)) return ErrSessionChangedDuringRequest;
  return status;
}

Result<brokerauth::BrokerStepUpResultPublic> mintStepUp(const requestEnv& env, const Snapshot& snap,
                                                        const std::string& code) {
  if (!snap.BrokerAuthClient || !snap.SessionCtx) return ErrNoActiveTunnel;
  auto nonce = brokerstepup::GenerateBNonce();
  if (!nonce.ok()) return nonce.err();
  // Read before the broker call and passed to Set, which ties the new token to the store as it was
  // when the request began.
  const uint64_t storeGeneration = env.stepUp->Generation();
  auto res = snap.BrokerAuthClient->StepUp(*snap.SessionCtx, code, *nonce);
  if (!env.snapshot().sameConnection(snap)) return ErrSessionChangedDuringRequest;
  if (!res.ok()) return res.err();
  // The nonce is stored with the token because later refresh and ticket calls send the two
  // together.
  env.stepUp->Set(res->Token, res->ExpiresAt, *nonce, storeGeneration);
  // The tracker is touched only when the broker gives a positive idle lifetime; otherwise its
  // timing stays as it was.
  if (snap.ActivityTracker && res->IdleTTL > Duration::zero()) {
    snap.ActivityTracker->MarkRefreshed();
    snap.ActivityTracker->UpdateIdleTTL(res->IdleTTL);
  }
  return res->Public();
}

Result<brokerauth::SessionTicketResultPublic> mintSessionTicket(const requestEnv& env, const Snapshot& snap,
                                                                const std::string& sessionID) {
  if (!snap.BrokerAuthClient || !snap.SessionCtx) return ErrNoActiveTunnel;
  brokerstepup::StepUpSnapshot tok = env.stepUp->Snapshot();
  // Without a token the broker is not asked at all; the user is prompted and the caller gets the
  // local 401.
  if (!tok.ok) {
    emitStepUpRequired(env, snap.Generation);
    return noStepUpTokenError();
  }
  const std::string connID = wssConnID(snap);
  const uint64_t ticketGeneration = env.tickets->Generation();
  auto res = snap.BrokerAuthClient->SessionTicket(*snap.SessionCtx, sessionID, tok.Token, tok.BNonce);
  // One snapshot serves both the connection check and the ID comparison below, so the two cannot
  // disagree.
  Snapshot now = env.snapshot();
  const bool same = now.sameConnection(snap);
  if (same && !res.ok()) {
    // Clearing comes first and decides about the event: if the refused token was replaced during
    // the call, the error is still returned but nobody is prompted.
    if (backendReasonIs(res.err(), kReasonStepUpRequired) &&
        env.stepUp->ClearIfCurrent(tok.Token, tok.Generation, tok.Revision)) {
      emitStepUpRequired(env, snap.Generation);
    }
    return res.err();
  }
  // The ticket is bound to a connection ID, which must be present and unchanged. The step-up store
  // is compared by generation alone, so a new revision within the same generation does not void
  // the ticket. The final conditional store covers a reset between the comparison and the write;
  // if any part fails, the new ticket is dropped.
  if (same && res.ok() && !connID.empty() && connID == wssConnID(now) &&
      env.stepUp->Generation() == tok.Generation && env.tickets->Generation() == ticketGeneration &&
      env.tickets->SetIfGeneration(sessionID, res->Ticket, res->ExpiresAt, ticketGeneration, connID)) {
    return res->Public();
  }
  return ErrSessionChangedDuringRequest;
}

Ticket ticketProviderAuto::Get(const std::string& sessionID, const std::string& connID) {
  if (!tickets_) return {};
  auto t = tickets_->Get(sessionID, connID);
  return {t.Ticket, t.ok};
}

void ticketProviderAuto::Clear(const std::string& sessionID) {
  if (tickets_) tickets_->Clear(sessionID);
}

// Gives a stored ticket if there is one for this session and connection, and otherwise mints one.
// Failures come back as an empty ticket, without an error.
Ticket ticketProviderAuto::EnsureFresh(const Context& ctx, const std::string& sessionID,
                                       const std::string& connID) {
  if (!tickets_ || !stepUp_ || !client_ || sessionID.empty() || connID.empty()) return {};
  if (auto t = tickets_->Get(sessionID, connID); t.ok) return {t.Ticket, true};
  brokerstepup::StepUpSnapshot tok = stepUp_->Snapshot();
  // Unlike mintSessionTicket, a missing token raises no event here.
  if (!tok.ok) return {};
  const uint64_t ticketGeneration = tickets_->Generation();
  auto res = client_->SessionTicket(ctx, sessionID, tok.Token, tok.BNonce);
  if (!res.ok()) {
    // The emitter is tested last, so the refused token is cleared even when there is nobody to
    // notify.
    if (backendReasonIs(res.err(), kReasonStepUpRequired) &&
        stepUp_->ClearIfCurrent(tok.Token, tok.Generation, tok.Revision) && emitter_) {
      emitter_(generation_, "tunnel:step_up_required", JSON::array({""}));
    }
    return {};
  }
  // A ticket is handed out only once it is stored; if either store moved to another generation
  // during the call, the caller gets an empty one.
  if (stepUp_->Generation() == tok.Generation && tickets_->Generation() == ticketGeneration &&
      tickets_->SetIfGeneration(sessionID, res->Ticket, res->ExpiresAt, ticketGeneration, connID)) {
    return {res->Ticket, true};
  }
  return {};
}

}  // namespace brm::connectcore
