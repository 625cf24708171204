#include <gtest/gtest.h>

#include <filesystem>

#include "devicekeys/backend.h"
#include "testutil.h"

namespace brm::devicekeys {
namespace {

using testing::ExpectKeyError;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

const std::string kPEM = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n";
const DeviceRef kRef{"2b0f6c1e-7d3a-4c59-9a1e-5f0d2c7b8e41", "acme"};
const Metadata kMeta{"plaintext", ""};

TEST(Plaintext, ProtectLoadRemove) {
  TempDir dir;
  const std::string certs = dir / "new/devices";
  const std::string keyPath = certs + "/" + kRef.DeviceID + ".key";
  auto b = NewPlaintextBackend();
  Context ctx;

  EXPECT_TRUE(b->Probe(ctx, DeviceRef{}).ok());
  auto meta = b->Protect(ctx, ProtectRequest{kRef, kPEM, keyPath, certs});
  ASSERT_TRUE(meta.ok()) << meta.err().Text();
  EXPECT_EQ(*meta, kMeta);
  EXPECT_EQ(ReadAll(keyPath), kPEM);
  EXPECT_EQ(ModeOf(keyPath), 0600u);
  EXPECT_EQ(ModeOf(certs), 0700u);
  EXPECT_EQ(ModeOf(dir / "new"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(keyPath + ".tmp"));

  auto pem = b->Load(ctx, LoadRequest{kRef, kMeta, keyPath});
  ASSERT_TRUE(pem.ok()) << pem.err().Text();
  EXPECT_EQ(pem->view(), kPEM);

  ExpectKeyError(b->Load(ctx, LoadRequest{kRef, {"dpapi", "aesgcm-v1"}, keyPath}).err(), kCodeUnsupported,
                 kBackendPlaintext, kOpLoad);
  ExpectKeyError(b->Load(ctx, LoadRequest{kRef, {"plaintext", "aesgcm-v1"}, keyPath}).err(), kCodeUnsupported,
                 kBackendPlaintext, kOpLoad);

  EXPECT_TRUE(b->Remove(ctx, RemoveRequest{kRef, kMeta, keyPath}).ok());
  EXPECT_FALSE(std::filesystem::exists(keyPath));
  EXPECT_TRUE(b->Remove(ctx, RemoveRequest{kRef, kMeta, keyPath}).ok()) << "a missing file counts as removed";

  Error missing = b->Load(ctx, LoadRequest{kRef, kMeta, keyPath}).err();
  ExpectKeyError(missing, kCodeNotFound, kBackendPlaintext, kOpLoad);
  EXPECT_TRUE(missing.Is(ErrNotExist));
}

TEST(Plaintext, FileSystemFailures) {
  TempDir dir;
  auto b = NewPlaintextBackend();
  Context ctx;

  // Unreadable as a file (a folder): not_available, not not_found.
  std::filesystem::create_directories(dir / "folder.key/inner");
  ExpectKeyError(b->Load(ctx, LoadRequest{kRef, kMeta, dir / "folder.key"}).err(), kCodeNotAvailable,
                 kBackendPlaintext, kOpLoad);
  ExpectKeyError(b->Remove(ctx, RemoveRequest{kRef, kMeta, dir / "folder.key"}), kCodeNotAvailable,
                 kBackendPlaintext, kOpRemove);

  // The rename over a non-empty folder fails: the temporary file must go.
  ExpectKeyError(b->Protect(ctx, ProtectRequest{kRef, kPEM, dir / "folder.key", ""}).err(), kCodeNotAvailable,
                 kBackendPlaintext, kOpProtect);
  EXPECT_FALSE(std::filesystem::exists(dir / "folder.key.tmp"));

  // The folder cannot be created under a regular file.
  WriteAll(dir / "plain", "x");
  ExpectKeyError(b->Protect(ctx, ProtectRequest{kRef, kPEM, dir / "plain/sub/k.key", ""}).err(),
                 kCodeNotAvailable, kBackendPlaintext, kOpProtect);
}

TEST(Plaintext, StaleTemporaryFileDoesNotLoosenMode) {
  TempDir dir;
  const std::string keyPath = dir / "k.key";
  WriteAll(keyPath + ".tmp", "stale");
  std::filesystem::permissions(keyPath + ".tmp", std::filesystem::perms(0644));
  ASSERT_TRUE(NewPlaintextBackend()->Protect(Context{}, ProtectRequest{kRef, kPEM, keyPath, ""}).ok());
  EXPECT_EQ(ModeOf(keyPath), 0600u);
  EXPECT_EQ(ReadAll(keyPath), kPEM);
}

}  // namespace
}  // namespace brm::devicekeys
