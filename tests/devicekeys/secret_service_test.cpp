// The Secret Service backend against a real keyring: gnome-keyring-daemon in
// a private D-Bus session started by each test (tests/testing/keyring_session.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "devicekeys/aesgcm.h"
#include "devicekeys/backend.h"
#include "tests/testing/keyring_session.h"
#include "testutil.h"

namespace brm::devicekeys {
namespace {

using ::brm::testing::KeyringSession;
using ::brm::testing::RunCommand;
using testing::ExpectKeyError;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
namespace fs = std::filesystem;

const std::string kPEM =
    "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIFakeKeyBytesForTheKeyring\n-----END EC PRIVATE KEY-----\n";
const Metadata kMeta{"secret-service", "aesgcm-v1"};
const DeviceRef kA{"5c2e9a14-3b7d-4f60-8e21-9d4c7a1b0f36", "acme"};
const DeviceRef kB{"e41b7d02-9c3a-4d85-b6f1-2a0e8c5d7b94", "acme"};

template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}
// The associated data of the key file, as the DPAPI backend writes it.
const std::string kAADLabel = bytes("brindlemark-connect/device-key\0aesgcm-v1\0");

class SecretServiceTest : public ::testing::Test {
 protected:
  void startKeyring() {
    if (!keyring_.Start()) GTEST_SKIP() << "no keyring daemon to test against: " << keyring_.StartError();
  }
  std::string keyPath(const DeviceRef& r) const {
    return dir_.path() + "/devices/" + r.DeviceID + ".key.enc";
  }
  Result<Metadata> protect(const DeviceRef& r) {
    return backend_->Protect(ctx_, ProtectRequest{r, kPEM, keyPath(r), dir_.path() + "/devices"});
  }
  Result<SecretBytes> load(const DeviceRef& r) {
    return backend_->Load(ctx_, LoadRequest{r, kMeta, keyPath(r)});
  }
  Error remove(const DeviceRef& r) { return backend_->Remove(ctx_, RemoveRequest{r, kMeta, keyPath(r)}); }
  // secret-tool's view of the device's item (empty output when there is none).
  static std::string search(const DeviceRef& r, const char* purpose = "device-kek") {
    return RunCommand({"secret-tool", "search", "--all", "purpose", purpose, "device_id", r.DeviceID}).out;
  }

  KeyringSession keyring_;
  TempDir dir_;
  Context ctx_;
  // The bounds stay well inside the test's own time-out, should a prompt hang.
  std::shared_ptr<Backend> backend_ = NewSecretServiceBackend({5s, 30s});
};

TEST_F(SecretServiceTest, ProtectedKeyLoadsBackAndItsKEKIsAVisibleKeyringItem) {
  startKeyring();
  ASSERT_TRUE(backend_->Probe(ctx_, DeviceRef{}).ok());
  // The probe's item is gone again.
  EXPECT_EQ(search(DeviceRef{}, "probe"), "");

  auto m = protect(kA);
  ASSERT_TRUE(m.ok()) << m.err().Text();
  EXPECT_EQ(*m, kMeta);
  auto key = load(kA);
  ASSERT_TRUE(key.ok()) << key.err().Text();
  EXPECT_EQ(key->view(), kPEM);
  EXPECT_EQ(backend_->View(*m), (ProtectionView{"secret-service", "aesgcm-v1", false}));

  // A user finds the item by name in the login keyring, with its attributes.
  const std::string listed = search(kA);
  EXPECT_NE(listed.find("label = Brindlemark Connect device key protection (tenant acme, device " +
                        kA.DeviceID + ")"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("attribute.tenant_id = acme"), std::string::npos) << listed;
  EXPECT_NE(listed.find("schema = com.brindlemark.Connect.DeviceKey"), std::string::npos) << listed;
  EXPECT_EQ(search(kB), "");

  // The key file is the DPAPI backend's blob: the PEM opens under the KEK
  // from the keyring with the same associated data, and nothing else is in it.
  EXPECT_EQ(ModeOf(keyPath(kA)), 0600u);
  EXPECT_EQ(ModeOf(dir_.path() + "/devices"), 0700u);
  const std::string file = ReadAll(keyPath(kA));
  EXPECT_EQ(file.find(kPEM.substr(0, 20)), std::string::npos);
  auto blob = nlohmann::ordered_json::parse(file);
  std::vector<std::string> keys;
  for (auto& [k, v] : blob.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "nonce", "ciphertext"}));
  EXPECT_EQ(blob["version"], "aesgcm-v1");
  // (secret-tool writes the raw bytes of a secret that is not text.)
  auto kek = RunCommand({"secret-tool", "lookup", "purpose", "device-kek", "device_id", kA.DeviceID});
  ASSERT_EQ(kek.out.size(), kKEKSize);
  auto opened = OpenAESGCM(kek.out, *Base64URLDecode(blob["nonce"].get<std::string>()),
                           kAADLabel + kA.DeviceID + std::string(1, '\0') + "acme",
                           *Base64URLDecode(blob["ciphertext"].get<std::string>()));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->view(), kPEM);
  // No file of its own for the KEK.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() + "/devices"), fs::directory_iterator{}), 1);
}

TEST_F(SecretServiceTest, AlteredOrForeignKeyFilesAreCorruptAMissingKEKIsNotFound) {
  startKeyring();
  ASSERT_TRUE(protect(kA).ok());
  ASSERT_TRUE(protect(kB).ok());
  const std::string good = ReadAll(keyPath(kA));

  // One character of the ciphertext changed.
  auto blob = nlohmann::ordered_json::parse(good);
  std::string ct = blob["ciphertext"].get<std::string>();
  ct[5] = ct[5] == 'A' ? 'B' : 'A';
  blob["ciphertext"] = ct;
  WriteAll(keyPath(kA), blob.dump());
  ExpectKeyError(load(kA).err(), kCodeCorrupt, kBackendSecretService, kOpLoad);

  // A's file at B's path: B's KEK and B's binding refuse it.
  WriteAll(keyPath(kA), good);
  WriteAll(keyPath(kB), good);
  auto foreign = load(kB);
  ExpectKeyError(foreign.err(), kCodeCorrupt, kBackendSecretService, kOpLoad);
  EXPECT_EQ(foreign.err().Text(), "device key load failed for secret-service: corrupt");
  ASSERT_TRUE(load(kA).ok());

  // The item deleted behind the program's back.
  ASSERT_EQ(RunCommand({"secret-tool", "clear", "purpose", "device-kek", "device_id", kA.DeviceID}).status,
            0);
  ASSERT_EQ(search(kA), "");
  ExpectKeyError(load(kA).err(), kCodeNotFound, kBackendSecretService, kOpLoad);
  // A recorded pair of another backend is not this backend's to open.
  ExpectKeyError(backend_->Load(ctx_, LoadRequest{kB, {"dpapi", "aesgcm-v1"}, keyPath(kB)}).err(),
                 kCodeUnsupported, kBackendSecretService, kOpLoad);
}

TEST_F(SecretServiceTest, RemovalDeletesItemAndFileAndAFailedProtectLeavesNoItem) {
  startKeyring();
  ASSERT_TRUE(protect(kA).ok());
  ASSERT_TRUE(protect(kB).ok());
  Error err = remove(kA);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(search(kA), "");
  EXPECT_FALSE(fs::exists(keyPath(kA)));
  // Only that device's material.
  EXPECT_NE(search(kB), "");
  EXPECT_TRUE(load(kB).ok());
  // Already gone: still removed.
  EXPECT_TRUE(remove(kA).ok());

  // The key file cannot be written (a folder is in its place): no KEK stays.
  fs::create_directories(keyPath(kA) + "/x");
  auto m = protect(kA);
  ExpectKeyError(m.err(), kCodeNotAvailable, kBackendSecretService, kOpProtect);
  EXPECT_EQ(search(kA), "");
}

TEST_F(SecretServiceTest, AKeyringDaemonRestartedWhileTheProgramRunsStillServes) {
  startKeyring();
  ASSERT_TRUE(protect(kA).ok());
  ASSERT_TRUE(load(kA).ok());
  ASSERT_TRUE(keyring_.RestartDaemon()) << "the keyring daemon did not come back";
  auto key = load(kA);
  ASSERT_TRUE(key.ok()) << key.err().Text();
  EXPECT_EQ(key->view(), kPEM);
  EXPECT_TRUE(protect(kB).ok());
  EXPECT_TRUE(remove(kA).ok());
  EXPECT_EQ(search(kA), "");
}

TEST_F(SecretServiceTest, ALockedKeyringThatStaysLockedIsNotAvailable) {
  startKeyring();
  ASSERT_TRUE(protect(kA).ok());
  // Locked; without a display the unlock prompt cannot be answered, as when
  // the user dismisses it.
  ASSERT_EQ(RunCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                        "array:objpath:/org/freedesktop/secrets/collection/login"})
                .status,
            0);
  ExpectKeyError(load(kA).err(), kCodeNotAvailable, kBackendSecretService, kOpLoad);
  ExpectKeyError(backend_->Probe(ctx_, DeviceRef{}), kCodeNotAvailable, kBackendSecretService, kOpProbe);
  ExpectKeyError(protect(kB).err(), kCodeNotAvailable, kBackendSecretService, kOpProtect);
  // Nothing is removed while the keyring refuses: the key file stays too.
  ExpectKeyError(remove(kA), kCodeNotAvailable, kBackendSecretService, kOpRemove);
  EXPECT_TRUE(fs::exists(keyPath(kA)));
}

TEST_F(SecretServiceTest, WithoutASessionBusEveryOperationIsNotAvailable) {
  keyring_.NoSession();
  Error probe = backend_->Probe(ctx_, DeviceRef{});
  ExpectKeyError(probe, kCodeNotAvailable, kBackendSecretService, kOpProbe);
  EXPECT_EQ(probe.Text(), "device key probe failed for secret-service: not_available");
  ExpectKeyError(protect(kA).err(), kCodeNotAvailable, kBackendSecretService, kOpProtect);
  EXPECT_FALSE(fs::exists(keyPath(kA)));
  WriteAll(dir_.path() + "/a.key.enc", "{}");
  ExpectKeyError(backend_->Load(ctx_, LoadRequest{kA, kMeta, dir_.path() + "/a.key.enc"}).err(),
                 kCodeNotAvailable, kBackendSecretService, kOpLoad);
  ExpectKeyError(backend_->Remove(ctx_, RemoveRequest{kA, kMeta, dir_.path() + "/a.key.enc"}),
                 kCodeNotAvailable, kBackendSecretService, kOpRemove);
  EXPECT_TRUE(fs::exists(dir_.path() + "/a.key.enc"));
  // What enrollment on Linux picks, with and without the plaintext opt-in.
  ExpectKeyError(BackendForPlatform("linux", false)->Probe(ctx_, DeviceRef{}), kCodeNotAvailable,
                 kBackendSecretService, kOpProbe);
  EXPECT_TRUE(BackendForPlatform("linux", true)->Probe(ctx_, DeviceRef{}).ok());
}

TEST_F(SecretServiceTest, ABusWithoutASecretServiceIsNotAvailable) {
  if (!keyring_.StartWithoutService())
    GTEST_SKIP() << "no private bus to test against: " << keyring_.StartError();
  Error probe = backend_->Probe(ctx_, DeviceRef{});
  ExpectKeyError(probe, kCodeNotAvailable, kBackendSecretService, kOpProbe);
  EXPECT_NE(probe.As<KeyError>()->Err.Text().find("org.freedesktop.secrets"), std::string::npos)
      << probe.As<KeyError>()->Err.Text();
  ExpectKeyError(load(kA).err(), kCodeNotAvailable, kBackendSecretService, kOpLoad);
}

TEST_F(SecretServiceTest, AServiceThatNeverStartsIsGivenUpOnAtTheBound) {
  if (!keyring_.StartStalled()) GTEST_SKIP() << "no private bus to test against: " << keyring_.StartError();
  SecretServiceOptions opts;
  opts.ConnectTimeout = 300ms;
  backend_ = NewSecretServiceBackend(opts);
  // The bus would wait for the service far longer than the bound.
  Error probe = backend_->Probe(ctx_, DeviceRef{});
  ExpectKeyError(probe, kCodeNotAvailable, kBackendSecretService, kOpProbe);
  EXPECT_EQ(probe.As<KeyError>()->Err.Text(), "the Secret Service did not answer in time");
  // A cancelled caller is let go as well.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto loaded = backend_->Load(cancelled, LoadRequest{kA, kMeta, keyPath(kA)});
  ExpectKeyError(loaded.err(), kCodeNotAvailable, kBackendSecretService, kOpLoad);
  EXPECT_TRUE(loaded.err().Is(context::Canceled));
}

}  // namespace
}  // namespace brm::devicekeys
