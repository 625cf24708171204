/*
 * Builds a complete deployment on one loopback address and controls it while it runs. Start
 * restores the saved state or makes new authorities, wires installation, account, enrollment and
 * broker together, opens the listeners and starts their accept tasks. Command then changes the
 * shared State or acts on the broker, and connection tasks see the new settings when they next
 * read them. With a state folder, a change hook makes Save write the whole state again. Shutdown
 * has to be called to end a deployment, because the accept tasks hold references to it.
 */
#include "devstack/devstack.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/task.h"
#include "net/addr.h"
#include "url/url.h"

namespace brm::devstack {

namespace {

// The URL-safe alphabet suits the token's place in the query of the enrollment link.
std::string NewToken() {
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Echoes cmd and id so that the sender can match answers to commands: a command with id 7 gets an
// event with id 7. The object checks let it also answer input that is no object at all, which then
// gets the bare event.
JSON Answer(const JSON& cmd, std::string event) {
  JSON ev = JSON::object();
  ev["event"] = std::move(event);
  if (cmd.is_object() && cmd.contains("cmd")) ev["cmd"] = cmd["cmd"];
  if (cmd.is_object() && cmd.contains("id")) ev["id"] = cmd["id"];
  return ev;
}

JSON Failure(const JSON& cmd, const std::string& text) {
  JSON ev = Answer(cmd, "error");
  ev["error"] = text;
  return ev;
}

// Load accepts exactly this number, so raising it shuts out existing state files unless Load
// learns to read them as well.
constexpr int kStateVersion = 1;
constexpr const char* kStateFile = "state.json";

JSON CAJSON(const CA& ca) { return JSON{{"cert_pem", ca.CertPEM()}, {"key_pem", ca.KeyPEM()}}; }

Result<std::shared_ptr<CA>> CAFromJSON(const JSON& j, const char* what) {
  // The presence checks must come first: indexing a const JSON object with a key it lacks is
  // undefined behaviour. Checking the types here also yields a message that names the CA, not a
  // bare JSON exception.
  if (!j.is_object() || !j.contains("cert_pem") || !j["cert_pem"].is_string() || !j.contains("key_pem") ||
      !j["key_pem"].is_string()) {
    return Error::New(fmt::format("{} needs cert_pem and key_pem", what));
  }
  auto ca = CA::FromPEM(j["cert_pem"].get<std::string>(), j["key_pem"].get<std::string>());
  if (!ca.ok()) return Error::Wrap(what, ca.err());
  return *ca;
}

}  // namespace

// Gives false when there is no file yet, true when everything was read, and an error otherwise.
// After an error the state may already hold some tokens or devices, so the caller must give up the
// deployment, as Start does. The account is filled in last and stays untouched on failure.
Result<bool> Devstack::Load(std::optional<AccountRecord>& account) {
  const std::string path = JoinPath(opts_.StateDir, kStateFile);
  auto text = ReadFile(path);
  if (!text.ok()) {
    // A missing file simply means a first run. Other read errors must not look like one, or Start
    // would make new authorities and save over the existing file.
    if (text.err().Is(ErrNotExist)) return false;
    return text.err();
  }
  try {
    JSON j = JSON::parse(*text);
    // A missing version counts as 0 and is refused; a version of another type throws and ends in
    // the handler below.
    if (!j.is_object() || j.value("version", 0) != kStateVersion) {
      return Error::New(fmt::format("{}: not a state file of version {}", path, kStateVersion));
    }
    auto broker_ca = CAFromJSON(j.at("broker_ca"), "broker_ca");
    if (!broker_ca.ok()) return Error::Wrap(path, broker_ca.err());
    auto inst_ca = CAFromJSON(j.at("installation_ca"), "installation_ca");
    if (!inst_ca.ok()) return Error::Wrap(path, inst_ca.err());
    broker_ca_ = *broker_ca;
    installation_ca_ = *inst_ca;

    const WallTime now = WallClock::now();
    std::lock_guard lock(state_->mu);
    // Save writes spent and expired tokens too. They are weeded out here, and the file loses them
    // with the Save that Start performs.
    for (const JSON& t : j.at("tokens")) {
      EnrollmentToken tok;
      tok.Tenant = t.at("tenant").get<std::string>();
      tok.UserID = t.at("user_id").get<int64_t>();
      auto exp = ParseRFC3339(t.at("expires_at").get<std::string>());
      if (!exp.ok()) return Error::Wrap(path + ": token expires_at", exp.err());
      tok.ExpiresAt = *exp;
      tok.Used = t.at("used").get<bool>();
      // A spent or expired link can never enroll again: not worth keeping.
      if (!tok.Used && tok.ExpiresAt > now) state_->tokens[t.at("token").get<std::string>()] = tok;
    }
    for (const JSON& d : j.at("devices")) {
      DeviceRecord rec;
      rec.DeviceID = d.at("device_id").get<std::string>();
      rec.TenantID = d.at("tenant_id").get<std::string>();
      rec.UserID = d.at("user_id").get<int64_t>();
      rec.DeviceName = d.at("device_name").get<std::string>();
      rec.SerialDec = d.at("serial_dec").get<std::string>();
      auto na = ParseRFC3339(d.at("not_after").get<std::string>());
      if (!na.ok()) return Error::Wrap(path + ": device not_after", na.err());
      rec.NotAfter = *na;
      rec.Revoked = d.at("revoked").get<bool>();
      rec.BootNonce = d.at("boot_nonce").get<std::string>();
      // Keyed by the id inside the record, so if the file lists a device twice the later entry
      // wins.
      state_->devices[rec.DeviceID] = rec;
    }
    const JSON& u = j.at("user");
    AccountRecord a;
    a.InitialPassword = u.at("initial_password").get<std::string>();
    a.PasswordHash = u.at("password_hash").get<std::string>();
    a.TemporaryPassword = u.at("temporary_password").get<bool>();
    // The key is raw bytes, which a JSON string cannot carry as they are, so Save stores it in
    // base64url.
    auto key = Base64URLDecode(u.at("totp_key").get<std::string>());
    if (!key.ok()) return Error::Wrap(path + ": totp_key", key.err());
    a.TOTPKey = *key;
    a.RecoveryHashes = u.at("recovery_hashes").get<std::vector<std::string>>();
    account = a;
  } catch (const JSON::exception& e) {
    // Text that is not JSON, a missing key and a value of the wrong type all arrive here, because
    // parse, at and get report them by throwing.
    return Error::New(fmt::format("{}: {}", path, e.what()));
  }
  return true;
}

// save_mu_ is held from the snapshot to the end of the write. Otherwise two overlapping saves
// could finish in the wrong order and leave the older snapshot on disk. The caller must not hold
// state_->mu, which is taken inside.
Error Devstack::Save() {
  std::lock_guard save(save_mu_);
  JSON j = JSON::object();
  j["version"] = kStateVersion;
  j["broker_ca"] = CAJSON(*broker_ca_);
  // Asked of the installation because installation_ca_ is set only by Load and stays empty on a
  // first run.
  j["installation_ca"] = CAJSON(*installation_->Authority());
  JSON tokens = JSON::array(), devices = JSON::array();
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [token, t] : state_->tokens) {
      tokens.push_back({{"token", token},
                        {"tenant", t.Tenant},
                        {"user_id", t.UserID},
                        {"expires_at", FormatRFC3339(t.ExpiresAt)},
                        {"used", t.Used}});
    }
    for (const auto& [id, d] : state_->devices) {
      devices.push_back({{"device_id", d.DeviceID},
                         {"tenant_id", d.TenantID},
                         {"user_id", d.UserID},
                         {"device_name", d.DeviceName},
                         {"serial_dec", d.SerialDec},
                         {"not_after", FormatRFC3339(d.NotAfter)},
                         {"revoked", d.Revoked},
                         {"boot_nonce", d.BootNonce}});
    }
  }
  j["tokens"] = tokens;
  j["devices"] = devices;
  // Taken after the block above has released state_->mu, so Save does not hold that lock while it
  // calls into the account.
  AccountRecord a = account_->Record();
  j["user"] = {{"initial_password", a.InitialPassword},
               {"password_hash", a.PasswordHash},
               {"temporary_password", a.TemporaryPassword},
               {"totp_key", Base64URLEncode(a.TOTPKey)},
               {"recovery_hashes", a.RecoveryHashes}};
  // Owner-only: it holds the CAs' keys and the user's credentials.
  return WriteFileAtomic(JoinPath(opts_.StateDir, kStateFile), j.dump(1) + "\n", 0600);
}

Result<std::shared_ptr<Devstack>> Devstack::Start(Options options) {
  auto ip = net::ParseIP(options.Address);
  if (!ip || !ip->IsLoopback()) {
    return Error::New(fmt::format("address {} is not a loopback IP literal", Quote(options.Address)));
  }
  std::shared_ptr<Devstack> d(new Devstack(std::move(options)));
  d->state_ = std::make_shared<State>(d->opts_.Emit);

  const std::string dir = d->opts_.BrokerRootDir;
  auto root = CA::Load(dir + "/broker-root.crt", dir + "/broker-root.key");
  if (!root.ok()) return Error::Wrap(fmt::format("development broker root in {}", dir), root.err());
  std::optional<AccountRecord> saved_user;
  if (!d->opts_.StateDir.empty()) {
    if (Error err = MkdirAll(d->opts_.StateDir, 0700); !err.ok()) return Error::Wrap("state folder", err);
    // A state that cannot serve is reported, never replaced: the folder may
    // hold the only copy of what devices were enrolled against.
    const std::string afresh = fmt::format(" (remove {} to start afresh)", d->opts_.StateDir);
    // Only the error is looked at. Without a file broker_ca_ stays empty, and that is what leads
    // to a new CA below.
    auto loaded = d->Load(saved_user);
    if (!loaded.ok()) return Error::Wrap("state folder" + afresh, loaded.err());
    // The client trusts the broker through its built-in root only: a saved
    // CA that this root did not sign would serve no client.
    if (d->broker_ca_ &&
        X509_verify(d->broker_ca_->Cert().get(), X509_get0_pubkey((*root)->Cert().get())) != 1) {
      return Error::New(
          fmt::format("state folder {}: its broker CA was not issued by the development broker root in {}{}",
                      d->opts_.StateDir, dir, afresh));
    }
  }
  // Reached without a state folder or with a fresh one. The CA is valid for 43800 hours, five
  // years of 365 days, and a state folder keeps it for later starts.
  if (!d->broker_ca_) {
    auto broker_ca =
        (*root)->NewIntermediate("Brindlemark devstack broker CA", std::chrono::hours(24 * 365 * 5));
    if (!broker_ca.ok()) return Error::Wrap("broker CA", broker_ca.err());
    d->broker_ca_ = *broker_ca;
  }
  const std::string addr = ip->String();
  // Issued anew at each start and not saved. Its 720 hours count from now, so a deployment left
  // running for more than 30 days needs a restart.
  auto server = d->broker_ca_->IssueServer(addr, {}, {addr}, std::chrono::hours(24 * 30));
  if (!server.ok()) return Error::Wrap("broker server certificate", server.err());

  InstallationOptions iopts;
  iopts.ServerName = d->opts_.E2EServerName;
  iopts.SSHTarget = d->opts_.SSHTarget;
  iopts.Authority = d->installation_ca_;
  auto inst = Installation::New(d->state_, iopts);
  if (!inst.ok()) return inst.err();
  d->installation_ = *inst;
  d->account_ = Account::New(d->opts_.Account, d->state_, saved_user);
  // Must happen before the listeners open, so that no connection reaches an installation that
  // still lacks the account's endpoints and step-up check.
  d->account_->Install(*d->installation_, d->installation_->ServerName());

  d->enroll_ = std::make_shared<EnrollmentEndpoint>(d->state_, d->broker_ca_, d->opts_.DeviceCertValidity);
  // Enrollment and session endpoint share one certificate, as both listen on the same address.
  d->enroll_tls_.certificates.push_back(*server);
  d->broker_ = std::make_shared<Broker>(d->state_, d->broker_ca_, *server, d->installation_);

  auto eln = net::ListenTCP(net::JoinHostPort(addr, std::to_string(d->opts_.EnrollPort)));
  if (!eln.ok()) return Error::Wrap("enrollment listener", eln.err());
  auto sln = net::ListenTCP(net::JoinHostPort(addr, std::to_string(d->opts_.SessionPort)));
  // From here on a failing step closes the listeners opened before it, since the caller gets no
  // deployment on which to call Shutdown.
  if (!sln.ok()) {
    (*eln)->Close();
    return Error::Wrap("session listener", sln.err());
  }
  d->enroll_ln_ = *eln;
  d->session_ln_ = *sln;
  // The accept tasks keep the deployment alive until Shutdown closes their
  // listeners.
  auto e = d->enroll_ln_;
  auto s = d->session_ln_;
  // A negative port leaves the direct listener out; 0 still opens one.
  if (d->opts_.InstallationPort >= 0) {
    auto dln = net::ListenTCP(net::JoinHostPort(addr, std::to_string(d->opts_.InstallationPort)));
    if (!dln.ok()) {
      d->enroll_ln_->Close();
      d->session_ln_->Close();
      return Error::Wrap("installation listener", dln.err());
    }
    d->direct_ln_ = *dln;
    auto dl = d->direct_ln_;
    d->direct_done_ = Go("devstack-installation-accept", [d, dl] { d->DirectAcceptLoop(dl); });
  }
  if (!d->opts_.StateDir.empty()) {
    // The first save comes before the enrollment and session tasks start, so the authorities are
    // on disk before a device can enroll against them. A folder that cannot be written thus stops
    // the start.
    if (Error err = d->Save(); !err.ok()) {
      d->enroll_ln_->Close();
      d->session_ln_->Close();
      // Its accept task is already running and holds the deployment; closing the listener ends
      // that task and lets go of the reference.
      if (d->direct_ln_) d->direct_ln_->Close();
      return Error::Wrap("state folder", err);
    }
    // A strong pointer would form a cycle, from the deployment to its state to this hook and back,
    // and nothing would ever be freed.
    std::weak_ptr<Devstack> weak = d;
    d->state_->on_change = [weak] {
      auto self = weak.lock();
      if (!self) return;
      if (Error err = self->Save(); !err.ok()) {
        // A failed save is reported and the run goes on with what is in memory; the next change
        // tries again with the full state.
        self->state_->Emit(JSON{{"event", "error"}, {"error", "save state: " + err.Text()}});
      }
    };
  }
  d->enroll_done_ = Go("devstack-enroll-accept", [d, e] { d->AcceptLoop(e, false); });
  d->session_done_ = Go("devstack-session-accept", [d, s] { d->AcceptLoop(s, true); });
  return d;
}

Devstack::~Devstack() = default;

// Hands raw connections straight to the installation as class "session", without the broker's TLS,
// hello or class preface. It returns on the first accept error, which is what closing the listener
// causes.
void Devstack::DirectAcceptLoop(const net::ListenerPtr& ln) {
  for (;;) {
    auto conn = ln->Accept();
    if (!conn.ok()) return;
    auto inst = installation_;
    Go("devstack-installation-conn", [inst, c = *conn] { inst->ServeStream(c, "session"); });
  }
}

void Devstack::AcceptLoop(const net::ListenerPtr& ln, bool session) {
  for (;;) {
    auto conn = ln->Accept();
    if (!conn.ok()) return;
    net::ConnPtr c = *conn;
    if (session) {
      // The connection task captures the broker and not the deployment, so a long session does not
      // keep the deployment alive. The enrollment branch below does the same with its endpoint.
      auto broker = broker_;
      Go("devstack-session-conn", [broker, c] { broker->ServeConn(c); });
      continue;
    }
    auto enroll = enroll_;
    auto cfg = enroll_tls_;
    Go("devstack-enroll-conn", [enroll, cfg, c] {
      auto tls = net::TLSConn::Server(c, cfg);
      // The handshake runs in the connection's own task and has ten seconds, so a client that
      // connects and stays silent does not hold up the accept loop.
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      Error err = tls->Handshake(ctx);
      cancel();
      if (!err.ok()) {
        c->Close();
        return;
      }
      ServeHTTP(
          tls,
          [enroll](net::http::Request& req, const Exchange&) {
            Reply r;
            r.response = enroll->Handle(req);
            return r;
          },
          std::chrono::seconds(30));
    });
  }
}

std::string Devstack::BrokerURL() const { return fmt::format("wss://{}{}", SessionAddress(), kSessionPath); }

// Stores a new token and returns the link that carries it. Each call adds another token; links
// issued earlier stay as they are.
std::string Devstack::IssueLink(const std::string& tenant, int64_t user_id, std::chrono::seconds validity) {
  EnrollmentToken t;
  t.Tenant = tenant;
  t.UserID = user_id;
  // Cut to whole seconds, so that the stored time and the one in the link agree: issued at
  // 12:00:00.9 for 60 seconds, both say 12:01:00. A validity of zero gives a link that has already
  // expired.
  t.ExpiresAt = std::chrono::time_point_cast<std::chrono::seconds>(WallClock::now() + validity);
  const std::string token = NewToken();
  {
    std::lock_guard lock(state_->mu);
    state_->tokens[token] = t;
  }
  // Called after the lock is released, because Save takes it again, and before the link is
  // returned, so that with a state folder a link in someone's hands is normally on disk as well.
  state_->Changed();
  net::Values q;
  q.Set("broker", BrokerURL());
  q.Set("tenant", tenant);
  q.Set("token", token);
  q.Set("user_id", std::to_string(user_id));
  q.Set("expires_at", FormatRFC3339(t.ExpiresAt));
  q.Set("e2e_server_name", installation_->ServerName());
  q.Set("e2e_ca_sha256", installation_->CAFingerprint());
  q.Set("e2e_ca_pem_b64url", Base64URLEncode(installation_->CAPEM()));
  return "brindlemark-connect://enroll?" + q.Encode();
}

// Not a plain getter: each call issues a fresh enrollment link. It needs a deployment that Start
// has finished, since it reads the listeners' addresses.
JSON Devstack::ReadyEvent() {
  JSON ev = JSON::object();
  ev["event"] = "ready";
  ev["enroll_link"] = IssueLink(opts_.Tenant, opts_.UserID, opts_.LinkValidity);
  ev["broker"] = BrokerURL();
  ev["installation"] = installation_->ServerName();
  ev["installation_ca_sha256"] = installation_->CAFingerprint();
  ev["enroll_url"] = fmt::format("https://{}{}", EnrollAddress(), kEnrollmentPath);
  ev["broker_root"] = opts_.BrokerRootDir + "/broker-root.crt";
  if (direct_ln_) ev["installation_direct"] = InstallationAddress();
  ev["user"] = account_->UserName();
  // The password the user started with. After a change, possibly in an earlier run with the same
  // folder, it is no longer the current one.
  ev["user_password"] = account_->InitialPassword();
  ev["totp_secret"] = account_->TOTPSecret();
  // What an earlier run with the same state folder enrolled.
  JSON devices = JSON::array();
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [id, rec] : state_->devices)
      devices.push_back({{"device_id", id}, {"revoked", rec.Revoked}});
  }
  ev["devices"] = devices;
  if (!opts_.StateDir.empty()) ev["state_dir"] = opts_.StateDir;
  return ev;
}

// Gives one answer per command, either the command's own event or an "error". The branches here
// check their input before they change anything, so a command they refuse leaves the state as it
// was.
JSON Devstack::Command(const JSON& cmd) {
  if (!cmd.is_object() || !cmd.contains("cmd") || !cmd["cmd"].is_string()) {
    return Failure(cmd, "a command is an object with a \"cmd\" string");
  }
  const std::string name = cmd["cmd"].get<std::string>();
  // A value of the wrong type counts as missing: a tenant of 5 falls back to the default tenant.
  // The user_id below is stricter and fails instead.
  auto str = [&](const char* key, std::string def) {
    return cmd.contains(key) && cmd[key].is_string() ? cmd[key].get<std::string>() : def;
  };
  if (name == "issue_link") {
    std::string tenant = str("tenant", opts_.Tenant);
    int64_t user = opts_.UserID;
    if (cmd.contains("user_id")) {
      if (!cmd["user_id"].is_number_integer()) return Failure(cmd, "user_id must be an integer");
      user = cmd["user_id"].get<int64_t>();
    }
    std::chrono::seconds validity = opts_.LinkValidity;
    if (cmd.contains("expires_in")) {
      auto d = cmd["expires_in"].is_string() ? ParseDuration(cmd["expires_in"].get<std::string>())
                                             : Result<Duration>(Error::New("not a text"));
      if (!d.ok()) return Failure(cmd, "expires_in: " + d.err().Text());
      // Fractions of a second are dropped, so 1500 milliseconds become 1 second.
      validity = std::chrono::duration_cast<std::chrono::seconds>(*d);
    }
    JSON ev = Answer(cmd, "link");
    ev["enroll_link"] = IssueLink(tenant, user, validity);
    return ev;
  }
  if (name == "revoke") {
    std::string id = str("device_id", "");
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->devices.find(id);
      if (it == state_->devices.end()) return Failure(cmd, fmt::format("unknown device {}", Quote(id)));
      // The flag has to be set before the sockets are closed, so that a client that reconnects at
      // once is refused at its hello. Revoking a device again is no error; it closes whatever is
      // live.
      it->second.Revoked = true;
    }
    state_->Changed();
    int closed = broker_->CloseDevice(id, kCloseCertRevoked, "cert_revoked");
    JSON ev = Answer(cmd, "revoked");
    ev["device_id"] = id;
    ev["closed"] = closed;
    return ev;
  }
  if (name == "refuse_boot_nonce") {
    // Without "on" the fault is switched on. A value that is not a boolean, such as 1, switches it
    // off.
    bool on = !cmd.contains("on") || (cmd["on"].is_boolean() && cmd["on"].get<bool>());
    std::lock_guard lock(state_->mu);
    state_->faults.RefuseBootNonce = on;
    return Answer(cmd, "ok");
  }
  if (name == "hello_ack") {
    std::string mode = str("mode", "");
    HelloAckMode m;
    if (mode == "normal")
      m = HelloAckMode::kNormal;
    else if (mode == "version3")
      m = HelloAckMode::kVersion3;
    else if (mode == "malformed")
      m = HelloAckMode::kMalformed;
    else if (mode == "no_features")
      m = HelloAckMode::kNoFeatures;
    else
      return Failure(cmd, "mode must be normal, version3, malformed or no_features");
    std::lock_guard lock(state_->mu);
    // Takes effect at the next hello; sessions already open keep the answer they were given.
    state_->faults.HelloAck = m;
    return Answer(cmd, "ok");
  }
  if (name == "substreams") {
    std::string mode = str("mode", "");
    SubstreamMode m;
    if (mode == "normal")
      m = SubstreamMode::kNormal;
    else if (mode == "stall")
      m = SubstreamMode::kStall;
    else if (mode == "refuse")
      m = SubstreamMode::kRefuse;
    else
      return Failure(cmd, "mode must be normal, stall or refuse");
    std::lock_guard lock(state_->mu);
    // Applies to streams that open from now on. A stream already stalled goes on swallowing its
    // input even after the mode returns to normal.
    state_->faults.Substreams = m;
    return Answer(cmd, "ok");
  }
  if (name == "native_ssh_status") {
    const std::string side = str("side", "");
    const std::string status = str("status", "");
    const std::string reason = str("reason", "");
    if (side != "broker" && side != "installation")
      return Failure(cmd, "side must be broker or installation");
    if (status.empty()) return Failure(cmd, "status is required (\"ready\" for the normal answer)");
    std::lock_guard lock(state_->mu);
    auto& st =
        side == "broker" ? state_->faults.NativeSSHBrokerStatus : state_->faults.NativeSSHInstallationStatus;
    auto& re =
        side == "broker" ? state_->faults.NativeSSHBrokerReason : state_->faults.NativeSSHInstallationReason;
    // An empty status is what Broker::ServeStream takes as "nothing forced", so "ready" is stored
    // as empty and its reason is dropped. Side broker with status busy makes the broker answer
    // busy on the next native stream.
    st = status == "ready" ? "" : status;
    re = status == "ready" ? "" : reason;
    return Answer(cmd, "ok");
  }
  if (name == "drop_connections") {
    JSON ev = Answer(cmd, "ok");
    // Reaches the broker's WebSockets only, not enrollment or direct installation connections. The
    // listeners stay open, so clients can reconnect at once.
    ev["dropped"] = broker_->DropAll();
    return ev;
  }
  if (name == "health") {
    if (!cmd.contains("status") || !cmd["status"].is_number_integer()) {
      return Failure(cmd, "status must be an HTTP status code");
    }
    int status = cmd["status"].get<int>();
    // Both ends are allowed: 200 and 599 pass, 199 and 600 fail. The 1xx codes are left out, being
    // interim answers in HTTP and not final ones.
    if (status < 200 || status > 599) return Failure(cmd, "status must be an HTTP status code");
    std::lock_guard lock(state_->mu);
    state_->faults.HealthStatus = status;
    return Answer(cmd, "ok");
  }
  // Asked last, so a name handled above hides an account command of the same name. An empty result
  // means the account does not know it either.
  if (auto answer = account_->Command(name, cmd)) return *answer;
  return Failure(cmd, fmt::format("unknown command {}", Quote(name)));
}

// Closing the listeners makes the pending accepts fail, which ends the accept loops; waiting for
// them first means they start no further sessions after DropAll. It must not be called from an
// accept task, which would wait for itself. Connection tasks are not waited for and may still be
// finishing when this returns.
void Devstack::Shutdown() {
  if (enroll_ln_) enroll_ln_->Close();
  if (session_ln_) session_ln_->Close();
  if (direct_ln_) direct_ln_->Close();
  enroll_done_.Wait();
  session_done_.Wait();
  // This task exists only if the direct listener was opened.
  if (direct_ln_) direct_done_.Wait();
  if (broker_) broker_->DropAll();
}

}  // namespace brm::devstack
