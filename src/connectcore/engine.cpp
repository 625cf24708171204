/*
 * Keeps one current broker connection and filters what it reports. Connect builds the session,
 * pools and clients, records them under mu_ and starts a task in which runConnection runs the
 * tunnel and then cleans up. Each connection has a generation number; its events and its final
 * cleanup are compared with activeGeneration_, so a replaced connection can no longer change
 * shared state. Connect, Disconnect and the end of a run detach the connection's objects with
 * takeConnectionLocked and then run the teardown, while denyDevice closes them in place. A
 * separate sequence number tells the newest installation probe from earlier ones.
 */
#include "connectcore/engine.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/task.h"
#include "connectcore/connection_requests.h"
#include "connectcore/refresh.h"
#include "connectcore/tunnel_run.h"

namespace brm::connectcore {

namespace {

// Accepts exactly one object whose three fields are all strings with the expected status and
// reason. deviceID is written only on success; an empty id passes here and is turned away by
// denyDevice.
bool isDeviceDeniedPayload(const JSON& args, std::string* deviceID) {
  if (!args.is_array() || args.size() != 1 || !args[0].is_object()) return false;
  const JSON& o = args[0];
  auto str = [&](const char* key) -> const JSON* {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &*it : nullptr;
  };
  const JSON* status = str("status");
  const JSON* reason = str("reason");
  const JSON* id = str("device_id");
  if (!status || !reason || !id || *status != "denied" || *reason != "device_revoked") return false;
  *deviceID = id->get<std::string>();
  return true;
}

JSON deniedPayload(const std::string& deviceID) {
  JSON o = JSON::object();
  o["status"] = "denied";
  o["reason"] = "device_revoked";
  o["device_id"] = deviceID;
  return o;
}

}  // namespace

// Fills in defaults so that later code can call these dependencies without testing them. Emitter,
// Logf, SnapshotFunc and AdjustSessionConfig stay optional and are tested where they are used.
// ResolveDevice and BootNonceProvider get no default, and Connect fails without them.
EnginePtr New(Deps deps) {
  if (!deps.StepUpStore) deps.StepUpStore = std::make_shared<brokerstepup::Store>();
  if (!deps.TicketStore) deps.TicketStore = std::make_shared<brokerstepup::TicketStore>();
  if (!deps.LoadTLSConfig) {
    deps.LoadTLSConfig = [](const tunnelsession::Device& d) -> Result<tunnelsession::DeviceTLS> {
      tunnelsession::LoadTLSResult r = tunnelsession::LoadTLSConfig(d);
      if (!r.err.ok()) return r.err;
      return r.tls;
    };
  }
  if (!deps.LoadPoolConfig) {
    deps.LoadPoolConfig = [] { return tunnelsession::LoadPoolConfigFromEnv(); };
  }
  if (!deps.TunnelRun) deps.TunnelRun = defaultTunnelRun;
  if (!deps.TunnelRunWithPool) deps.TunnelRunWithPool = defaultTunnelRunWithPool;
  if (!deps.NewActivityTracker) deps.NewActivityTracker = [] { return tunnelproxy::NewActivityTracker(); };
  if (!deps.NewCredentialGradeClient) {
    deps.NewCredentialGradeClient =
        [](std::shared_ptr<tunnelsession::LeaseProvider> leases, const std::string& name,
           const net::TLSConfig& tls) -> std::shared_ptr<credentialgrade::Client> {
      auto c = credentialgrade::Client::NewClient(std::move(leases), name, tls);
      // A construction failure becomes a null client and does not fail Connect.
      return c.ok() ? *c : nullptr;
    };
  }
  if (!deps.NewInstallationHealthClient) {
    deps.NewInstallationHealthClient = [](std::shared_ptr<tunnelsession::SessionOpener> opener,
                                          const net::TLSConfig& tls,
                                          const std::string& name) -> std::shared_ptr<HealthClient> {
      probeOpener open;
      if (opener) open = [opener](const Context& ctx) { return opener->Open(ctx); };
      return std::make_shared<sessionOpenerHealthClient>(std::move(open), tls, name);
    };
  }
  return EnginePtr(new Engine(std::move(deps)));
}

Engine::Engine(Deps deps) : deps_(std::move(deps)) {}

Engine::~Engine() = default;

void Engine::emit(uint64_t generation, const std::string& name, const JSON& args) const {
  if (deps_.Emitter) deps_.Emitter(generation, name, args);
}

void Engine::logf(const std::string& line) const {
  if (deps_.Logf) {
    deps_.Logf(line);
  } else {
    LogLine(line);
  }
}

// Cancels the contexts first, so work that watches them can end before its pools and session are
// closed; the pools go before the session their openers use. After a run, runConnection has
// already closed the same objects, so these calls can be repeats. A default-constructed teardown
// does nothing.
void Engine::teardown::run() const {
  if (sessionCancel) sessionCancel();
  if (probeCancel) probeCancel();
  if (tracker) tracker->Stop();
  if (sessionPool) sessionPool->Close();
  if (cgPool) cgPool->Close();
  if (session) session->Close();
}

// Needs mu_ held exclusively. Moves out what must be closed and leaves the engine without a
// connection, so the caller can run the teardown after unlocking. The generation is left alone:
// callers that need a new one raise it themselves.
Engine::teardown Engine::takeConnectionLocked() {
  teardown t;
  // The endpoint relays over this connection's session: it goes first.
  stopNativeSSHLocked();
  if (activeRetired_) activeRetired_->store(true);
  activeRetired_.reset();
  t.sessionCancel = std::move(sessionCancel_);
  t.probeCancel = std::move(installationProbeCancel_);
  t.tracker = std::move(activityTracker_);
  t.sessionPool = std::move(activeSessionPool_);
  t.cgPool = std::move(activeCredentialGradePool_);
  t.session = std::move(activeSession_);
  // A move alone does not promise an empty source, and other methods test these members to see
  // whether a connection exists.
  sessionCancel_ = nullptr;
  installationProbeCancel_ = nullptr;
  activityTracker_.reset();
  activeSessionPool_.reset();
  activeCredentialGradePool_.reset();
  activeSession_.reset();
  activeDeviceID_.clear();
  activeAddr_.clear();
  activeWSS_.reset();
  sessionOpener_.reset();
  cgOpener_.reset();
  cgClient_.reset();
  brokerAuthClient_.reset();
  sessionCtx_.reset();
  activeE2ETLS_.reset();
  activeE2EServerName_.clear();
  activePoolEnabled_ = false;
  // Outdates a probe that is still running. The generation would not be enough: runConnection
  // detaches the connection without raising it.
  ++installationProbeSeq_;
  return t;
}

// Also raises the generation of both stores, so a write that is conditional on the earlier
// generation is refused.
void Engine::resetStepUpAndTickets() {
  deps_.StepUpStore->ResetSession();
  deps_.TicketStore->ResetSession();
}

void Engine::ClearStepUp() { resetStepUpAndTickets(); }

// Every step that can return an error comes before the old connection is touched, so a failed
// Connect leaves that one running. mu_ is held throughout, so the dependencies called here must
// not call engine methods that lock it. Success means that the connection's task was started, not
// that the tunnel is ready.
Error Engine::Connect(const Context& ctx, const std::string& deviceID) {
  if (!deps_.ResolveDevice) return Error::New("connectcore: ResolveDevice dependency is nil");
  if (!deps_.BootNonceProvider) return Error::New("connectcore: BootNonceProvider dependency is nil");

  std::optional<std::pair<uint64_t, std::string>> fatal;
  Error result;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (deniedDevices_.count(deviceID) != 0) return tunnelsession::ErrDeviceRevoked;
    auto resolved = deps_.ResolveDevice(ctx, deviceID);
    if (!resolved.ok()) return resolved.err();
    auto validated = tunnelsession::ValidateDevice(*resolved);
    if (!validated.ok()) return validated.err();
    const tunnelsession::Device device = *validated;
    auto nonce = deps_.BootNonceProvider(ctx, device);
    if (!nonce.ok()) {
      return Error::Wrap(fmt::format("connectcore: boot nonce for device {}", device.DeviceID), nonce.err());
    }
    if (nonce->empty())
      return Error::New(fmt::format("connectcore: boot nonce for device {} is empty", device.DeviceID));
    auto tls = deps_.LoadTLSConfig(device);
    if (!tls.ok()) return tls.err();

    Result<tunnelsession::PoolConfig> poolCfg = deps_.LoadPoolConfig();
    Error poolErr = poolCfg.ok() ? tunnelsession::ValidatePoolConfig(*poolCfg) : poolCfg.err();
    if (!poolErr.ok()) {
      // Without an active device the failure is also sent as an event under a new generation: at
      // generation 4 it becomes 5 and the event carries 5. With an active device only the return
      // value tells of it, and the running connection keeps its generation.
      if (activeDeviceID_.empty()) {
        ++activeGeneration_;
        generationDeviceID_ = deviceID;
        fatal.emplace(activeGeneration_, poolErr.Text());
      }
      result = poolErr;
    } else {
      const tunnelsession::PoolConfig pools = *poolCfg;
      const net::TLSConfig e2e = tls->installation;

      // The previous connection goes first; it sends no "tunnel:stopped".
      teardown old = takeConnectionLocked();
      // The old connection's task still has to return from its tunnel run; it then finds a
      // different generation and leaves the new connection's state alone.
      old.run();

      const uint64_t g = ++activeGeneration_;
      generationDeviceID_ = deviceID;
      resetStepUpAndTickets();

      // The session keeps the emitter and the engine keeps the session, so a strong reference here
      // would form a cycle that never frees either.
      std::weak_ptr<Engine> weak = weak_from_this();
      auto retired = std::make_shared<std::atomic<bool>>(false);
      activeRetired_ = retired;
      auto connEmit = [weak, g, retired](const std::string& name, const JSON& args) {
        // A connection that is being torn down is stale already; its closing
        // objects may emit on the thread that holds the engine's lock.
        if (retired->load()) return;
        if (auto e = weak.lock()) e->emitFromConnection(g, name, args);
      };

      tunnelsession::SessionConfig sc;
      sc.Device = device;
      sc.BrokerWSSURL = device.BrokerURL;
      sc.HTTPClient.TLS = tls->broker;
      sc.BootNonce = *nonce;
      sc.OpenSubstreamTimeout = kSessionOpenSubstreamTimeout;
      sc.PrefaceWriteTimeout = kSessionPrefaceWriteTimeout;
      sc.Emit = connEmit;
      // Runs after the fields are filled in, so the hook can replace them, Emit included.
      if (deps_.AdjustSessionConfig) deps_.AdjustSessionConfig(sc);
      tunnelsession::SessionPtr session = tunnelsession::NewSession(std::move(sc));
      // Reads the connection id at each call instead of fixing it now. The captured pointer keeps
      // the session object alive as long as a copy of wss exists.
      auto wss = tunnelsession::WSSConnIDFunc([session] { return session->WSSConnID(); });

      std::vector<tunnelsession::PoolOption> poolOpts = deps_.PoolOptions;
      poolOpts.push_back(tunnelsession::WithPoolEventEmitter(tunnelsession::PoolEventEmitterFunc(connEmit)));
      auto opener = tunnelsession::NewSessionOpener(session);
      std::shared_ptr<tunnelsession::Pool> sessionPool;
      // When pools are disabled both pool pointers stay null; runConnection then chooses
      // TunnelRun, and the broker-auth client is created without leases.
      if (pools.Enabled) {
        sessionPool = tunnelsession::NewSessionPool(opener, wss, pools,
                                                    tunnelsession::ClonePoolTLSConfig(e2e), poolOpts);
      }
      auto cgOpener = tunnelsession::NewCredentialGradeOpener(session);
      std::shared_ptr<tunnelsession::Pool> cgPool;
      if (pools.Enabled) {
        cgPool = tunnelsession::NewCredentialGradePool(cgOpener, wss, pools,
                                                       tunnelsession::ClonePoolTLSConfig(e2e), poolOpts);
      }
      // Derived from the caller's context, so cancelling that one later ends the whole connection,
      // not just this call.
      auto [connCtx, cancel] = WithCancel(ctx);
      tunnelproxy::ActivityTrackerPtr tracker = deps_.NewActivityTracker();
      BrokerAuthClientPtr auth = NewBrokerAuthClient(sessionPool, device.E2EServerName, e2e);

      activeDeviceID_ = deviceID;
      // Unknown until the connection's "tunnel:listener_ready" event brings it.
      activeAddr_.clear();
      activeSession_ = session;
      activeWSS_ = wss;
      sessionOpener_ = opener;
      activeSessionPool_ = sessionPool;
      cgOpener_ = cgOpener;
      activeCredentialGradePool_ = cgPool;
      cgClient_ = deps_.NewCredentialGradeClient(cgPool, device.E2EServerName, e2e);
      brokerAuthClient_ = auth;
      sessionCtx_ = connCtx;
      sessionCancel_ = cancel;
      installationProbeCancel_ = nullptr;
      activeE2ETLS_ = e2e;
      activeE2EServerName_ = device.E2EServerName;
      activePoolEnabled_ = pools.Enabled;
      activityTracker_ = tracker;

      stepUpRefreshParams rp;
      rp.ctx = connCtx;
      rp.generation = g;
      rp.client = auth;
      rp.store = deps_.StepUpStore;
      rp.tracker = trackerForRefresh(tracker);
      rp.logf = deps_.Logf;
      rp.oracle = shared_from_this();
      rp.emit = deps_.Emitter;
      startStepUpRefresh(std::move(rp));

      TunnelRunArgs args;
      args.listenAddr = device.ListenAddr;
      args.opener = opener;
      args.sessionPool = sessionPool;
      args.e2eTLS = e2e;
      args.e2eServerName = device.E2EServerName;
      args.emit = connEmit;
      args.stepUp = deps_.StepUpStore;
      args.tickets =
          std::make_shared<ticketProviderAuto>(deps_.TicketStore, deps_.StepUpStore, auth, deps_.Emitter, g);
      args.wssConnID = wss;
      args.tracker = tracker;
      auto self = shared_from_this();
      // The task gets its own references, because Connect or Disconnect may have emptied the
      // engine's members by the time the run ends.
      connObjects objs{connCtx, cancel, session, sessionPool, cgPool};
      // self keeps the engine alive until the run has ended. The task may start while mu_ is still
      // held here; whatever in it needs mu_ waits until Connect releases it.
      Go("connection", [self, g, device, args = std::move(args), objs = std::move(objs)]() mutable {
        self->runConnection(g, device, std::move(args), objs);
      });
    }
  }
  // Sent after unlocking, so the emitter may call back into the engine.
  if (fatal) emit(fatal->first, "tunnel:fatal", JSON::array({fatal->second}));
  return result;
}

// Stays in the tunnel run until it ends, closes this connection's own objects, and clears the
// engine's state only if the generation is still current. Sends at most one closing event.
void Engine::runConnection(uint64_t g, const tunnelsession::Device& device, TunnelRunArgs args,
                           const connObjects& objs) {
  Error err = args.sessionPool ? deps_.TunnelRunWithPool(objs.ctx, args) : deps_.TunnelRun(objs.ctx, args);
  // Must come before deniedGeneration_ is read below, so that a denial learnt from the run's error
  // also suppresses the closing event. If an event already reported the denial, denyDevice does
  // nothing here.
  if (err.Is(tunnelsession::ErrDeviceRevoked)) denyDevice(g, device.DeviceID);

  objs.cancel();
  if (objs.sessionPool) objs.sessionPool->Close();
  if (objs.cgPool) objs.cgPool->Close();
  if (objs.session) objs.session->Close();
  if (args.tracker) args.tracker->Stop();

  bool current = false;
  uint64_t denied = 0;
  teardown rest;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    // Read under the same lock as the generation test, so both describe one moment.
    denied = deniedGeneration_;
    if (g == activeGeneration_) {
      current = true;
      rest = takeConnectionLocked();
      resetStepUpAndTickets();
    }
  }
  rest.run();
  // A replaced connection stays silent, since Disconnect sends its own event and Connect sends
  // none for the old one. A denied connection was already announced as "tunnel:device_denied".
  if (!current || g == denied || !deps_.Emitter) return;
  if (err.ok() || err.Is(context::Canceled)) {
    emit(g, "tunnel:stopped", JSON::array({device.DeviceID}));
  } else {
    emit(g, "tunnel:fatal", JSON::array({err.Text()}));
  }
}

// Raising the generation keeps the ending task from reporting a second stop. If the connection ran
// as generation 3, "tunnel:stopped" goes out under 4; when the run returns, 3 no longer matches
// and it emits nothing. The generation rises even if nothing was connected.
Error Engine::Disconnect() {
  bool had = false;
  std::string oldDevice;
  uint64_t g = 0;
  teardown t;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    had = sessionCancel_ != nullptr || !activeDeviceID_.empty() || activeSession_ != nullptr;
    oldDevice = activeDeviceID_;
    t = takeConnectionLocked();
    g = ++activeGeneration_;
    resetStepUpAndTickets();
  }
  t.run();
  if (had) emit(g, "tunnel:stopped", JSON::array({oldDevice}));
  return {};
}

// Reached both from a denial event and from the run's error; the first call wins, because the
// second finds deniedGeneration_ equal to g. Cancels and closes under the lock but leaves the
// generation and the session and pool members in place, so runConnection still counts as current
// and detaches them.
void Engine::denyDevice(uint64_t g, const std::string& deviceID) {
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (g == 0 || g != activeGeneration_ || g == deniedGeneration_ || deviceID.empty() ||
        deviceID != activeDeviceID_) {
      return;
    }
    deniedDevices_.insert(deviceID);
    stopNativeSSHLocked();
    // Raised before anything is closed: an event emitted by a closing object on this thread would
    // otherwise try to lock mu_ again.
    if (activeRetired_) activeRetired_->store(true);
    deniedGeneration_ = g;
    activeDeviceID_.clear();
    activeAddr_.clear();
    cgClient_.reset();
    brokerAuthClient_.reset();
    if (sessionCancel_) sessionCancel_();
    if (installationProbeCancel_) installationProbeCancel_();
    installationProbeCancel_ = nullptr;
    ++installationProbeSeq_;
    if (activeSessionPool_) activeSessionPool_->Close();
    if (activeCredentialGradePool_) activeCredentialGradePool_->Close();
    if (activeSession_) activeSession_->Close();
    resetStepUpAndTickets();
  }
  // Goes straight to the application's emitter, since the connection's own emitter is now muted.
  emit(g, "tunnel:device_denied", JSON::array({deniedPayload(deviceID)}));
}

// Stands between a connection's objects and the application. A denial is not forwarded as it came:
// a malformed one is dropped, and a valid one is handled by denyDevice, which sends its own
// payload.
void Engine::emitFromConnection(uint64_t g, const std::string& name, const JSON& args) {
  if (name == "tunnel:device_denied") {
    std::string id;
    if (isDeviceDeniedPayload(args, &id)) denyDevice(g, id);
    return;
  }
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    // Generation 0 stands for no particular connection and skips the freshness test, here and in
    // the other checks.
    if (g != 0 && (g != activeGeneration_ || g == deniedGeneration_)) return;
    if (name == "tunnel:listener_ready" && args.is_array() && !args.empty() && args[0].is_string() &&
        !args[0].get<std::string>().empty()) {
      activeAddr_ = args[0].get<std::string>();
    }
  }
  emit(g, name, args);
  // Started after the event was passed on, so the application is told of the ready session before
  // this probe can report anything.
  if (name == "tunnel:session_ready") startInstallationProbeForGeneration(g);
}

// Replaces any earlier probe. Under the lock it picks one of three outcomes: run a probe, report
// that pools are disabled, or do nothing because there is no session context or no client.
void Engine::startInstallationProbeForGeneration(uint64_t g) {
  CancelFunc previous;
  std::shared_ptr<HealthClient> client;
  std::optional<Context> probeCtx;
  uint64_t seq = 0;
  bool poolDisabled = false;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (g != 0 && (g != activeGeneration_ || g == deniedGeneration_)) return;
    previous = std::move(installationProbeCancel_);
    installationProbeCancel_ = nullptr;
    // A second "tunnel:session_ready" keeps the generation, so the sequence has to tell the probes
    // apart: if it goes from 7 to 8, probe 7 fails its check.
    seq = ++installationProbeSeq_;
    if (activePoolEnabled_ && sessionCtx_) {
      // A child of the connection's context, so the probe ends with the connection.
      auto [pctx, pcancel] = WithCancel(*sessionCtx_);
      installationProbeCancel_ = pcancel;
      client = deps_.NewInstallationHealthClient(
          sessionOpener_, activeE2ETLS_ ? *activeE2ETLS_ : net::TLSConfig{}, activeE2EServerName_);
      if (client) {
        probeCtx = pctx;
      } else {
        pcancel();
      }
    } else if (!activePoolEnabled_) {
      poolDisabled = true;
    }
  }
  // The old probe is already outdated by the new sequence number; cancelling it ends its work
  // early.
  if (previous) previous();
  if (probeCtx) {
    std::weak_ptr<Engine> weak = weak_from_this();
    startInstallationProbe(
        *probeCtx, g, seq, client, shared_from_this(),
        [weak](uint64_t gen, uint64_t s) {
          auto e = weak.lock();
          return e && e->IsCurrentInstallationProbe(gen, s);
        },
        deps_.Logf ? deps_.Logf : LogfFunc([](const std::string& line) { LogLine(line); }), deps_.Emitter,
        deps_.ProbeConfig);
    return;
  }
  // Checked again because the lock was released in between, and another call may have raised the
  // sequence or the connection may have changed.
  if (poolDisabled && IsCurrentInstallationProbe(g, seq)) {
    installationProbeResult r;
    r.reason = "pool_disabled";
    emit(g, "tunnel:installation_unreachable", JSON::array({installationProbePayload(r)}));
  }
}

// Needs no test for a denied generation, because denyDevice raises the sequence.
bool Engine::IsCurrentInstallationProbe(uint64_t g, uint64_t seq) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (g != 0 && g != activeGeneration_) return false;
  return seq == installationProbeSeq_;
}

bool Engine::IsFresh(uint64_t g) {
  if (g == 0) return true;
  std::shared_lock<std::shared_mutex> lk(mu_);
  return g == activeGeneration_ && g != deniedGeneration_;
}

// Returns nullopt for an event to drop, an empty string for one tied to no connection, and
// otherwise the device's id. A denied generation lets only its denial event through.
std::optional<std::string> Engine::FreshEventDevice(uint64_t g, const std::string& name) {
  if (g == 0) return std::string();
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (g != activeGeneration_) return std::nullopt;
  if (g == deniedGeneration_ && name != "tunnel:device_denied") return std::nullopt;
  // activeDeviceID_ would not do: it is already cleared when "tunnel:stopped" or
  // "tunnel:device_denied" is sent.
  return generationDeviceID_;
}

// Reads both values under one lock, so the id and the generation belong together.
Engine::Identity Engine::ConnectionIdentity() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return {activeDeviceID_, activeGeneration_};
}

std::string Engine::ActiveDevice() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return activeDeviceID_;
}

std::string Engine::ActiveAddr() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return activeAddr_;
}

std::optional<Context> Engine::SessionContext() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return sessionCtx_;
}

std::shared_ptr<credentialgrade::Client> Engine::CredentialGradeClient() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return cgClient_;
}

bool Engine::DeviceRevoked(const std::string& deviceID) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return deniedDevices_.count(deviceID) != 0;
}

// SnapshotFunc, when set, replaces the engine's own state entirely and is called without mu_.
Snapshot Engine::snapshot() {
  if (deps_.SnapshotFunc) return deps_.SnapshotFunc();
  std::shared_lock<std::shared_mutex> lk(mu_);
  return snapshotLocked();
}

// Needs mu_ held, shared is enough. The copied handles stay usable after the connection is
// replaced, so Generation is what shows that a snapshot is outdated.
Snapshot Engine::snapshotLocked() const {
  Snapshot s;
  s.BrokerAuthClient = brokerAuthClient_;
  s.SessionCtx = sessionCtx_;
  s.Generation = activeGeneration_;
  s.ActivityTracker = activityTracker_;
  s.ActiveSession = activeWSS_;
  return s;
}

namespace {

requestEnv engineEnv(Engine& e) {
  requestEnv env;
  env.snapshot = [&e] { return e.snapshot(); };
  env.stepUp = e.stepUpStore();
  env.tickets = e.ticketStore();
  env.emit = [&e](uint64_t g, const std::string& name, const JSON& args) { e.emit(g, name, args); };
  return env;
}

}  // namespace

// The caller's context is ignored, here and in the two mint methods; the snapshot carries the
// connection's own.
Result<brokerauth::TOTPStatus> Engine::RequestTOTPStatus(const Context&) {
  return requestTOTPStatus(engineEnv(*this), snapshot());
}

Result<brokerauth::BrokerStepUpResultPublic> Engine::MintStepUp(const Context&, const std::string& code) {
  return mintStepUp(engineEnv(*this), snapshot(), code);
}

Result<brokerauth::SessionTicketResultPublic> Engine::MintSessionTicket(const Context&,
                                                                        const std::string& sessionID) {
  return mintSessionTicket(engineEnv(*this), snapshot(), sessionID);
}

// Succeeds only if the id and generation name the current connection, it is not denied and its
// context is live. The snapshot and the credential client are copied under the same lock as the
// test, so both belong to the connection that was checked.
Result<ConnectionRequests> Engine::CaptureConnectionRequests(const std::string& deviceID, uint64_t g) {
  Snapshot snap;
  std::shared_ptr<credentialgrade::Client> credential;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (deviceID.empty() || g == 0 || deviceID != activeDeviceID_ || g != activeGeneration_ ||
        g == deniedGeneration_ || !sessionCtx_ || sessionCtx_->IsDone()) {
      return ErrSessionChanged;
    }
    snap = snapshotLocked();
    credential = cgClient_;
  }
  if (deps_.SnapshotFunc) snap = deps_.SnapshotFunc();
  return ConnectionRequests(shared_from_this(), std::move(snap), std::move(credential));
}

}  // namespace brm::connectcore
