#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "devicekeys/aesgcm.h"
#include "devicekeys/backend.h"
#include "testutil.h"

namespace brm::devicekeys {
namespace {

using testing::ExpectKeyError;
using testing::FakeProtector;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
namespace fs = std::filesystem;

const std::string kPEM =
    "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIFakeKeyBytes\n-----END EC PRIVATE KEY-----\n";
const Metadata kMeta{"dpapi", "aesgcm-v1"};
const DeviceRef kA{"2b0f6c1e-7d3a-4c59-9a1e-5f0d2c7b8e41", "acme"};
const DeviceRef kB{"9d1c3a77-0e52-4f7b-8c61-3b2a9e4d5f10", "acme"};

// Written out byte by byte: these are part of the stored formats.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}
const std::string kEntropyLabel = bytes("brindlemark-connect/dpapi-kek\0dpapi-kek-v1\0");
const std::string kAADLabel = bytes("brindlemark-connect/device-key\0aesgcm-v1\0");

class DPAPITest : public ::testing::Test {
 public:
  std::string certs() const { return dir_ / "devices"; }
  std::string keyPath(const DeviceRef& r) const { return certs() + "/" + r.DeviceID + ".key.enc"; }
  std::string kekPath(const DeviceRef& r) const { return certs() + "/" + r.DeviceID + ".kek.dpapi"; }

  void protect(const DeviceRef& r) {
    auto m = backend_->Protect(ctx_, ProtectRequest{r, kPEM, keyPath(r), certs()});
    ASSERT_TRUE(m.ok()) << m.err().Text();
    ASSERT_EQ(*m, kMeta);
  }
  Result<SecretBytes> load(const DeviceRef& r, const Metadata& m = kMeta) {
    return backend_->Load(ctx_, LoadRequest{r, m, keyPath(r)});
  }
  // Rewrites one string field of a JSON file, keeping key order.
  static void editField(const std::string& path, const char* key, std::function<std::string(std::string)> f) {
    auto j = nlohmann::ordered_json::parse(ReadAll(path));
    j[key] = f(j[key].get<std::string>());
    WriteAll(path, j.dump());
  }

  TempDir dir_;
  Context ctx_;
  std::shared_ptr<FakeProtector> protector_ = std::make_shared<FakeProtector>();
  std::shared_ptr<Backend> backend_ = NewDPAPIBackend(protector_);
};

TEST_F(DPAPITest, RoundTripAndStoredForms) {
  protect(kA);
  EXPECT_EQ(ModeOf(certs()), 0700u);
  EXPECT_EQ(ModeOf(kekPath(kA)), 0600u);
  EXPECT_EQ(ModeOf(keyPath(kA)), 0600u);
  EXPECT_FALSE(fs::exists(kekPath(kA) + ".tmp") || fs::exists(keyPath(kA) + ".tmp"));

  // KEK file: compact JSON, keys in order, the blob opens only with the device's entropy.
  const std::string kekText = ReadAll(kekPath(kA));
  ASSERT_EQ(kekText.rfind(R"({"version":"dpapi-kek-v1","scope":"user","blob":")", 0), 0u) << kekText;
  ASSERT_EQ(kekText.back(), '}');
  auto blob = Base64URLDecode(nlohmann::json::parse(kekText)["blob"].get<std::string>());
  ASSERT_TRUE(blob.ok());
  auto kek = protector_->Unprotect(*blob, kEntropyLabel + kA.DeviceID + '\0' + kA.TenantID);
  ASSERT_TRUE(kek.ok()) << kek.err().Text();
  ASSERT_EQ(kek->size(), 32u);

  // Key file: compact JSON, keys in order, sealed under that KEK with the device's associated data.
  const std::string keyText = ReadAll(keyPath(kA));
  auto key = nlohmann::ordered_json::parse(keyText);
  ASSERT_EQ(keyText, key.dump());
  std::vector<std::string> keys;
  for (auto& [k, v] : key.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "nonce", "ciphertext"}));
  EXPECT_EQ(key["version"], "aesgcm-v1");
  auto nonce = Base64URLDecode(key["nonce"].get<std::string>());
  auto sealed = Base64URLDecode(key["ciphertext"].get<std::string>());
  ASSERT_TRUE(nonce.ok() && sealed.ok());
  EXPECT_EQ(nonce->size(), 12u);
  EXPECT_EQ(sealed->size(), kPEM.size() + 16);
  auto opened = OpenAESGCM(kek->view(), *nonce, kAADLabel + kA.DeviceID + '\0' + kA.TenantID, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.err().Text();
  EXPECT_EQ(opened->view(), kPEM);

  auto pem = load(kA);
  ASSERT_TRUE(pem.ok()) << pem.err().Text();
  EXPECT_EQ(pem->view(), kPEM);

  EXPECT_TRUE(backend_->Remove(ctx_, RemoveRequest{kA, kMeta, keyPath(kA)}).ok());
  EXPECT_FALSE(fs::exists(kekPath(kA)) || fs::exists(keyPath(kA)));
  EXPECT_TRUE(backend_->Remove(ctx_, RemoveRequest{kA, kMeta, keyPath(kA)}).ok()) << "files already gone";
}

TEST_F(DPAPITest, LoadRefusesTamperingAndForeignFiles) {
  struct Case {
    const char* name;
    std::function<void(DPAPITest&)> mutate;
    const char* code;
    std::string cause;  // text of the cause, when the rule fixes it
    DeviceRef ref = kA;
    Metadata meta = kMeta;
  };
  const Case cases[] = {
      {"key file of another device", [](DPAPITest& t) { WriteAll(t.keyPath(kA), ReadAll(t.keyPath(kB))); },
       kCodeCorrupt, "cipher: message authentication failed"},
      {"both files copied to another device",
       [](DPAPITest& t) {
         WriteAll(t.keyPath(kA), ReadAll(t.keyPath(kB)));
         WriteAll(t.kekPath(kA), ReadAll(t.kekPath(kB)));
       },
       kCodeDenied, ""},
      {"other tenant", [](DPAPITest&) {}, kCodeDenied, "", DeviceRef{kA.DeviceID, "globex"}},
      {"one ciphertext character changed",
       [](DPAPITest& t) {
         editField(t.keyPath(kA), "ciphertext", [](std::string s) {
           s[5] = s[5] == 'A' ? 'B' : 'A';
           return s;
         });
       },
       kCodeCorrupt, "cipher: message authentication failed"},
      {"ciphertext cut short",
       [](DPAPITest& t) { editField(t.keyPath(kA), "ciphertext", [](std::string) { return "AAAA"; }); },
       kCodeCorrupt, "cipher: message authentication failed"},
      {"KEK file deleted", [](DPAPITest& t) { fs::remove(t.kekPath(kA)); }, kCodeNotFound, ""},
      {"key file deleted", [](DPAPITest& t) { fs::remove(t.keyPath(kA)); }, kCodeNotFound, ""},
      {"KEK scope machine",
       [](DPAPITest& t) { editField(t.kekPath(kA), "scope", [](std::string) { return "machine"; }); },
       kCodeCorrupt, "invalid DPAPI KEK metadata"},
      {"KEK version other",
       [](DPAPITest& t) { editField(t.kekPath(kA), "version", [](std::string) { return "dpapi-kek-v2"; }); },
       kCodeCorrupt, "invalid DPAPI KEK metadata"},
      {"KEK blob not base64url",
       [](DPAPITest& t) { editField(t.kekPath(kA), "blob", [](std::string s) { return s + "="; }); },
       kCodeCorrupt, ""},
      {"KEK file not JSON", [](DPAPITest& t) { WriteAll(t.kekPath(kA), "{\"version\":"); }, kCodeCorrupt, ""},
      {"KEK of another user",
       [](DPAPITest& t) { t.backend_ = NewDPAPIBackend(std::make_shared<FakeProtector>()); }, kCodeDenied,
       ""},
      {"key file version other",
       [](DPAPITest& t) { editField(t.keyPath(kA), "version", [](std::string) { return "aesgcm-v2"; }); },
       kCodeCorrupt, "unsupported blob version \"aesgcm-v2\""},
      {"short nonce",
       [](DPAPITest& t) {
         editField(t.keyPath(kA), "nonce", [](std::string) { return Base64URLEncode("12345678"); });
       },
       kCodeCorrupt, "invalid nonce length 8"},
      {"key file not JSON", [](DPAPITest& t) { WriteAll(t.keyPath(kA), "not json"); }, kCodeCorrupt, ""},
      {"key file field of wrong type",
       [](DPAPITest& t) { WriteAll(t.keyPath(kA), R"({"version":"aesgcm-v1","nonce":7})"); }, kCodeCorrupt,
       ""},
      {"metadata of another backend", [](DPAPITest&) {}, kCodeUnsupported, "", kA, Metadata{"dpapi", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(certs());
    backend_ = NewDPAPIBackend(protector_);
    protect(kA);
    protect(kB);
    c.mutate(*this);
    auto got = backend_->Load(ctx_, LoadRequest{c.ref, c.meta, keyPath(kA)});
    ExpectKeyError(got.err(), c.code, kBackendDPAPI, kOpLoad);
    if (!c.cause.empty() && !got.err().ok()) {
      EXPECT_EQ(got.err().As<KeyError>()->Err.Text(), c.cause);
    }
  }
}

TEST_F(DPAPITest, ProbeRoundTrip) {
  EXPECT_TRUE(backend_->Probe(ctx_, DeviceRef{}).ok());
  EXPECT_EQ(protector_->protects, 1);
  EXPECT_EQ(protector_->unprotects, 1);
  EXPECT_EQ(protector_->lastEntropy, kEntropyLabel + '\0');

  struct Case {
    bool FakeProtector::*knob;
    const char* code;
  } cases[] = {
      {&FakeProtector::failProtect, kCodeDenied},
      {&FakeProtector::failUnprotect, kCodeDenied},
      {&FakeProtector::flipResult, kCodeCorrupt},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<FakeProtector>();
    (*p).*c.knob = true;
    Error err = NewDPAPIBackend(p)->Probe(ctx_, DeviceRef{});
    ExpectKeyError(err, c.code, kBackendDPAPI, kOpProbe);
    if (c.code == kCodeCorrupt) {
      EXPECT_EQ(err.As<KeyError>()->Err.Text(), "round-trip mismatch");
    }
  }
}

TEST_F(DPAPITest, ProtectFailuresLeaveNoKEKBehind) {
  protector_->failProtect = true;
  ExpectKeyError(backend_->Protect(ctx_, ProtectRequest{kA, kPEM, keyPath(kA), certs()}).err(), kCodeDenied,
                 kBackendDPAPI, kOpProtect);
  EXPECT_FALSE(fs::exists(kekPath(kA)));
  protector_->failProtect = false;

  // The key file cannot be put in place (a non-empty folder holds its name).
  fs::create_directories(keyPath(kA) + "/x");
  ExpectKeyError(backend_->Protect(ctx_, ProtectRequest{kA, kPEM, keyPath(kA), certs()}).err(),
                 kCodeNotAvailable, kBackendDPAPI, kOpProtect);
  EXPECT_FALSE(fs::exists(kekPath(kA)));
  EXPECT_FALSE(fs::exists(keyPath(kA) + ".tmp"));

  // The KEK file's folder cannot be created.
  WriteAll(dir_ / "file", "x");
  ExpectKeyError(
      backend_->Protect(ctx_, ProtectRequest{kA, kPEM, dir_ / "k.key.enc", dir_ / "file/sub"}).err(),
      kCodeNotAvailable, kBackendDPAPI, kOpProtect);
  EXPECT_FALSE(fs::exists(dir_ / "k.key.enc"));
}

TEST_F(DPAPITest, KEKBesideKeyFileWithoutCertsDir) {
  const std::string key = dir_ / "other/k.key.enc";
  ASSERT_TRUE(backend_->Protect(ctx_, ProtectRequest{kA, kPEM, key, ""}).ok());
  EXPECT_TRUE(fs::exists(dir_ / ("other/" + kA.DeviceID + ".kek.dpapi")));
  auto pem = backend_->Load(ctx_, LoadRequest{kA, kMeta, key});
  ASSERT_TRUE(pem.ok()) << pem.err().Text();
  EXPECT_EQ(pem->view(), kPEM);
}

TEST_F(DPAPITest, RemoveStopsWhenTheKEKCannotBeDeleted) {
  protect(kA);
  fs::remove(kekPath(kA));
  fs::create_directories(kekPath(kA) + "/x");
  ExpectKeyError(backend_->Remove(ctx_, RemoveRequest{kA, kMeta, keyPath(kA)}), kCodeNotAvailable,
                 kBackendDPAPI, kOpRemove);
  EXPECT_TRUE(fs::exists(keyPath(kA)));
}

TEST(EncryptedKeyFile, BoundToDeviceTenantAndKEK) {
  TempDir dir;
  const std::string path = dir / "k.key.enc";
  auto kek = RandomBytes(32);
  ASSERT_TRUE(WriteEncryptedKeyFile(path, kek->view(), "dev", "ten", kPEM, "x").ok());
  auto other = RandomBytes(32);
  struct Case {
    std::string kek, device, tenant;
    bool opens;
  } cases[] = {
      {std::string(kek->view()), "dev", "ten", true},
      {std::string(kek->view()), "dev2", "ten", false},
      {std::string(kek->view()), "dev", "ten2", false},
      {std::string(kek->view()), "devt", "en", false},  // the separators keep the fields apart
      {std::string(other->view()), "dev", "ten", false},
  };
  for (const auto& c : cases) {
    auto got = ReadEncryptedKeyFile(path, c.kek, c.device, c.tenant, "x");
    if (c.opens) {
      ASSERT_TRUE(got.ok()) << got.err().Text();
      EXPECT_EQ(got->view(), kPEM);
    } else {
      ExpectKeyError(got.err(), kCodeCorrupt, "x", kOpLoad);
    }
  }
  Error bad = ReadEncryptedKeyFile(path, "short", "dev", "ten", "x").err();
  ExpectKeyError(bad, kCodeCorrupt, "x", kOpLoad);
  EXPECT_EQ(bad.As<KeyError>()->Err.Text(), "invalid KEK length 5");
  Error badW = WriteEncryptedKeyFile(path, std::string(31, 'k'), "dev", "ten", kPEM, "x");
  ExpectKeyError(badW, kCodeCorrupt, "x", kOpProtect);
  EXPECT_EQ(badW.As<KeyError>()->Err.Text(), "invalid KEK length 31");
}

}  // namespace
}  // namespace brm::devicekeys
