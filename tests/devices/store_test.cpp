#include "devices/store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "devicekeys/errors.h"
#include "devices/files.h"
#include "devices/nonce.h"
#include "tests/devices/testutil.h"
#ifndef _WIN32
#include "tests/testing/keyring_session.h"
#endif

namespace brm::devices {
namespace {

using testing::Exists;
using testing::ExpressibleMode;
using testing::Listing;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr const char* kID1 = "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kID2 = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";

// A key backend that writes a key file and a KEK file like the DPAPI one,
// with switches for failures, and remembers what it was asked to remove.
class FakeBackend : public devicekeys::Backend {
 public:
  bool failProtect = false;
  bool failRemove = false;
  std::vector<devicekeys::RemoveRequest> removed;

  Result<devicekeys::SecretBytes> Load(const Context&, const devicekeys::LoadRequest&) override {
    return Error::New("unused");
  }
  Error Probe(const Context&, const devicekeys::DeviceRef&) override { return {}; }
  Result<devicekeys::Metadata> Protect(const Context&, const devicekeys::ProtectRequest& req) override {
    if (failProtect) return devicekeys::NewKeyError(devicekeys::kCodeDenied, "dpapi", devicekeys::kOpProtect);
    keyPEM = std::string(req.KeyPEM);
    WriteAll(req.CertsDir + "/" + req.Ref.DeviceID + ".kek.dpapi", "kek");
    WriteAll(req.KeyPath, "sealed");
    return devicekeys::Metadata{"dpapi", "aesgcm-v1"};
  }
  Error Remove(const Context&, const devicekeys::RemoveRequest& req) override {
    removed.push_back(req);
    if (failRemove)
      return devicekeys::NewKeyError(devicekeys::kCodeNotAvailable, "dpapi", devicekeys::kOpRemove);
    return {};
  }
  devicekeys::ProtectionView View(const devicekeys::Metadata& m) const override {
    return {"dpapi", m.Format, false};
  }
  std::string keyPEM;
};

// Collects log lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    prev_ = SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_ += std::string(line);
    });
  }
  ~LogCapture() { SetLogSink(prev_); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  LogSink prev_;
  std::mutex mu_;
  std::string lines_;
};

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    store.DevicesPath = dir / "cfg/devices.json";
    store.CertsDir = dir / "cfg/devices";
    key = testing::NewP256Key();
    ASSERT_TRUE(key);
  }

  enrollment::EnrollResult Result(const std::string& id, std::string chain = "") {
    enrollment::EnrollResult r;
    r.DeviceID = id;
    r.TenantID = "acme";
    r.DeviceCertPEM = testing::SelfSignedPEM(key, "device-" + id, time(nullptr) + 86400);
    r.IntermediateChainPEM = std::move(chain);
    return r;
  }

  brm::Result<tunnelsession::Device> AddWith(const std::shared_ptr<devicekeys::Backend>& backend,
                                             const std::string& id, const std::string& listen = "") {
    return store.AddWithKeyBackend(Context::Background(), backend, key, Result(id),
                                   "wss://broker:18443/client", dir / "broker-root.crt",
                                   dir / "e2e-ca-ab.crt", "install.example", listen);
  }

  TempDir dir;
  Store store;
  net::PKeyPtr key;
};

TEST_F(StoreTest, AddWritesEveryFileWithItsModeAndTheEntry) {
  std::string chain = testing::SelfSignedPEM(testing::NewP256Key(), "intermediate", time(nullptr) + 86400);
  auto r = Result(kID1, chain);
  auto dev = store.Add(key, r, "wss://broker:18443/client", dir / "broker-root.crt", dir / "e2e-ca-ab.crt",
                       "install.example", "");
  ASSERT_TRUE(dev.ok()) << dev.err().Text();

  const std::string base = store.CertsDir + "/" + kID1;
  EXPECT_EQ(dev->DeviceID, kID1);
  EXPECT_EQ(dev->TenantDisplayName, "acme (M1+ enrolled)");
  EXPECT_EQ(dev->DeviceCertPath, base + ".crt");
  EXPECT_EQ(dev->DeviceKeyPath, base + ".key");
  EXPECT_EQ(dev->ListenAddr, "127.0.0.1:0");

  EXPECT_EQ(ModeOf(store.CertsDir), 0700);
  EXPECT_EQ(ModeOf(dir / "cfg"), 0700);
  EXPECT_EQ(ModeOf(store.DevicesPath), 0600);
  EXPECT_EQ(ModeOf(base + ".crt"), ExpressibleMode(0644));
  EXPECT_EQ(ModeOf(base + ".key"), 0600);
  EXPECT_EQ(ModeOf(base + ".nonce"), 0600);
  EXPECT_EQ(Listing(store.CertsDir),
            (std::vector<std::string>{std::string(kID1) + ".crt", std::string(kID1) + ".key",
                                      std::string(kID1) + ".nonce"}));

  // Device certificate first, then a line feed and the chain.
  const std::string cert = ReadAll(base + ".crt");
  EXPECT_EQ(cert, r.DeviceCertPEM + "\n" + chain);
  EXPECT_EQ(testing::FirstCertCN(cert), std::string("device-") + kID1);

  // The key file is the SEC 1 PEM of the very key we passed in.
  const std::string keyPEM = ReadAll(base + ".key");
  EXPECT_TRUE(keyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << keyPEM;
  BIO* bio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, key.get()), 1);
  EVP_PKEY_free(back);

  auto nonce = readNonceFile(base + ".nonce", kID1);
  ASSERT_TRUE(nonce.ok()) << nonce.err().Text();
  EXPECT_EQ(nonce->size(), 43u);

  auto entries = store.ListEntries();
  ASSERT_TRUE(entries.ok()) << entries.err().Text();
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = entries->front();
  EXPECT_EQ(e.TunnelDevice(), *dev);
  EXPECT_EQ(e.KeyProtection, "plaintext");
  EXPECT_EQ(e.KeyProtectionFormat, "");
  EXPECT_EQ(e.BrokerURL, "wss://broker:18443/client");
  EXPECT_EQ(e.E2EServerName, "install.example");

  // The written form is the configuration's own.
  EXPECT_EQ(ReadAll(store.DevicesPath), deviceconfig::MarshalConfig({2, *entries}));
}

TEST_F(StoreTest, EncryptingBackendGetsEncKeyPathAndMetadataIsRecorded) {
  auto backend = std::make_shared<FakeBackend>();
  auto dev = AddWith(backend, kID1, "127.0.0.5:8080");
  ASSERT_TRUE(dev.ok()) << dev.err().Text();
  EXPECT_EQ(dev->DeviceKeyPath, store.CertsDir + "/" + kID1 + ".key.enc");
  EXPECT_EQ(dev->ListenAddr, "127.0.0.5:8080");
  EXPECT_TRUE(backend->keyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(backend->keyPEM.ends_with("-----END EC PRIVATE KEY-----\n"));
  auto entries = store.ListEntries();
  ASSERT_TRUE(entries.ok()) << entries.err().Text();
  EXPECT_EQ(entries->front().Metadata(), (devicekeys::Metadata{"dpapi", "aesgcm-v1"}));
}

TEST_F(StoreTest, DuplicateIdLeavesEveryFileUntouched) {
  ASSERT_TRUE(AddWith(devicekeys::NewPlaintextBackend(), kID1).ok());
  const auto before = Listing(store.CertsDir);
  const std::string json = ReadAll(store.DevicesPath);
  const std::string cert = ReadAll(store.CertsDir + "/" + kID1 + ".crt");
  const std::string keyFile = ReadAll(store.CertsDir + "/" + kID1 + ".key");
  const std::string nonce = ReadAll(store.CertsDir + "/" + kID1 + ".nonce");

  auto backend = std::make_shared<FakeBackend>();
  auto dup = AddWith(backend, kID1);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.err().Text(), std::string("device \"") + kID1 + "\" already enrolled");
  EXPECT_TRUE(backend->removed.empty());
  EXPECT_TRUE(backend->keyPEM.empty());
  EXPECT_EQ(Listing(store.CertsDir), before);
  EXPECT_EQ(ReadAll(store.DevicesPath), json);
  EXPECT_EQ(ReadAll(store.CertsDir + "/" + kID1 + ".crt"), cert);
  EXPECT_EQ(ReadAll(store.CertsDir + "/" + kID1 + ".key"), keyFile);
  EXPECT_EQ(ReadAll(store.CertsDir + "/" + kID1 + ".nonce"), nonce);
}

// Failures after the key was protected undo everything: no key, KEK, nonce
// or certificate file, devices.json as it was, and the backend asked to
// remove the key with the metadata it returned.
TEST_F(StoreTest, FailureAfterProtectCleansUp) {
  struct Case {
    const char* name;
    std::function<void(StoreTest&)> breakIt;
    std::string listen;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"cert target is a folder",
       [](StoreTest& t) { std::filesystem::create_directories(t.store.CertsDir + "/" + kID2 + ".crt/x"); },
       "", "write cert: rename "},
      {"nonce target is a folder",
       [](StoreTest& t) { std::filesystem::create_directories(t.store.CertsDir + "/" + kID2 + ".nonce"); },
       "", "write nonce: create nonce file "},
      {"device fails validation", [](StoreTest&) {}, "localhost:8080", ""},
      {"devices.json cannot be replaced",
       [](StoreTest& t) {
         // A folder beside it blocks the temporary file.
         std::filesystem::create_directories(t.store.DevicesPath + ".tmp/x");
       },
       "", "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    store.DevicesPath = fresh / "devices.json";
    store.CertsDir = fresh / "devices";
    ASSERT_TRUE(AddWith(devicekeys::NewPlaintextBackend(), kID1).ok());
    c.breakIt(*this);
    const auto before = Listing(store.CertsDir);
    const std::string json = ReadAll(store.DevicesPath);

    auto backend = std::make_shared<FakeBackend>();
    auto res = AddWith(backend, kID2, c.listen);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.err().Text().starts_with(c.wantPrefix)) << res.err().Text();
    EXPECT_EQ(Listing(store.CertsDir), before);
    EXPECT_FALSE(Exists(store.CertsDir + "/" + kID2 + ".key.enc"));
    EXPECT_FALSE(Exists(store.CertsDir + "/" + kID2 + ".kek.dpapi"));
    EXPECT_EQ(ReadAll(store.DevicesPath), json);
    ASSERT_EQ(backend->removed.size(), 1u);
    EXPECT_EQ(backend->removed[0].Ref.DeviceID, kID2);
    EXPECT_EQ(backend->removed[0].Ref.TenantID, "acme");
    EXPECT_EQ(backend->removed[0].Meta, (devicekeys::Metadata{"dpapi", "aesgcm-v1"}));
    EXPECT_EQ(backend->removed[0].KeyPath, store.CertsDir + "/" + kID2 + ".key.enc");
  }
}

TEST_F(StoreTest, ProtectFailureIsWrappedAndRemovesWithEmptyMetadata) {
  auto backend = std::make_shared<FakeBackend>();
  backend->failProtect = true;
  auto res = AddWith(backend, kID1);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().Text(), "protect device key: device key protect failed for dpapi: denied");
  ASSERT_NE(res.err().As<devicekeys::KeyError>(), nullptr);
  ASSERT_EQ(backend->removed.size(), 1u);
  EXPECT_EQ(backend->removed[0].Meta, devicekeys::Metadata{});
  EXPECT_TRUE(Listing(store.CertsDir).empty());
  EXPECT_FALSE(Exists(store.DevicesPath));
}

TEST_F(StoreTest, AddRefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::shared_ptr<devicekeys::Backend> backend;
    std::string id;
    std::function<void(StoreTest&)> prepare;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no backend", nullptr, kID1, nullptr, "device key backend is nil"},
      {"id not a UUID", devicekeys::NewPlaintextBackend(), "../evil", nullptr,
       "invalid device_id \"../evil\" (not a UUID)"},
      {"certs dir is a file", devicekeys::NewPlaintextBackend(), kID1,
       [](StoreTest& t) {
         std::filesystem::create_directories(t.dir / "cfg");
         WriteAll(t.store.CertsDir, "x");
       },
       "mkdir certs: not a directory"},
      {"certs dir too open", devicekeys::NewPlaintextBackend(), kID1,
       [](StoreTest& t) {
         std::filesystem::create_directories(t.store.CertsDir);
         ::chmod(t.store.CertsDir.c_str(), 0755);
       },
       "mkdir certs: mode 0755, want 0700"},
      {"devices.json unreadable", devicekeys::NewPlaintextBackend(), kID1,
       [](StoreTest& t) {
         std::filesystem::create_directories(t.store.CertsDir);
         ::chmod(t.store.CertsDir.c_str(), 0700);
         WriteAll(t.store.DevicesPath, "{\"version\": 1}");
       },
       "read existing devices: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!kStrictPermissions && c.want.find("mode") != std::string::npos) continue;
    std::filesystem::remove_all(dir / "cfg");
    if (c.prepare) c.prepare(*this);
    auto res = store.AddWithKeyBackend(Context::Background(), c.backend, key, Result(c.id),
                                       "wss://b:18443/client", "ca", "e2e", "srv", "");
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.err().Text().starts_with(c.want)) << res.err().Text();
    std::error_code ec;
    if (std::filesystem::is_directory(store.CertsDir, ec)) {
      EXPECT_TRUE(Listing(store.CertsDir).empty());
    }
  }
}

TEST_F(StoreTest, NonECKeyFailsToMarshalBeforeProtect) {
  key = net::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  auto backend = std::make_shared<FakeBackend>();
  auto res = AddWith(backend, kID1);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.err().Text().starts_with("marshal key: ")) << res.err().Text();
  EXPECT_TRUE(backend->keyPEM.empty());
  EXPECT_TRUE(backend->removed.empty());
}

TEST_F(StoreTest, ListEntriesOfMissingFileIsEmpty) {
  auto entries = store.ListEntries();
  ASSERT_TRUE(entries.ok()) << entries.err().Text();
  EXPECT_TRUE(entries->empty());
}

TEST_F(StoreTest, RemoveDropsEntryThenKeyMaterial) {
  auto backend = std::make_shared<FakeBackend>();
  ASSERT_TRUE(AddWith(devicekeys::NewPlaintextBackend(), kID1).ok());
  ASSERT_TRUE(AddWith(backend, kID2).ok());
  WriteAll(dir / "broker-root.crt", "ca");

  // Plaintext device: its backend deletes the key; the store the rest.
  ASSERT_TRUE(store.Remove(kID1).ok());
  EXPECT_EQ(Listing(store.CertsDir),
            (std::vector<std::string>{std::string(kID2) + ".crt", std::string(kID2) + ".kek.dpapi",
                                      std::string(kID2) + ".key.enc", std::string(kID2) + ".nonce"}));
  auto entries = store.ListEntries();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().DeviceID, kID2);

  // The last one: "devices": [] and no files of it (the DPAPI backend
  // deletes key and KEK without needing DPAPI); CA files stay.
  LogCapture log;
  ASSERT_TRUE(store.RemoveWithContext(Context::Background(), kID2).ok());
  EXPECT_TRUE(Listing(store.CertsDir).empty());
  EXPECT_TRUE(Exists(dir / "broker-root.crt"));
  auto json = nlohmann::json::parse(ReadAll(store.DevicesPath));
  EXPECT_EQ(json, nlohmann::json::parse(R"({"version": 2, "devices": []})"));
  EXPECT_EQ(ReadAll(store.DevicesPath), "{\n  \"version\": 2,\n  \"devices\": []\n}");
  EXPECT_EQ(ModeOf(store.DevicesPath), 0600);
  EXPECT_EQ(log.Text().find("device_key"), std::string::npos) << log.Text();
}

#ifndef _WIN32
// The keyring (Secret Service) is a Linux desktop's.
TEST_F(StoreTest, RemoveWithRefusingBackendLogsAndSucceeds) {
  ASSERT_TRUE(AddWith(devicekeys::NewPlaintextBackend(), kID1).ok());
  // Rewrite the entry as a secret-service key; selection works, but with no
  // session bus there is no keyring to take the KEK from.
  ::brm::testing::KeyringSession noKeyring;
  noKeyring.NoSession();
  auto entries = store.ListEntries();
  ASSERT_TRUE(entries.ok());
  (*entries)[0].KeyProtection = "secret-service";
  (*entries)[0].KeyProtectionFormat = "aesgcm-v1";
  (*entries)[0].DeviceKeyPath = store.CertsDir + "/" + kID1 + ".key.enc";
  WriteAll(store.DevicesPath, deviceconfig::MarshalConfig({2, *entries}));
  WriteAll(store.CertsDir + "/" + kID1 + ".key.enc", "sealed");
  LogCapture log;
  ASSERT_TRUE(store.Remove(kID1).ok());
  EXPECT_NE(log.Text().find(std::string("device_key_cleanup_failed device_id=") + kID1 +
                            " err=device key remove failed for secret-service: not_available"),
            std::string::npos)
      << log.Text();
  // The store deletes the recorded key file itself anyway; the old plain
  // one is no longer referenced and stays.
  EXPECT_EQ(Listing(store.CertsDir), (std::vector<std::string>{std::string(kID1) + ".key"}));
}

#endif

TEST_F(StoreTest, RemoveRefusals) {
  ASSERT_TRUE(AddWith(devicekeys::NewPlaintextBackend(), kID1).ok());
  const std::string json = ReadAll(store.DevicesPath);
  auto unknown = store.Remove(kID2);
  EXPECT_EQ(unknown.Text(), std::string("device \"") + kID2 + "\" not found");
  EXPECT_EQ(ReadAll(store.DevicesPath), json);

  // The id is checked before devices.json is read: a broken file does not matter.
  WriteAll(store.DevicesPath, "not json");
  EXPECT_EQ(store.Remove("1234").Text(), "invalid device_id \"1234\" (not a UUID)");
  EXPECT_TRUE(store.Remove(kID1).Text().starts_with("read existing devices: parse "))
      << store.Remove(kID1).Text();
}

TEST(DefaultStoreTest, UsesTheUserConfigFolder) {
#ifdef _WIN32
  const char* const kVar = "APPDATA";  // the roaming application-data folder
#else
  const char* const kVar = "XDG_CONFIG_HOME";
#endif
  TempDir dir;
  const char* old = getenv(kVar);
  std::string saved = old ? old : "";
  setenv(kVar, dir.path().c_str(), 1);
  auto store = DefaultStore();
  if (old) {
    setenv(kVar, saved.c_str(), 1);
  } else {
    unsetenv(kVar);
  }
  ASSERT_TRUE(store.ok()) << store.err().Text();
  EXPECT_EQ(store->DevicesPath, dir.path() + "/brindlemark-connect/devices.json");
  EXPECT_EQ(store->CertsDir, dir.path() + "/brindlemark-connect/devices");
}

}  // namespace
}  // namespace brm::devices
