// The App's device methods in process: the engine's dependencies (device
// lookup, boot nonce, TLS material), reloading devices.json, the partial
// success of an enrollment whose reload fails, revocation state and removal
// of the connected device.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "enrollflow/enrollflow.h"
#include "tests/app/enroll_server.h"
#include "tests/app/process.h"
#include "tests/testing/keyring_session.h"
#include "tests/testing/scoped.h"

namespace brm::app {
namespace {

using testing::EnrollServer;
using testing::ReadText;
using testing::ScopedEnv;
using testing::ScopedOverride;
namespace fs = std::filesystem;

// Keeps only the names of emitted events, which is enough to count them. The mutex is needed
// because the App may emit from whichever thread calls it: the concurrent removal test calls
// RemoveDevice from eight threads that share one shell.
class RecordingShell : public shell::Shell {
 public:
  Error Run(const shell::Options&) override { return {}; }
  void Emit(const std::string& name, const json&) override {
    std::lock_guard<std::mutex> lk(mu);
    names.push_back(name);
  }
  Result<std::string> SaveFileDialog(const Context&, const shell::SaveDialogOptions&) override {
    return std::string();
  }
  Error OpenURL(const Context&, const std::string&) override { return {}; }
  void Quit() override {}
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
  std::mutex mu;
  std::vector<std::string> names;
};

// A test sets `active` and `revoked` by hand before the App starts. Connect and EnableNativeSSH
// answer with errors, since no test here goes through them.
class FakeEngine : public engineAPI, public deviceRevocation {
 public:
  std::string active, revoked;
  std::atomic<int> disconnects{0};
  std::string ActiveAddr() override { return ""; }
  std::string ActiveDevice() override { return active; }
  void ClearStepUp() override {}
  Error Connect(const Context&, const std::string&) override { return Error::New("not used"); }
  // The generation stays at 1 for the life of the fake, even after Disconnect; only the device id
  // changes.
  connectionIdentity ConnectionIdentity() override { return {active, 1}; }
  Error DisableNativeSSH() override { return {}; }
  Error Disconnect() override {
    ++disconnects;
    // A disconnect also ends the active device, so a later ActiveDevice returns an empty id.
    // Removing another device afterwards would not count a second disconnect for the old one.
    active.clear();
    return {};
  }
  Result<std::string> EnableNativeSSH(const Context&, const std::string&) override {
    return Error::New("not used");
  }
  bool IsFresh(uint64_t) override { return true; }
  std::string NativeSSHAddr() override { return ""; }
  Error NativeSSHError() override { return {}; }
  std::optional<Context> SessionContext() override { return std::nullopt; }
  bool DeviceRevoked(const std::string& id) override { return id == revoked; }
};

// A fresh configuration folder for this test, plain-text keys allowed.
class DevicesTest : public ::testing::Test {
 protected:
  // The factory is replaced only while NewApp runs and is put back when this method returns, so
  // the App has to take its engine during construction. With the default null pointer the factory
  // yields nothing and the App runs without an engine.
  std::shared_ptr<App> newApp(std::shared_ptr<FakeEngine> engine = nullptr) {
    ScopedOverride<engineFactory> fake(newEngine, [engine](const engineDeps&) { return engine; });
    return NewApp();
  }
  void start(const std::shared_ptr<App>& a) { a->startup(Context::Background(), shell); }
  std::string appDir() const { return home.path() + "/brindlemark-connect"; }
  std::string devicesJSON() const { return appDir() + "/devices.json"; }
  // Replaces the whole file behind the App's back; a running App sees the change only at startup
  // or through reloadConfig. The stream is a temporary, so the text is flushed and closed before
  // the method returns.
  void writeDevices(const nlohmann::ordered_json& entries) {
    fs::create_directories(appDir());
    std::ofstream(devicesJSON()) << nlohmann::ordered_json{{"version", 2}, {"devices", entries}}.dump(2);
  }

  // Must stay declared before configHome, whose initializer reads the path. Members are destroyed
  // in reverse order, so the variable is restored before the folder object goes.
  testing::TempDir home;
  // Both put back what they found when the test ends.
  ScopedEnv configHome{"XDG_CONFIG_HOME", home.path()};
  ScopedEnv plaintextKeys{"BRM_KEYSTORE_ALLOW_PLAINTEXT", "1"};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
};

// One entry of devices.json. The paths lead nowhere, so lookups work on it while loading its files
// cannot. The protection also picks the key's suffix and format: "plaintext" gives ".key" and an
// empty format, "secret-service" gives ".key.enc" and "aesgcm-v1".
nlohmann::ordered_json entry(const std::string& id, const std::string& protection = "plaintext") {
  bool plain = protection == "plaintext";
  return {{"device_id", id},
          {"tenant_id", "acme"},
          {"tenant_display_name", ""},
          {"broker_url", "wss://broker.acme.test:18443/client"},
          {"broker_ca_path", "/nonexistent/broker-root.crt"},
          {"device_cert_path", "/nonexistent/" + id + ".crt"},
          {"device_key_path", "/nonexistent/" + id + (plain ? ".key" : ".key.enc")},
          {"e2e_ca_path", "/nonexistent/e2e-ca.crt"},
          {"e2e_server_name", "installation.acme.test"},
          {"listen_addr", ""},
          {"key_protection", protection},
          {"key_protection_format", plain ? "" : "aesgcm-v1"}};
}

constexpr const char* kID1 = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr const char* kID2 = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

TEST_F(DevicesTest, LookupsFollowTheLoadedConfigurationAndItsReloads) {
  auto a = newApp();
  EXPECT_EQ(a->resolveDevice(Context::Background(), kID1).err().Text(), "no config loaded");

  fs::create_directories(appDir());
  // Cut-off JSON makes the load in startup fail. The App still comes up: the failure shows in
  // ConfigStatus, and lookups answer as if startup had never run.
  std::ofstream(devicesJSON()) << "{";
  start(a);
  EXPECT_TRUE(a->ConfigStatus().count("error"));
  EXPECT_EQ(a->deviceEntry(kID1).err().Text(), "no config loaded");

  // A good file clears the start-up error; the first entry of an id wins.
  auto first = entry(kID1);
  first["tenant_id"] = "first";
  writeDevices({first, entry(kID1), entry(kID2, "secret-service")});
  ASSERT_TRUE(a->reloadConfig().ok());
  // The count is of entries, not of distinct ids: kID1 is written twice and kID2 once, which gives
  // "3". The comparison of the whole map also proves that the "error" key is gone.
  EXPECT_EQ(a->ConfigStatus(), (std::map<std::string, std::string>{
                                   {"path", devicesJSON()}, {"version", "2"}, {"devices", "3"}}));
  auto dev = a->resolveDevice(Context::Background(), kID1);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->TenantID, "first");
  // The entry has an empty listen_addr; the lookup turns it into loopback with port 0, which lets
  // the system choose a free port.
  EXPECT_EQ(dev->ListenAddr, "127.0.0.1:0");
  auto e = a->deviceEntry(kID2);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Metadata(), (devicekeys::Metadata{"secret-service", "aesgcm-v1"}));
  EXPECT_EQ(a->resolveDevice(Context::Background(), "nope").err().Text(), "device not found: nope");

  // The recorded backend, not the caller's idea of the device, decides:
  // here the user's keyring, which this process has no session bus to reach.
  testing::KeyringSession noKeyring;
  noKeyring.NoSession();
  tunnelsession::Device asked;
  asked.DeviceID = kID2;
  EXPECT_EQ(a->loadTLSConfig(asked).err().Text(),
            std::string("load device key for ") + kID2 +
                ": device key load failed for secret-service: not_available");

  // A failed reload keeps what was loaded and reports nothing to the status.
  std::ofstream(devicesJSON()) << "[]";
  EXPECT_FALSE(a->reloadConfig().ok());
  EXPECT_FALSE(a->ConfigStatus().count("error"));
  EXPECT_TRUE(a->resolveDevice(Context::Background(), kID1).ok());
}

TEST_F(DevicesTest, EngineDependenciesOfAnEnrolledDevice) {
  EnrollServer srv;
  if (!srv.ok()) GTEST_SKIP() << "no development broker root in this build";
  auto ca = testcerts::MakeCA("installation CA");
  auto a = newApp();
  start(a);
  auto enrolled = a->EnrollDevice(srv.Link(ca), "");
  ASSERT_TRUE(enrolled.ok()) << enrolled.err().Text();
  EXPECT_EQ(shell->Count("devices:changed"), 1);
  const std::string id = srv.deviceID();

  auto dev = a->resolveDevice(Context::Background(), id);
  ASSERT_TRUE(dev.ok());
  // EnrollDevice has reloaded the configuration by itself, since the lookup succeeds without a
  // call to reloadConfig. What it returned must equal, field by field, what the file yields.
  EXPECT_EQ(*dev, *enrolled);

  auto nonce = a->resolveBootNonce(Context::Background(), *dev);
  ASSERT_TRUE(nonce.ok()) << nonce.err().Text();
  // The nonce is the file's content as it stands, so a trailing newline in the file would end up
  // in the nonce.
  EXPECT_EQ(*nonce, ReadText(appDir() + "/devices/" + id + ".nonce"));
  EXPECT_EQ(nonce->size(), 43u);

  auto tls = a->loadTLSConfig(*dev);
  ASSERT_TRUE(tls.ok()) << tls.err().Text();
  EXPECT_EQ(tls->broker.server_name, srv.host());
  EXPECT_EQ(tls->broker.min_version, TLS1_3_VERSION);
  ASSERT_EQ(tls->broker.certificates.size(), 1u);
  EXPECT_TRUE(tls->broker.certificates[0].key);
  EXPECT_TRUE(tls->broker.root_cas);
  EXPECT_EQ(tls->installation.server_name, "installation.acme.test");
  EXPECT_EQ(tls->installation.min_version, TLS1_3_VERSION);
  // The device certificate belongs to the broker connection alone; the installation side is
  // configured without a client certificate.
  EXPECT_TRUE(tls->installation.certificates.empty());

  // Failures of later steps, after the key was loaded, and of the key itself.
  std::string root = dev->BrokerCAPath, rootPEM = ReadText(root);
  // The files are read again on each loadTLSConfig call, so overwriting one changes the next
  // result without a reload. Each file is put back before the next is damaged, to have one cause
  // per failure.
  std::ofstream(root) << "junk";
  EXPECT_EQ(a->loadTLSConfig(*dev).err().Text(), "broker CA " + root + ": append failed (not PEM?)");
  std::ofstream(root) << rootPEM;
  std::string cert = dev->DeviceCertPath, certPEM = ReadText(cert);
  // A well-formed certificate of another key, so the failure comes from matching certificate and
  // key and not from parsing. Only the start of the message is compared; the detail after the
  // colon is left open.
  std::ofstream(cert) << testcerts::MakeCA("not the device").cert_pem;
  EXPECT_EQ(a->loadTLSConfig(*dev).err().Text().rfind(
                "load device cert/key (" + cert + " + " + dev->DeviceKeyPath + "): ", 0),
            0u);
  std::ofstream(cert) << certPEM;
  // Shows that the restored files load again, so the next failure can only come from the missing
  // key.
  EXPECT_TRUE(a->loadTLSConfig(*dev).ok());
  fs::remove(dev->DeviceKeyPath);
  EXPECT_EQ(a->loadTLSConfig(*dev).err().Text(),
            "load device key for " + id + ": device key load failed for plaintext: not_found");
}

TEST_F(DevicesTest, AFailedReloadAfterEnrollmentIsASavedPartialSuccess) {
  EnrollServer srv;
  if (!srv.ok()) GTEST_SKIP() << "no development broker root in this build";
  auto ca = testcerts::MakeCA("installation CA");
  auto a = newApp();
  start(a);
  // Installed after start, so that the load at startup uses the real function and only the reload
  // inside EnrollDevice fails.
  ScopedOverride<decltype(loadConfig)> failingLoads(
      loadConfig,
      [](const std::string&) -> Result<deviceconfig::Config> { return Error::New("disk says no"); });
  auto enrolled = a->EnrollDevice(srv.Link(ca), "laptop");
  ASSERT_FALSE(enrolled.ok());
  const std::string id = srv.deviceID();
  EXPECT_EQ(enrolled.err().Text(), "enrollment_partial_success: device " + id +
                                       " saved in profile; token consumed. Restart Connect to reload the "
                                       "profile; do not reuse the token. If the device is still missing, "
                                       "contact your administrator.");
  // The typed error carries the cause separately: "disk says no" is absent from the text shown to
  // the user and is found only here.
  const auto* partial = enrolled.err().As<enrollflow::PartialSuccessError>();
  ASSERT_NE(partial, nullptr);
  EXPECT_TRUE(partial->Saved);
  EXPECT_FALSE(partial->ResponseIncomplete);
  EXPECT_EQ(partial->DeviceID, id);
  EXPECT_EQ(partial->Cause.Text(), "disk says no");
  EXPECT_EQ(shell->Count("devices:changed"), 0);

  // Stored on disk, but not in the loaded configuration until a reload works.
  auto listed = a->ListDevices();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Device.DeviceID, id);
  EXPECT_EQ(a->resolveDevice(Context::Background(), id).err().Text(), "device not found: " + id);
  // Puts the real loader back before the end of the scope; without it the reload below would fail
  // as well.
  failingLoads.Restore();
  ASSERT_TRUE(a->reloadConfig().ok());
  EXPECT_TRUE(a->resolveDevice(Context::Background(), id).ok());
}

TEST_F(DevicesTest, RevokedDevicesAreMarkedAndRemovingTheConnectedOneDisconnectsIt) {
  auto engine = std::make_shared<FakeEngine>();
  engine->revoked = kID1;
  engine->active = kID1;
  writeDevices({entry(kID1), entry(kID2)});
  auto a = newApp(engine);
  start(a);

  auto listed = a->ListDevices();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  // Compared as JSON because the test is about absent keys: a device that is not revoked must
  // leave out status and reason, not send them empty. The size check below also catches a key
  // added by accident.
  json first = (*listed)[0], second = (*listed)[1];
  EXPECT_EQ(first["status"], "denied");
  EXPECT_EQ(first["reason"], "device_revoked");
  EXPECT_FALSE(second.contains("status"));
  EXPECT_FALSE(second.contains("reason"));
  EXPECT_FALSE(second.contains("expires_at"));
  EXPECT_EQ(second.size(), 11u);

  // The order matters: kID1 is connected, so removing kID2 first shows that removing another
  // device leaves the connection alone.
  EXPECT_TRUE(a->RemoveDevice(kID2).ok());
  EXPECT_EQ(engine->disconnects, 0);
  EXPECT_TRUE(a->RemoveDevice(kID1).ok());
  EXPECT_EQ(engine->disconnects, 1);
  EXPECT_EQ(shell->Count("devices:changed"), 2);
  // RemoveDevice also refreshes the loaded configuration; no reloadConfig is called here. Removing
  // the same id again is an error, not a silent success.
  EXPECT_EQ(a->ConfigStatus()["devices"], "0");
  EXPECT_EQ(a->RemoveDevice(kID1).Text(), std::string("device \"") + kID1 + "\" not found");
}

TEST_F(DevicesTest, ConcurrentRemovalsKeepEachOthersChanges) {
  std::vector<std::string> ids;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (int i = 0; i < 8; ++i) {
    // The loop number fills the last two hex digits, so the ids run from ...2b00 to ...2b07 and
    // keep the UUID's length.
    ids.push_back(fmt::format("0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b{:02x}", i));
    entries.push_back(entry(ids.back()));
  }
  writeDevices(entries);
  auto a = newApp();
  start(a);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  // Each removal reads the list, drops one entry and stores the rest. If two threads started from
  // the same eight entries, the later write would bring back the device the other had removed.
  for (const auto& id : ids) {
    // The id is copied into the thread; the App and the counter are shared by reference, which
    // holds because all threads are joined before either goes away.
    threads.emplace_back([&, id] {
      if (!a->RemoveDevice(id).ok()) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  auto listed = a->ListDevices();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty()) << listed->size() << " devices came back";
}

}  // namespace
}  // namespace brm::app
