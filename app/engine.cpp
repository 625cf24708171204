// The App's default engine: the connection engine with the App's device
// dependencies and event bridge.
#include <utility>

#include "app/app.h"
#include "connectcore/connection_requests.h"
#include "connectcore/engine.h"

namespace brm::app {

namespace {

// Holds one captured ConnectionRequests and passes calls on to it, so that users of
// connectionRequestsAPI need no connectcore types. The methods take no context and go through the
// captured object instead of asking the engine again.
class requestsAdapter : public connectionRequestsAPI {
 public:
  explicit requestsAdapter(connectcore::ConnectionRequests r) : r_(std::move(r)) {}
  Result<brokerauth::TOTPStatus> RequestTOTPStatus() override { return r_.RequestTOTPStatus(); }
  Result<brokerauth::BrokerStepUpResultPublic> MintStepUp(const std::string& code) override {
    return r_.MintStepUp(code);
  }
  Result<brokerauth::SessionTicketResultPublic> MintSessionTicket(const std::string& sessionID) override {
    return r_.MintSessionTicket(sessionID);
  }
  Result<credentialgrade::TOTPSetupResult> RequestTOTPSetup() override { return r_.RequestTOTPSetup(); }
  Result<credentialgrade::TOTPVerifyResult> VerifyTOTPCode(const std::string& code) override {
    return r_.VerifyTOTPCode(code);
  }
  Result<credentialgrade::ChangePasswordResult> RequestPasswordChange(const std::string& current,
                                                                      const std::string& next) override {
    return r_.RequestPasswordChange(current, next);
  }

 private:
  connectcore::ConnectionRequests r_;
};

// The App holds this object as an engineAPI and finds eventFreshness by dynamic_cast. Without that
// base the code would still build once the override went, but eventsEmitFresh would let stale
// events through with an empty device id.
class engineAdapter : public engineAPI, public eventFreshness, public deviceRevocation {
 public:
  explicit engineAdapter(connectcore::EnginePtr e) : e_(std::move(e)) {}

  std::string ActiveAddr() override { return e_->ActiveAddr(); }
  std::string ActiveDevice() override { return e_->ActiveDevice(); }
  void ClearStepUp() override { e_->ClearStepUp(); }
  Error Connect(const Context& ctx, const std::string& deviceID) override {
    return e_->Connect(ctx, deviceID);
  }
  connectionIdentity ConnectionIdentity() override {
    // Both fields come from one call, so they describe the same connection; two separate calls
    // could pair one connection's device with the next one's generation.
    auto id = e_->ConnectionIdentity();
    return {id.DeviceID, id.Generation};
  }
  Error Disconnect() override { return e_->Disconnect(); }
  Error DisableNativeSSH() override { return e_->DisableNativeSSH(); }
  Result<std::string> EnableNativeSSH(const Context& ctx, const std::string& listenAddr) override {
    return e_->EnableNativeSSH(ctx, listenAddr);
  }
  std::string NativeSSHAddr() override { return e_->NativeSSHAddr(); }
  Error NativeSSHError() override { return e_->NativeSSHError(); }
  bool IsFresh(uint64_t generation) override { return e_->IsFresh(generation); }
  std::optional<Context> SessionContext() override { return e_->SessionContext(); }

  Result<std::shared_ptr<connectionRequestsAPI>> CaptureConnectionRequests(const std::string& deviceID,
                                                                           uint64_t generation) override {
    auto r = e_->CaptureConnectionRequests(deviceID, generation);
    // A failure is passed on unchanged; only a success is wrapped, with the captured requests
    // moved into the adapter.
    if (!r.ok()) return r.err();
    return std::shared_ptr<connectionRequestsAPI>(std::make_shared<requestsAdapter>(std::move(r).value()));
  }
  std::shared_ptr<credentialgrade::Client> CredentialGradeClient() override {
    return e_->CredentialGradeClient();
  }
  // engineAPI has a default body for this request and the two below, answering "no_active_tunnel".
  // Removing one of these overrides would therefore still compile, but the request would no longer
  // reach the engine.
  Result<brokerauth::TOTPStatus> RequestTOTPStatus(const Context& ctx) override {
    return e_->RequestTOTPStatus(ctx);
  }
  Result<brokerauth::BrokerStepUpResultPublic> MintStepUp(const Context& ctx,
                                                          const std::string& code) override {
    return e_->MintStepUp(ctx, code);
  }
  Result<brokerauth::SessionTicketResultPublic> MintSessionTicket(const Context& ctx,
                                                                  const std::string& sessionID) override {
    return e_->MintSessionTicket(ctx, sessionID);
  }

  // An empty answer makes eventsEmitFresh drop the event; otherwise the id goes into the event's
  // metadata.
  std::optional<std::string> FreshEventDevice(uint64_t generation, const std::string& name) override {
    return e_->FreshEventDevice(generation, name);
  }
  bool DeviceRevoked(const std::string& deviceID) override { return e_->DeviceRevoked(deviceID); }

 private:
  connectcore::EnginePtr e_;
};

}  // namespace

// The callbacks are copied because NewApp's engineDeps is a local that is gone once NewApp
// returns, while the engine lives on.
std::shared_ptr<engineAPI> newConnectionEngine(const engineDeps& d) {
  connectcore::Deps deps;
  deps.ResolveDevice = d.ResolveDevice;
  deps.BootNonceProvider = d.BootNonceProvider;
  deps.LoadTLSConfig = d.LoadTLSConfig;
  deps.Logf = d.Logf;
  // An empty Emitter is left unset in deps. Wrapped in the lambda it would look usable and throw
  // std::bad_function_call at the first event.
  if (d.Emitter) {
    auto emit = d.Emitter;
    deps.Emitter = [emit](uint64_t generation, const std::string& name, const JSON& args) {
      // The parentheses matter: with braces, nlohmann's json may take the value as a list element
      // and put the arguments inside another array.
      emit(generation, name, json(args));
    };
  }
  return std::make_shared<engineAdapter>(connectcore::New(std::move(deps)));
}

}  // namespace brm::app
