// The App's connection methods: connect and disconnect, the actions bound
// to a (device id, generation) pair, the direct request methods, opening the
// browser, and the native SSH facade.
#include <fmt/format.h>

#include <utility>

#include "app/app.h"
#include "base/strings.h"
#include "nativesshrelay/wire.h"
#include "net/addr.h"

namespace brm::app {

namespace {

// Converts between the two JSON types by way of text. The result keeps its object keys sorted, so
// any other member order in the source is lost.
json publicJSON(const JSON& ordered) { return json::parse(ordered.dump()); }

json toJSON(const brokerauth::TOTPStatus& s) {
  return json{{"totp_enabled", s.TOTPEnabled}, {"totp_required", s.TOTPRequired}};
}
json toJSON(const brokerauth::BrokerStepUpResultPublic& r) { return publicJSON(r.ToJSON()); }
json toJSON(const brokerauth::SessionTicketResultPublic& r) { return publicJSON(r.ToJSON()); }
json toJSON(const credentialgrade::TOTPSetupResult& r) {
  return json{{"secret", r.Secret}, {"uri", r.URI}, {"qr_png_base64", r.QRPNGBase64}};
}
json toJSON(const credentialgrade::TOTPVerifyResult& r) {
  return json{{"ok", r.OK}, {"recovery_codes", r.RecoveryCodes}};
}
json toJSON(const credentialgrade::ChangePasswordResult& r) { return json{{"ok", r.OK}}; }

// The overloads of toJSON above decide the page's shape for each result type, so a new request
// type needs its own overload. An error passes through unchanged.
template <class T>
Result<json> asJSON(const Result<T>& r) {
  if (!r.ok()) return r.err();
  return toJSON(*r);
}

// A missing argument reads as an empty string instead of running past the vector: with one
// argument, RequestPasswordChange gets "" as the new password. The empty string is static because
// the function returns a reference.
const std::string& argAt(const std::vector<std::string>& args, size_t i) {
  static const std::string empty;
  return i < args.size() ? args[i] : empty;
}

// For states decided in the App itself, hence the fixed component and phase. The values are
// positional and must follow the field order of NativeSSHResult.
NativeSSHResult sshState(std::string status, std::string reason = "", std::string endpoint = "") {
  return {std::move(status), "connect", "listener", std::move(reason), std::move(endpoint)};
}

// A loopback IP with a port other than 0 and no IPv6 zone.
bool sshEndpoint(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok() || hp->host.find('%') != std::string::npos) return false;
  auto ip = net::ParseIP(hp->host);
  if (!ip || !ip->IsLoopback()) return false;
  // Parsing into 64 bits lets a port such as 70000 be refused by the range check instead of
  // wrapping into a valid one.
  auto port = ParseInt64(hp->port);
  return port.ok() && *port > 0 && *port <= 65535;
}

// Status and reason must match within one row: "busy" with "stream_limit" is known, "busy" with
// "device_revoked" is not.
bool sshFailurePair(const std::string& status, const std::string& reason) {
  static const std::pair<const char*, const char*> known[] = {
      {"busy", "stream_limit"},
      {"denied", "device_revoked"},
      {"denied", "device_owner_unavailable"},
      {"denied", "missing_broker_capability"},
      {"denied", "force_password_change_required"},
      {"protocol_error", "invalid_status"},
      {"protocol_error", "invalid_preface"},
      {"unsupported", "broker_unsupported"},
      {"unsupported", "unsupported_version"},
      {"unsupported", "installation_unsupported"},
      {"unavailable", "bastion_not_running"},
      {"unavailable", "installation_offline"},
      {"unavailable", "dependency_unavailable"},
  };
  for (const auto& [s, r] : known) {
    if (status == s && reason == r) return true;
  }
  return false;
}

// Passes a relay result on to the page only when its side, its phase and its status and reason
// pair are all known values. Everything else becomes one general "unavailable" state, so free
// error text never gets into the result.
NativeSSHResult sshFailure(const Error& err) {
  if (const auto* re = err.As<nativesshrelay::ResultError>()) {
    const bool side = re->Side == "broker" || re->Side == "installation";
    const bool phase = re->Phase == "tls" || re->Phase == "open" || re->Phase == "status" ||
                       re->Phase == "request" || re->Phase == "negotiation";
    if (side && phase && sshFailurePair(re->Status, re->Reason)) {
      return {re->Status, re->Side, re->Phase, re->Reason, ""};
    }
  }
  return sshState("unavailable", "dependency_unavailable");
}

}  // namespace

Error errNoActiveTunnel() { return Error::New("no_active_tunnel"); }

void to_json(json& j, const ConnectDeviceResult& r) {
  j = json{{"result", r.Result}, {"device_id", r.DeviceID}, {"generation", r.Generation}};
}

void to_json(json& j, const NativeSSHResult& r) {
  j = json{{"status", r.Status},
           {"component", r.Component},
           {"phase", r.Phase},
           {"reason", r.Reason},
           {"endpoint", r.Endpoint}};
}

// The caller must hold connectionMu. "started" means only that the engine accepted the request;
// whether the connection comes up is reported later by events.
std::string App::connectLocked(const std::string& deviceID) {
  if (!engine) return "no connection engine";
  Error err = engine->Connect(uiContext(), deviceID);
  return err.ok() ? "started" : err.Text();
}

std::string App::Connect(const std::string& deviceID) {
  std::lock_guard<std::mutex> lk(connectionMu);
  return connectLocked(deviceID);
}

std::string App::Disconnect() {
  std::lock_guard<std::mutex> lk(connectionMu);
  if (!engine) return "";
  Error err = engine->Disconnect();
  return err.ok() ? "" : err.Text();
}

ConnectDeviceResult App::ConnectDevice(const std::string& deviceID) {
  std::lock_guard<std::mutex> lk(connectionMu);
  ConnectDeviceResult r;
  r.DeviceID = deviceID;
  // Calls connectLocked, not Connect, which would lock connectionMu a second time. Keeping the
  // lock until the generation is read stops another connect through the App from slipping in
  // between and lending its generation to this result.
  r.Result = connectLocked(deviceID);
  if (r.Result == "started") r.Generation = engine->ConnectionIdentity().Generation;
  return r;
}

Result<json> App::ConnectionAction(const std::string& deviceID, uint64_t generation,
                                   const std::string& action, const std::vector<std::string>& args) {
  std::unique_lock<std::mutex> lk(connectionMu);
  if (!engine || deviceID.empty() || generation == 0) return Error::New("session_changed");
  connectionIdentity id = engine->ConnectionIdentity();
  // The pair must match and still be fresh, since a generation can be revoked while it is the
  // current one. A page that holds generation 4 after a reconnect made 5 gets "session_changed",
  // even for the same device.
  if (id.DeviceID != deviceID || id.Generation != generation || !engine->IsFresh(generation)) {
    return Error::New("session_changed");
  }

  if (action == "Disconnect") {
    // Goes to the engine directly because App::Disconnect would take connectionMu again and
    // deadlock. A failure comes back as a successful result carrying the error's text, just as
    // App::Disconnect reports it.
    Error err = engine->Disconnect();
    return json(err.ok() ? "" : err.Text());
  }
  if (action == "OpenActiveInBrowser") {
    if (Error err = OpenActiveInBrowser(); !err.ok()) return err;
    return json(nullptr);
  }
  // The native SSH methods take no connectionMu themselves, so they can run here while it is held,
  // and the checked connection cannot be replaced through the App meanwhile.
  if (action == "EnableNativeSSH") return json(EnableNativeSSH(deviceID));
  if (action == "DisableNativeSSH") return json(DisableNativeSSH());
  if (action == "NativeSSHStatus") return json(NativeSSHStatus(deviceID));

  static const char* const requestActions[] = {"RequestTOTPStatus",    "RequestTOTPSetup",
                                               "VerifyTOTPCode",       "RequestBrokerStepUp",
                                               "RequestSessionTicket", "RequestPasswordChange"};
  bool isRequest = false;
  for (const char* a : requestActions) isRequest = isRequest || action == a;
  // The last return of this method relies on this test: whatever no branch matches runs as a
  // password change. A name added to requestActions therefore needs a branch of its own as well.
  if (!isRequest) return Error::New("unknown connection action");

  auto captured = engine->CaptureConnectionRequests(deviceID, generation);
  if (!captured.ok()) return captured.err();
  // The shared pointer keeps the captured handle alive after the lock is released, even if the
  // engine drops it.
  std::shared_ptr<connectionRequestsAPI> requests = *captured;
  // A slow request must never hold up a disconnect; the handle checks
  // freshness itself before and after the request.
  lk.unlock();
  if (action == "RequestTOTPStatus") return asJSON(requests->RequestTOTPStatus());
  if (action == "RequestTOTPSetup") return asJSON(requests->RequestTOTPSetup());
  if (action == "VerifyTOTPCode") return asJSON(requests->VerifyTOTPCode(argAt(args, 0)));
  if (action == "RequestBrokerStepUp") return asJSON(requests->MintStepUp(argAt(args, 0)));
  if (action == "RequestSessionTicket") return asJSON(requests->MintSessionTicket(argAt(args, 0)));
  return asJSON(requests->RequestPasswordChange(argAt(args, 0), argAt(args, 1)));
}

Error App::OpenActiveInBrowser() {
  if (!engine || engine->ActiveDevice().empty()) return Error::New("no active device");
  const std::string addr = engine->ActiveAddr();
  if (addr.empty()) return Error::New("no active device");
  shell::ShellPtr s;
  {
    // The block ends before uiContext is called below, because that method locks uiMu too and the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lk(uiMu);
    s = uiShell;
  }
  if (!s) return Error::New("no active device");
  return s->OpenURL(uiContext(), "http://" + addr);
}

std::optional<Context> App::sshContext(const std::string& deviceID) {
  if (!engine || deviceID.empty() || engine->ActiveDevice() != deviceID) return std::nullopt;
  auto c = engine->SessionContext();
  // A context that is already done counts as no session, even if the engine still names the device
  // as active.
  if (!c || c->IsDone()) return std::nullopt;
  return c;
}

NativeSSHResult App::EnableNativeSSH(const std::string& deviceID) {
  auto before = sshContext(deviceID);
  if (!before) return sshState("unavailable", "session_changed");
  // Port 0 lets the system pick a free port, so the address to show is the one returned, not the
  // one asked for.
  auto addr = engine->EnableNativeSSH(*before, "127.0.0.1:0");
  auto after = sshContext(deviceID);
  // The device id alone would miss a reconnect to the same device, so the context's state is
  // compared too. This comes before the error check so that a failure during a session change is
  // reported as "session_changed".
  if (!after || after->state() != before->state()) return sshState("unavailable", "session_changed");
  if (!addr.ok()) return sshFailure(addr.err());
  if (sshEndpoint(*addr)) return sshState("ready", "", *addr);
  return sshState("unavailable", "dependency_unavailable");
}

NativeSSHResult App::DisableNativeSSH() {
  if (engine) {
    // Without an engine, or with nothing to report, the answer is "disabled", so the page may ask
    // for this repeatedly.
    if (Error err = engine->DisableNativeSSH(); !err.ok()) return sshFailure(err);
  }
  return sshState("disabled");
}

NativeSSHResult App::NativeSSHStatus(const std::string& deviceID) {
  auto before = sshContext(deviceID);
  if (!before) return sshState("unavailable", "session_changed");
  const std::string addr = engine->NativeSSHAddr();
  const Error err = engine->NativeSSHError();
  auto after = sshContext(deviceID);
  if (!after || after->state() != before->state()) return sshState("unavailable", "session_changed");
  NativeSSHResult r = sshState("disabled");
  if (!err.ok()) {
    r = sshFailure(err);
  } else if (sshEndpoint(addr)) {
    r = sshState("ready");
  }
  if (sshEndpoint(addr)) r.Endpoint = addr;
  return r;
}

// Takes the client and context of the current session, runs the request without connectionMu, then
// checks that both are still current. If either changed, the outcome is discarded, even a success,
// so the page never credits one session's answer to another. Holding the old client also keeps its
// address from being reused, which makes the pointer comparison reliable.
template <class F>
Result<json> App::credentialRequest(F&& run) {
  if (!engine) return errNoActiveTunnel();
  auto client = engine->CredentialGradeClient();
  auto ctx = engine->SessionContext();
  if (!client || !ctx) return errNoActiveTunnel();
  auto res = run(*client, *ctx);
  auto clientAfter = engine->CredentialGradeClient();
  auto ctxAfter = engine->SessionContext();
  if (clientAfter != client || !ctxAfter || ctxAfter->state() != ctx->state()) {
    return Error::New("session_changed_during_request");
  }
  return asJSON(res);
}

Result<json> App::RequestTOTPSetup() {
  return credentialRequest([](credentialgrade::Client& c, const Context& ctx) { return c.Setup(ctx); });
}

Result<json> App::VerifyTOTPCode(const std::string& code) {
  return credentialRequest(
      [&code](credentialgrade::Client& c, const Context& ctx) { return c.Verify(ctx, code); });
}

Result<json> App::RequestPasswordChange(const std::string& current, const std::string& next) {
  return credentialRequest(
      [&](credentialgrade::Client& c, const Context& ctx) { return c.ChangePassword(ctx, current, next); });
}

Result<json> App::RequestTOTPStatus() {
  if (!engine) return errNoActiveTunnel();
  // Runs under the shell's context and leaves the choice of connection to the engine, unlike
  // credentialRequest, which takes the session's own client and context.
  return asJSON(engine->RequestTOTPStatus(uiContext()));
}

Result<json> App::RequestBrokerStepUp(const std::string& code) {
  if (!engine) return errNoActiveTunnel();
  return asJSON(engine->MintStepUp(uiContext(), code));
}

Result<json> App::RequestSessionTicket(const std::string& sessionID) {
  if (!engine) return errNoActiveTunnel();
  return asJSON(engine->MintSessionTicket(uiContext(), sessionID));
}

void App::ClearStepUp() {
  if (engine) engine->ClearStepUp();
}

}  // namespace brm::app
