// The platform's own data protection: the real DPAPI on Windows (run under
// Wine by the Windows build's tests), none elsewhere.
#include <gtest/gtest.h>

#include "devicekeys/backend.h"
#include "devicekeys/data_protection.h"
#include "devicekeys/errors.h"
#include "testutil.h"

namespace brm::devicekeys {
namespace {

using testing::ExpectKeyError;
using testing::ReadAll;
using testing::TempDir;

const std::string kPEM = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEISystemKey\n-----END EC PRIVATE KEY-----\n";
const DeviceRef kRef{"4c3b2a19-0e8f-4d7c-9b6a-5f4e3d2c1b0a", "acme"};

#ifdef _WIN32

TEST(SystemProtector, BlobOpensOnlyWithItsEntropy) {
  auto p = SystemDataProtector();
  auto blob = p->Protect("thirty-two bytes of key material", "entropy-a");
  ASSERT_TRUE(blob.ok()) << blob.err().Text();
  EXPECT_EQ(blob->find("thirty-two bytes"), std::string::npos) << "the secret stands in the blob";
  auto back = p->Unprotect(*blob, "entropy-a");
  ASSERT_TRUE(back.ok()) << back.err().Text();
  EXPECT_EQ(back->view(), "thirty-two bytes of key material");
  EXPECT_FALSE(p->Unprotect(*blob, "entropy-b").ok());
  EXPECT_FALSE(p->Unprotect(*blob, "").ok());
  auto none = p->Protect("no entropy", "");
  ASSERT_TRUE(none.ok()) << none.err().Text();
  auto noneBack = p->Unprotect(*none, "");
  ASSERT_TRUE(noneBack.ok()) << noneBack.err().Text();
  EXPECT_EQ(noneBack->view(), "no entropy");
}

TEST(SystemProtector, DPAPIBackendProbesAndKeepsTheKey) {
  TempDir dir;
  const std::string keyPath = dir / (kRef.DeviceID + ".key.enc");
  auto backend = BackendForPlatform("windows", false);
  ASSERT_TRUE(backend->Probe(Context{}, DeviceRef{}).ok());
  auto meta = backend->Protect(Context{}, ProtectRequest{kRef, kPEM, keyPath, dir.path()});
  ASSERT_TRUE(meta.ok()) << meta.err().Text();
  EXPECT_EQ(*meta, (Metadata{"dpapi", "aesgcm-v1"}));
  EXPECT_EQ(ReadAll(keyPath).find("SystemKey"), std::string::npos);
  auto key = backend->Load(Context{}, LoadRequest{kRef, *meta, keyPath});
  ASSERT_TRUE(key.ok()) << key.err().Text();
  EXPECT_EQ(key->view(), kPEM);
  // Another tenant's entropy does not open this device's KEK.
  auto other = backend->Load(Context{}, LoadRequest{DeviceRef{kRef.DeviceID, "other"}, *meta, keyPath});
  ASSERT_FALSE(other.ok());
  ExpectKeyError(other.err(), kCodeDenied, "dpapi", "load");
  ASSERT_TRUE(backend->Remove(Context{}, RemoveRequest{kRef, *meta, keyPath}).ok());
  EXPECT_FALSE(std::filesystem::exists(keyPath));
  EXPECT_FALSE(std::filesystem::exists(dir / (kRef.DeviceID + ".kek.dpapi")));
}

#else

TEST(SystemProtector, NoneOutsideWindows) {
  auto p = SystemDataProtector();
  auto blob = p->Protect("secret", "entropy");
  ASSERT_FALSE(blob.ok());
  EXPECT_TRUE(blob.err().Is(ErrDataProtectionUnavailable));
  auto probe = NewDPAPIBackend()->Probe(Context{}, DeviceRef{});
  ASSERT_FALSE(probe.ok());
  ExpectKeyError(probe, kCodeDenied, "dpapi", "probe");
}

#endif

}  // namespace
}  // namespace brm::devicekeys
