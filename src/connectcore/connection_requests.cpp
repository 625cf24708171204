/*
 * Guards requests with the connection captured in snap_: fresh() compares it with what the engine
 * runs now, and a mismatch ends the request with ErrSessionChangedDuringRequest. Broker requests
 * go to the shared step-up functions with an environment built by envOf, while credential requests
 * go through credentialRequest, which also checks after the answer.
 */
#include "connectcore/connection_requests.h"

#include "connectcore/engine.h"

namespace brm::connectcore {

namespace {

// The callbacks hold the engine weakly, so keeping one does not keep the engine alive; once it is
// gone they yield an empty snapshot and drop events.
requestEnv envOf(const std::shared_ptr<Engine>& e) {
  requestEnv env;
  std::weak_ptr<Engine> weak = e;
  env.snapshot = [weak] {
    auto engine = weak.lock();
    return engine ? engine->snapshot() : Snapshot{};
  };
  env.stepUp = e->stepUpStore();
  env.tickets = e->ticketStore();
  env.emit = [weak](uint64_t generation, const std::string& name, const JSON& args) {
    if (auto engine = weak.lock()) engine->emit(generation, name, args);
  };
  return env;
}

}  // namespace

bool ConnectionRequests::fresh() const {
  if (!snap_.SessionCtx || snap_.SessionCtx->IsDone()) return false;
  return engine_->snapshot().sameConnection(snap_);
}

Result<brokerauth::TOTPStatus> ConnectionRequests::RequestTOTPStatus() {
  if (!fresh()) return ErrSessionChangedDuringRequest;
  return requestTOTPStatus(envOf(engine_), snap_);
}

Result<brokerauth::BrokerStepUpResultPublic> ConnectionRequests::MintStepUp(const std::string& code) {
  if (!fresh()) return ErrSessionChangedDuringRequest;
  return mintStepUp(envOf(engine_), snap_, code);
}

Result<brokerauth::SessionTicketResultPublic> ConnectionRequests::MintSessionTicket(
    const std::string& sessionID) {
  if (!fresh()) return ErrSessionChangedDuringRequest;
  return mintSessionTicket(envOf(engine_), snap_, sessionID);
}

// The second check discards even a successful answer: a password change may have taken effect
// although the caller sees the session-changed error. A null credential_ is reported before run
// could dereference it.
template <class T, class F>
Result<T> ConnectionRequests::credentialRequest(F&& run) {
  if (!fresh()) return ErrSessionChangedDuringRequest;
  if (!credential_) return ErrNoActiveTunnel;
  Result<T> res = run(*snap_.SessionCtx);
  if (!fresh()) return ErrSessionChangedDuringRequest;
  return res;
}

Result<credentialgrade::TOTPSetupResult> ConnectionRequests::RequestTOTPSetup() {
  return credentialRequest<credentialgrade::TOTPSetupResult>(
      [this](const Context& ctx) { return credential_->Setup(ctx); });
}

Result<credentialgrade::TOTPVerifyResult> ConnectionRequests::VerifyTOTPCode(const std::string& code) {
  return credentialRequest<credentialgrade::TOTPVerifyResult>(
      [this, &code](const Context& ctx) { return credential_->Verify(ctx, code); });
}

Result<credentialgrade::ChangePasswordResult> ConnectionRequests::RequestPasswordChange(
    const std::string& current, const std::string& next) {
  return credentialRequest<credentialgrade::ChangePasswordResult>(
      [this, &current, &next](const Context& ctx) {
        return credential_->ChangePassword(ctx, current, next);
      });
}

}  // namespace brm::connectcore
