// The engine's generations, connect and disconnect, revocation and event
// path, with the local proxy replaced by a run the test controls.
#include "connectcore/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/signal.h"

namespace brm::connectcore {
namespace {

struct Event {
  uint64_t generation;
  std::string name;
  JSON args;
};

// Every event that left the engine.
// Shared with the engine's tasks, which may outlive a test.
class Events : public std::enable_shared_from_this<Events> {
 public:
  // The returned function holds a shared pointer to this object, so Events must be created with
  // make_shared. It takes the lock because the engine may emit from its own tasks while the test
  // reads.
  EmitterFunc Emitter() {
    return [self = shared_from_this()](uint64_t g, const std::string& name, const JSON& args) {
      std::lock_guard<std::mutex> lk(self->mu_);
      self->events_.push_back({g, name, args});
      self->cv_.notify_all();
    };
  }
  // Returns copies in order of arrival, so a test can index them without holding the lock.
  std::vector<Event> Named(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `count` events of that name have arrived.
  bool WaitFor(const std::string& name, size_t count = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    // Counts from the start of the test, not from the call: to wait for a second event of the same
    // name, pass 2. Returns false after 10 seconds.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.name == name ? 1 : 0;
      return n >= count;
    });
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A proxy run that lasts until its context ends or the test ends it.
struct Run {
  Context ctx;
  TunnelRunArgs args;
  // A test ends the run by sending the error that the proxy should return, with an empty Error for
  // a normal end.
  Chan<Error> finish{1};
  // Closed once the run has stopped waiting, whether its context ended or the test finished it.
  Signal ended;
  // Uses the emit function the engine gave to this particular run. It can still be called after
  // the run was replaced or stopped, which is how the tests produce late events.
  void Emit(const std::string& name, JSON args_) { args.emit(name, args_); }
};
using RunPtr = std::shared_ptr<Run>;

// Shared with the engine's run tasks, which may start after a test ended.
class Runs : public std::enable_shared_from_this<Runs> {
 public:
  // Stands in for the proxy: it records the run, then blocks until the context ends or the test
  // sends a result. Runs are kept in the order they started, so index 0 is the first connection
  // and index 1 the second.
  TunnelRunFunc Func() {
    return [self = shared_from_this()](const Context& ctx, const TunnelRunArgs& args) -> Error {
      auto r = std::make_shared<Run>();
      r->ctx = ctx;
      r->args = args;
      {
        std::lock_guard<std::mutex> lk(self->mu_);
        self->runs_.push_back(r);
        self->cv_.notify_all();
      }
      std::optional<Error> got;
      // Select returns the index of the case that fired: 0 for the ended context, 1 for a result,
      // and only then is got filled.
      int i = Select({SelectCase::On(ctx.Done()), SelectCase::Recv(r->finish, &got)});
      // Closed just before returning, so a test that waited on it knows the run is ending, but not
      // that the engine has already handled the returned error.
      r->ended.Close();
      return i == 0 ? ctx.Err() : *got;
    };
  }
  // The index counts from 0, so Wait(1) needs two recorded runs. Returns null if the run has not
  // started within 10 seconds.
  RunPtr Wait(size_t index) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return runs_.size() > index; })) return nullptr;
    return runs_[index];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RunPtr> runs_;
};

// The paths lead nowhere on purpose. Fixture supplies its own TLS loader, which returns an empty
// configuration without reading them.
tunnelsession::Device deviceFor(const std::string& id) {
  tunnelsession::Device d;
  d.DeviceID = id;
  d.TenantID = "tenant";
  d.BrokerURL = "wss://127.0.0.1:1/client";
  d.BrokerCAPath = "/nonexistent/broker.crt";
  d.DeviceCertPath = "/nonexistent/" + id + ".crt";
  d.DeviceKeyPath = "/nonexistent/" + id + ".key";
  d.E2ECAPath = "/nonexistent/e2e.crt";
  d.E2EServerName = "installation.test";
  return d;
}

// An engine whose dependencies are all supplied by the test, so that connecting needs no network,
// files or real proxy.
struct Fixture {
  std::shared_ptr<Events> eventsPtr = std::make_shared<Events>();
  std::shared_ptr<Runs> runsPtr = std::make_shared<Runs>();
  // These references are bound to the objects made just above, so the pointers must stay declared
  // before them.
  Events& events = *eventsPtr;
  Runs& runs = *runsPtr;
  // The callbacks below read nonce, poolErr and poolsEnabled under this mutex at each call, so
  // changing one of them alters the outcome of the next Connect.
  std::mutex mu;
  std::string nonce = "nonce";
  Error poolErr;
  bool poolsEnabled = false;
  EnginePtr engine;

  Fixture() {
    Deps d;
    d.ResolveDevice = [](const Context&, const std::string& id) -> Result<tunnelsession::Device> {
      // This one id is reserved for testing a failed lookup. Any other id resolves.
      if (id == "unknown") return Error::New("device not found: unknown");
      return deviceFor(id);
    };
    d.BootNonceProvider = [this](const Context&, const tunnelsession::Device&) -> Result<std::string> {
      std::lock_guard<std::mutex> lk(mu);
      return nonce;
    };
    d.LoadTLSConfig = [](const tunnelsession::Device&) -> Result<tunnelsession::DeviceTLS> {
      return tunnelsession::DeviceTLS{};
    };
    d.LoadPoolConfig = [this]() -> Result<tunnelsession::PoolConfig> {
      std::lock_guard<std::mutex> lk(mu);
      if (!poolErr.ok()) return poolErr;
      tunnelsession::PoolConfig c = tunnelsession::DefaultPoolConfig();
      c.Enabled = poolsEnabled;
      return c;
    };
    d.Emitter = events.Emitter();
    d.Logf = [](const std::string&) {};
    // Both ways of running the proxy record into the same list, so a test need not know which one
    // the engine chose.
    d.TunnelRun = runs.Func();
    d.TunnelRunWithPool = runs.Func();
    engine = New(std::move(d));
  }
  // Callbacks hold a pointer to this fixture. Disconnecting in the destructor body ends the
  // connection while the members they read still exist.
  ~Fixture() { engine->Disconnect(); }
};

TEST(Engine, ConnectingAnotherDeviceReplacesTheFirstSilently) {
  Fixture f;
  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-a").ok());
  RunPtr a = f.runs.Wait(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(f.engine->ConnectionIdentity().Generation, 1u);
  a->Emit("tunnel:listener_ready", JSON::array({"127.0.0.1:4000"}));
  EXPECT_EQ(f.engine->ActiveAddr(), "127.0.0.1:4000");

  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-b").ok());
  RunPtr b = f.runs.Wait(1);
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->ctx.IsDone()) << "the replaced connection's context is cancelled";
  auto id = f.engine->ConnectionIdentity();
  EXPECT_EQ(id.DeviceID, "dev-b");
  EXPECT_EQ(id.Generation, 2u);
  EXPECT_EQ(f.engine->ActiveAddr(), "") << "the new connection has no listener yet";

  // Late events of A never pass, and its end sends nothing.
  a->Emit("tunnel:listener_ready", JSON::array({"127.0.0.1:4001"}));
  a->Emit("tunnel:error", JSON::array({"late"}));
  a->ended.Wait();
  b->Emit("tunnel:listener_ready", JSON::array({"127.0.0.1:4002"}));
  ASSERT_TRUE(f.events.WaitFor("tunnel:listener_ready", 2));
  EXPECT_EQ(f.engine->ActiveAddr(), "127.0.0.1:4002");
  auto ready = f.events.Named("tunnel:listener_ready");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].generation, 1u);
  EXPECT_EQ(ready[1].generation, 2u);
  EXPECT_TRUE(f.events.Named("tunnel:error").empty());
  EXPECT_TRUE(f.events.Named("tunnel:stopped").empty());
  EXPECT_TRUE(f.events.Named("tunnel:fatal").empty());
  EXPECT_FALSE(f.engine->IsFresh(1));
  EXPECT_TRUE(f.engine->IsFresh(2));
  EXPECT_TRUE(f.engine->IsFresh(0));
  EXPECT_EQ(f.engine->FreshEventDevice(2, "tunnel:listener_ready"), "dev-b");
  EXPECT_EQ(f.engine->FreshEventDevice(1, "tunnel:listener_ready"), std::nullopt);
}

TEST(Engine, DisconnectSendsOneStoppedWithTheNewGenerationAndNothingWhenIdle) {
  Fixture f;
  ASSERT_TRUE(f.engine->Disconnect().ok());
  EXPECT_EQ(f.engine->ConnectionIdentity().Generation, 1u) << "an idle disconnect still moves the generation";
  EXPECT_EQ(f.events.Size(), 0u);

  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-a").ok());
  RunPtr a = f.runs.Wait(0);
  ASSERT_TRUE(a);
  ASSERT_TRUE(f.engine->Disconnect().ok());
  a->ended.Wait();
  ASSERT_TRUE(f.events.WaitFor("tunnel:stopped"));
  // Give a late run-task event every chance to show up before counting.
  a->Emit("tunnel:error", JSON::array({"late"}));
  auto stopped = f.events.Named("tunnel:stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].generation, 3u);
  EXPECT_EQ(stopped[0].args, JSON::array({"dev-a"}));
  EXPECT_EQ(f.engine->ActiveDevice(), "");
  EXPECT_FALSE(f.engine->SessionContext().has_value());
  EXPECT_EQ(f.engine->CredentialGradeClient(), nullptr);
  EXPECT_EQ(f.engine->FreshEventDevice(3, "tunnel:stopped"), "dev-a")
      << "the generation keeps the device it was started for";
}

// An empty error from the proxy is a normal stop, and any ordinary error is fatal and passes its
// text to the UI. Revocation is the exception and has its own test.
TEST(Engine, TheProxysEndGivesStoppedOrFatal) {
  Fixture f;
  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-a").ok());
  RunPtr a = f.runs.Wait(0);
  a->finish.Send(Error{});
  ASSERT_TRUE(f.events.WaitFor("tunnel:stopped"));
  // When the proxy ends by itself the generation stays at 1, unlike after a Disconnect. The next
  // connect then takes 2.
  EXPECT_EQ(f.events.Named("tunnel:stopped")[0].generation, 1u);
  EXPECT_EQ(f.engine->ActiveDevice(), "");

  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-a").ok());
  RunPtr b = f.runs.Wait(1);
  b->finish.Send(Error::New("listen 127.0.0.1:1: address already in use"));
  ASSERT_TRUE(f.events.WaitFor("tunnel:fatal"));
  auto fatal = f.events.Named("tunnel:fatal");
  EXPECT_EQ(fatal[0].generation, 2u);
  EXPECT_EQ(fatal[0].args, JSON::array({"listen 127.0.0.1:1: address already in use"}));
}

TEST(Engine, PoolConfigurationErrorsFailTheConnectAndReportOnlyWhenIdle) {
  Fixture f;
  f.poolErr = tunnelsession::NewPoolConfigError("BRM_SUBSTREAM_POOL_SESSION_SIZE", "99", "must be 1..16");
  Error err = f.engine->Connect(Context::Background(), "dev-a");
  ASSERT_FALSE(err.ok());
  ASSERT_TRUE(f.events.WaitFor("tunnel:fatal"));
  auto fatal = f.events.Named("tunnel:fatal");
  EXPECT_EQ(fatal[0].generation, 1u);
  EXPECT_EQ(fatal[0].args, JSON::array({err.Text()}));
  EXPECT_EQ(f.engine->FreshEventDevice(1, "tunnel:listener_ready"), "dev-a");

  f.poolErr = {};
  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-a").ok());
  RunPtr a = f.runs.Wait(0);
  f.poolErr = tunnelsession::NewPoolConfigError("BRM_SUBSTREAM_POOL_MAX_AGE", "1s", "must be 1m0s..15m0s");
  EXPECT_FALSE(f.engine->Connect(Context::Background(), "dev-b").ok());
  EXPECT_EQ(f.events.Named("tunnel:fatal").size(), 1u) << "no event while a connection runs";
  auto id = f.engine->ConnectionIdentity();
  EXPECT_EQ(id.DeviceID, "dev-a");
  EXPECT_EQ(id.Generation, 2u);
  EXPECT_FALSE(a->ctx.IsDone()) << "the running connection continues";
}

// The device lookup and the boot nonce are checked before the old connection is torn down, so a
// failure in either only returns an error.
TEST(Engine, FailuresBeforeTheTeardownLeaveTheRunningConnection) {
  Fixture f;
  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-a").ok());
  RunPtr a = f.runs.Wait(0);
  {
    std::lock_guard<std::mutex> lk(f.mu);
    f.nonce = "";
  }
  Error err = f.engine->Connect(Context::Background(), "dev-b");
  EXPECT_EQ(err.Text(), "connectcore: boot nonce for device dev-b is empty");
  EXPECT_EQ(f.engine->Connect(Context::Background(), "unknown").Text(), "device not found: unknown");
  EXPECT_EQ(f.engine->ActiveDevice(), "dev-a");
  EXPECT_FALSE(a->ctx.IsDone());

  // The dependencies are checked in the order they are needed: with none set the lookup is
  // reported, and once that is filled in the nonce provider is.
  Deps none;
  EXPECT_EQ(New(none)->Connect(Context::Background(), "x").Text(),
            "connectcore: ResolveDevice dependency is nil");
  none.ResolveDevice = [](const Context&, const std::string& id) -> Result<tunnelsession::Device> {
    return deviceFor(id);
  };
  EXPECT_EQ(New(none)->Connect(Context::Background(), "x").Text(),
            "connectcore: BootNonceProvider dependency is nil");
}

// Builds the arguments of a denial event: an array with one object, whose device_id must name the
// connected device for the engine to act on it.
JSON denied(const std::string& id) {
  return JSON::array({JSON{{"status", "denied"}, {"reason", "device_revoked"}, {"device_id", id}}});
}

TEST(Engine, RevocationIsReportedOnceAndTheDeviceStaysRefused) {
  Fixture f;
  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-a").ok());
  RunPtr a = f.runs.Wait(0);
  a->Emit("tunnel:device_denied", denied("dev-other"));
  a->Emit("tunnel:device_denied", JSON::array({"dev-a"}));
  EXPECT_EQ(f.engine->ActiveDevice(), "dev-a") << "a denial of another device, or malformed, is dropped";

  a->Emit("tunnel:device_denied", denied("dev-a"));
  a->Emit("tunnel:device_denied", denied("dev-a"));
  a->ended.Wait();
  a->Emit("tunnel:error", JSON::array({"after revocation"}));
  ASSERT_TRUE(f.events.WaitFor("tunnel:device_denied"));
  auto d = f.events.Named("tunnel:device_denied");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].generation, 1u);
  EXPECT_EQ(d[0].args, denied("dev-a"));
  EXPECT_FALSE(f.engine->IsFresh(1));
  EXPECT_EQ(f.engine->FreshEventDevice(1, "tunnel:device_denied"), "dev-a");
  EXPECT_EQ(f.engine->FreshEventDevice(1, "tunnel:stopped"), std::nullopt);
  EXPECT_TRUE(f.engine->DeviceRevoked("dev-a"));
  auto id = f.engine->ConnectionIdentity();
  EXPECT_EQ(id.DeviceID, "");
  EXPECT_EQ(id.Generation, 1u);
  EXPECT_TRUE(f.events.Named("tunnel:error").empty());

  EXPECT_EQ(f.engine->Connect(Context::Background(), "dev-a").Text(), "device_revoked");
  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-b").ok());
  EXPECT_EQ(f.engine->ConnectionIdentity().Generation, 2u);
  EXPECT_TRUE(f.events.Named("tunnel:stopped").empty());
  EXPECT_TRUE(f.events.Named("tunnel:fatal").empty());
}

TEST(Engine, TheProxyEndingWithRevocationRevokesTheDevice) {
  Fixture f;
  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-a").ok());
  RunPtr a = f.runs.Wait(0);
  // The revocation error arrives wrapped in another one, so the engine has to look through the
  // wrapping rather than compare texts. The result is a denial and not a fatal error.
  a->finish.Send(Error::Wrap("preflight broker handshake", tunnelsession::ErrDeviceRevoked));
  ASSERT_TRUE(f.events.WaitFor("tunnel:device_denied"));
  EXPECT_TRUE(f.engine->DeviceRevoked("dev-a"));
  EXPECT_TRUE(f.events.Named("tunnel:fatal").empty());
}

// Pools are off in the fixture by default, so the engine cannot ask the installation for its
// health and says so each time the session becomes ready.
TEST(Engine, SessionReadyWithoutPoolsReportsPoolDisabledOncePerReady) {
  Fixture f;
  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-a").ok());
  RunPtr a = f.runs.Wait(0);
  a->Emit("tunnel:session_ready", JSON::array({"wss://127.0.0.1:1/client"}));
  ASSERT_TRUE(f.events.WaitFor("tunnel:installation_unreachable"));
  a->Emit("tunnel:session_ready", JSON::array({"wss://127.0.0.1:1/client"}));
  ASSERT_TRUE(f.events.WaitFor("tunnel:installation_unreachable", 2));
  auto u = f.events.Named("tunnel:installation_unreachable");
  EXPECT_EQ(u[0].generation, 1u);
  EXPECT_EQ(
      u[0].args,
      JSON::array({JSON{{"reachable", false}, {"endpoint", "/api/health"}, {"reason", "pool_disabled"}}}));
}

// A request needs a device id and generation that both match the live connection.
TEST(Engine, RequestsNeedTheLivePairAndAConnection) {
  Fixture f;
  EXPECT_EQ(f.engine->MintStepUp(Context::Background(), "123456").err().Text(), "no_active_tunnel");
  EXPECT_EQ(f.engine->CaptureConnectionRequests("dev-a", 1).err().Text(), "session_changed");
  ASSERT_TRUE(f.engine->Connect(Context::Background(), "dev-a").ok());
  // Generation 0 is refused here, although IsFresh accepts it for events.
  EXPECT_EQ(f.engine->CaptureConnectionRequests("dev-a", 0).err().Text(), "session_changed");
  EXPECT_EQ(f.engine->CaptureConnectionRequests("", 1).err().Text(), "session_changed");
  EXPECT_EQ(f.engine->CaptureConnectionRequests("dev-b", 1).err().Text(), "session_changed");
  auto captured = f.engine->CaptureConnectionRequests("dev-a", 1);
  ASSERT_TRUE(captured.ok());
  EXPECT_EQ(captured->Generation(), 1u);

  // A ticket without a step-up token asks the UI for a step-up.
  auto ticket = f.engine->MintSessionTicket(Context::Background(), "sess-1");
  ASSERT_FALSE(ticket.ok());
  const auto* be = ticket.err().As<brokerauth::BackendError>();
  // The typed error has the same shape as a refusal from the backend, so a caller can treat a
  // missing token like any other 401.
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->Status, 401);
  EXPECT_EQ(be->Reason, "no_step_up_token");
  ASSERT_TRUE(f.events.WaitFor("tunnel:step_up_required"));
  EXPECT_EQ(f.events.Named("tunnel:step_up_required")[0].args, JSON::array({""}));

  ASSERT_TRUE(f.engine->Disconnect().ok());
  // The captured handle stays tied to generation 1. After the disconnect its requests fail instead
  // of moving to a later connection, and the same pair can no longer be captured.
  EXPECT_EQ(captured->RequestTOTPStatus().err().Text(), "session_changed_during_request");
  EXPECT_EQ(captured->RequestTOTPSetup().err().Text(), "session_changed_during_request");
  EXPECT_EQ(f.engine->CaptureConnectionRequests("dev-a", 1).err().Text(), "session_changed");
}

}  // namespace
}  // namespace brm::connectcore
