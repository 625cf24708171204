// The connection engine: at most one connection (one device connected to its
// broker) at a time, with everything it needs built up and torn down
// together, and a generation number on every connection so that nothing of
// a replaced connection reaches the user.
//
// Connect builds the broker session, the stream openers, the "session" and
// "credential_grade" pools, the broker-authentication and credential-grade
// clients, the activity tracker and the step-up refresh loop, then runs the
// local proxy in the background. Its outcome arrives as events; every event
// of a connection passes the engine's event path, which drops those of stale
// or revoked generations, intercepts revocation, records the listener
// address and starts the installation probe once the broker session is
// ready.
//
// One reader/writer lock guards every field. Connect holds it for its whole
// run (a second Connect or a Disconnect waits); the event path takes it for
// each event, but the engine's Emitter is always called after it has been
// released. Closing objects of a connection never happens under the lock
// except inside Connect and revocation, which close what they replace.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "brokerauth/client.h"
#include "brokerstepup/store.h"
#include "brokerstepup/ticketstore.h"
#include "connectcore/connection_requests.h"
#include "connectcore/installation_probe.h"
#include "connectcore/stepup.h"
#include "credentialgrade/client.h"
#include "tls/tls.h"
#include "tunnelproxy/activity_tracker.h"
#include "tunnelsession/credentialgrade_opener.h"
#include "tunnelsession/device.h"
#include "tunnelsession/pool.h"
#include "tunnelsession/pool_config.h"
#include "tunnelsession/session.h"
#include "tunnelsession/session_opener.h"
#include "tunnelsession/tls.h"
#include "tunnelsession/validate.h"

namespace brm::connectcore {

class Engine;

// The engine's event sink: generation, name, positional arguments (a JSON
// array). An empty function drops every event.
using EmitterFunc = std::function<void(uint64_t generation, const std::string& name, const JSON& args)>;
using LogfFunc = std::function<void(const std::string& line)>;

// Everything the local proxy of one connection runs with.
struct TunnelRunArgs {
  std::string listenAddr;
  std::shared_ptr<tunnelsession::SessionOpener> opener;
  // Set only for TunnelRunWithPool.
  std::shared_ptr<tunnelsession::Pool> sessionPool;
  net::TLSConfig e2eTLS;
  std::string e2eServerName;
  // The connection's emitter (events pass the engine's event path).
  std::function<void(const std::string& name, const JSON& args)> emit;
  std::shared_ptr<brokerstepup::Store> stepUp;
  std::shared_ptr<ticketProviderAuto> tickets;
  std::shared_ptr<tunnelsession::WSSConnIDProvider> wssConnID;
  tunnelproxy::ActivityTrackerPtr tracker;
};
// Runs the proxy until ctx ends; returns its terminal error.
using TunnelRunFunc = std::function<Error(const Context& ctx, const TunnelRunArgs& args)>;

using HealthClientFactory = std::function<std::shared_ptr<HealthClient>(
    std::shared_ptr<tunnelsession::SessionOpener> opener, const net::TLSConfig& e2eTLS,
    const std::string& e2eServerName)>;
using CredentialGradeClientFactory = std::function<std::shared_ptr<credentialgrade::Client>(
    std::shared_ptr<tunnelsession::LeaseProvider> leases, const std::string& e2eServerName,
    const net::TLSConfig& e2eTLS)>;

// Injected dependencies; New fills in the defaults of absent members.
struct Deps {
  std::shared_ptr<brokerstepup::Store> StepUpStore;        // default: a new empty store
  std::shared_ptr<brokerstepup::TicketStore> TicketStore;  // default: a new empty store
  // Required: Connect fails without them.
  std::function<Result<tunnelsession::Device>(const Context& ctx, const std::string& deviceID)> ResolveDevice;
  std::function<Result<std::string>(const Context& ctx, const tunnelsession::Device& device)>
      BootNonceProvider;
  EmitterFunc Emitter;  // default: no events
  LogfFunc Logf;        // default: the standard logger
  // Replaces the engine's own snapshot of its fields.
  std::function<Snapshot()> SnapshotFunc;
  // default: tunnelsession::LoadTLSConfig (plain PEM key file)
  std::function<Result<tunnelsession::DeviceTLS>(const tunnelsession::Device& device)> LoadTLSConfig;
  // default: tunnelsession::LoadPoolConfigFromEnv
  std::function<Result<tunnelsession::PoolConfig>()> LoadPoolConfig;
  TunnelRunFunc TunnelRun;          // default: the local proxy without pools
  TunnelRunFunc TunnelRunWithPool;  // default: the local proxy with the "session" pool
  std::function<tunnelproxy::ActivityTrackerPtr()> NewActivityTracker;
  CredentialGradeClientFactory NewCredentialGradeClient;
  HealthClientFactory NewInstallationHealthClient;

  // Settings the engine leaves to their defaults unless given here.
  // Adjusts the broker session's settings just before it is created (a
  // test's dial and backoff).
  std::function<void(tunnelsession::SessionConfig& config)> AdjustSessionConfig;
  // Options added to both pools.
  std::vector<tunnelsession::PoolOption> PoolOptions;
  installationProbeConfig ProbeConfig;
};

// Substream-open and preface-write limits of a connection's broker session.
inline constexpr Duration kSessionOpenSubstreamTimeout = 20s;
inline constexpr Duration kSessionPrefaceWriteTimeout = 2s;

class Engine : public GenerationOracle, public std::enable_shared_from_this<Engine> {
 public:
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts a connection of deviceID in the background and returns once it
  // is set up; its outcome arrives as events. An error before the previous
  // connection is torn down leaves that connection running.
  Error Connect(const Context& ctx, const std::string& deviceID);
  // Ends the current connection (if any) and moves the generation; always
  // no error.
  Error Disconnect();

  bool IsFresh(uint64_t generation) override;
  // The device a generation's event belongs to, or nothing when the event is
  // stale (another generation is active, or a denied one sends anything but
  // its denial).
  std::optional<std::string> FreshEventDevice(uint64_t generation, const std::string& name);
  struct Identity {
    std::string DeviceID;
    uint64_t Generation = 0;
  };
  Identity ConnectionIdentity();
  std::string ActiveDevice();
  std::string ActiveAddr();
  std::optional<Context> SessionContext();
  std::shared_ptr<credentialgrade::Client> CredentialGradeClient();
  bool DeviceRevoked(const std::string& deviceID);
  bool IsCurrentInstallationProbe(uint64_t generation, uint64_t seq);
  // Resets the step-up and ticket stores.
  void ClearStepUp();

  // The loopback SSH endpoint of the current connection: started (replacing
  // a running one) once it listens, with its address; stopped; its address
  // while it runs, and the last error it recorded.
  Result<std::string> EnableNativeSSH(const Context& ctx, const std::string& listenAddr);
  Error DisableNativeSSH();
  std::string NativeSSHAddr();
  Error NativeSSHError();

  // UI requests on the current connection; ctx is not used (the
  // connection's own context carries every request).
  Result<brokerauth::TOTPStatus> RequestTOTPStatus(const Context& ctx);
  Result<brokerauth::BrokerStepUpResultPublic> MintStepUp(const Context& ctx, const std::string& code);
  Result<brokerauth::SessionTicketResultPublic> MintSessionTicket(const Context& ctx,
                                                                  const std::string& sessionID);
  // A request handle bound to (deviceID, generation); "session_changed"
  // unless that pair names the live connection.
  Result<ConnectionRequests> CaptureConnectionRequests(const std::string& deviceID, uint64_t generation);

  // What requests are bound to, read together.
  Snapshot snapshot();
  const std::shared_ptr<brokerstepup::Store>& stepUpStore() const { return deps_.StepUpStore; }
  const std::shared_ptr<brokerstepup::TicketStore>& ticketStore() const { return deps_.TicketStore; }
  void emit(uint64_t generation, const std::string& name, const JSON& args) const;
  void logf(const std::string& line) const;

  // The event path of a connection's emitter for generation G.
  void emitFromConnection(uint64_t generation, const std::string& name, const JSON& args);

 private:
  friend std::shared_ptr<Engine> New(Deps deps);
  explicit Engine(Deps deps);

  struct nativeSSHRun;
  // Stops the running endpoint, if any, and forgets it.
  void stopNativeSSHLocked();

  // What a replaced or ended connection still has to close.
  struct teardown {
    CancelFunc sessionCancel;
    CancelFunc probeCancel;
    tunnelproxy::ActivityTrackerPtr tracker;
    std::shared_ptr<tunnelsession::Pool> sessionPool;
    std::shared_ptr<tunnelsession::Pool> cgPool;
    tunnelsession::SessionPtr session;
    void run() const;
  };
  // Takes the connection's objects out of the fields and clears them all.
  teardown takeConnectionLocked();
  void resetStepUpAndTickets();
  // What the run task of a connection closes when its proxy ends.
  struct connObjects {
    Context ctx;
    CancelFunc cancel;
    tunnelsession::SessionPtr session;
    std::shared_ptr<tunnelsession::Pool> sessionPool;
    std::shared_ptr<tunnelsession::Pool> cgPool;
  };
  void runConnection(uint64_t generation, const tunnelsession::Device& device, TunnelRunArgs args,
                     const connObjects& objs);
  Snapshot snapshotLocked() const;
  void denyDevice(uint64_t generation, const std::string& deviceID);
  void startInstallationProbeForGeneration(uint64_t generation);

  Deps deps_;
  std::shared_mutex mu_;
  std::set<std::string> deniedDevices_;
  std::string generationDeviceID_;
  uint64_t deniedGeneration_ = 0;
  std::string activeDeviceID_;
  std::string activeAddr_;
  tunnelsession::SessionPtr activeSession_;
  std::shared_ptr<tunnelsession::WSSConnIDProvider> activeWSS_;
  std::shared_ptr<tunnelsession::SessionOpener> sessionOpener_;
  std::shared_ptr<tunnelsession::Pool> activeSessionPool_;
  std::shared_ptr<tunnelsession::CredentialGradeOpener> cgOpener_;
  std::shared_ptr<tunnelsession::Pool> activeCredentialGradePool_;
  std::shared_ptr<credentialgrade::Client> cgClient_;
  std::shared_ptr<BrokerAuthClient> brokerAuthClient_;
  std::optional<Context> sessionCtx_;
  CancelFunc sessionCancel_;
  CancelFunc installationProbeCancel_;
  uint64_t installationProbeSeq_ = 0;
  tunnelproxy::ActivityTrackerPtr activityTracker_;
  uint64_t activeGeneration_ = 0;
  std::optional<net::TLSConfig> activeE2ETLS_;
  std::string activeE2EServerName_;
  bool activePoolEnabled_ = false;
  // Set when the current connection is torn down; its emitter then drops
  // everything without waiting for the lock.
  std::shared_ptr<std::atomic<bool>> activeRetired_;
  std::shared_ptr<nativeSSHRun> nativeSSH_;
};

using EnginePtr = std::shared_ptr<Engine>;

// A new engine with the defaults filled in; generation 0, no connection.
EnginePtr New(Deps deps);

}  // namespace brm::connectcore
