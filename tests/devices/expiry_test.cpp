#include "devices/expiry.h"

#include <gtest/gtest.h>

#include "devices/files.h"
#include "tests/devices/testutil.h"

namespace brm::devices {
namespace {

using testing::TempDir;
using testing::WriteAll;

TEST(CertExpiryTest, NotAfterOfTheFirstCertificate) {
  TempDir dir;
  const time_t notAfter = 1893456000;  // 2030-01-01T00:00:00Z
  auto key = testing::NewP256Key();
  const std::string device = testing::SelfSignedPEM(key, "device", notAfter);
  const std::string chain = testing::SelfSignedPEM(key, "intermediate", notAfter + 86400);
  WriteAll(dir / "d.crt", "leading text\n" + device + "\n" + chain);
  auto got = LoadCertExpiry(dir / "d.crt");
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(WallClock::to_time_t(*got), notAfter);

  // "Forever" certificates do not wrap round past the clock's range.
  WriteAll(dir / "f.crt", testing::SelfSignedPEM(key, "device", 253402300799));  // 9999-12-31T23:59:59Z
  auto forever = LoadCertExpiry(dir / "f.crt");
  ASSERT_TRUE(forever.ok()) << forever.err().Text();
  EXPECT_GT(*forever, *got);
}

TEST(CertExpiryTest, Failures) {
  TempDir dir;
  auto key = testing::NewP256Key();
  const std::string cert = testing::SelfSignedPEM(key, "device", 1893456000);
  WriteAll(dir / "key-first.pem",
           "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n" + cert);
  WriteAll(dir / "no-pem.crt", "hello");
  WriteAll(dir / "bad.crt", "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");

  EXPECT_EQ(LoadCertExpiry(dir / "key-first.pem").err().Text(), "no CERTIFICATE PEM block");
  EXPECT_EQ(LoadCertExpiry(dir / "no-pem.crt").err().Text(), "no CERTIFICATE PEM block");
  auto bad = LoadCertExpiry(dir / "bad.crt");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.err().Text().starts_with("parse cert: ")) << bad.err().Text();
  auto missing = LoadCertExpiry(dir / "missing.crt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().Text(), "read cert: open " + (dir / "missing.crt") + ": no such file or directory");
  EXPECT_TRUE(missing.err().Is(ErrNotExist));
}

TEST(FileModeStringTest, GoForm) {
  struct Case {
    mode_t mode;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{S_IFREG | 0600, "-rw-------"},
                                         {S_IFREG | 0644, "-rw-r--r--"},
                                         {S_IFLNK | 0777, "Lrwxrwxrwx"},
                                         {S_IFDIR | 0755, "drwxr-xr-x"},
                                         {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
                                         {S_IFCHR | 0666, "Dcrw-rw-rw-"},
                                         {S_IFBLK | 0660, "Drw-rw----"},
                                         {S_IFIFO | 0600, "prw-------"},
                                         {S_IFSOCK | 0755, "Srwxr-xr-x"},
                                         {S_IFREG | S_ISUID | S_ISGID | 0755, "ugrwxr-xr-x"}}) {
    EXPECT_EQ(FileModeString(c.mode), c.want);
  }
}

TEST(WriteFileAtomicTest, ReplacesWithExactModeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir / "a/b/file";
  ASSERT_TRUE(writeFileAtomic(path, "one", 0644).ok());
  EXPECT_EQ(testing::ReadAll(path), "one");
  EXPECT_EQ(testing::ModeOf(path), testing::ExpressibleMode(0644));
  EXPECT_EQ(testing::ModeOf(dir / "a"), 0700);
  EXPECT_EQ(testing::ModeOf(dir / "a/b"), 0700);
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600).ok());
  EXPECT_EQ(testing::ReadAll(path), "two");
  EXPECT_EQ(testing::ModeOf(path), 0600);
  EXPECT_EQ(testing::Listing(dir / "a/b"), std::vector<std::string>{"file"});

  // A rename that cannot happen removes the temporary file and keeps the target.
  ::mkdir((dir / "a/b/dir").c_str(), 0700);
  WriteAll(dir / "a/b/dir/x", "x");
  Error err = writeFileAtomic(dir / "a/b/dir", "three", 0600);
  EXPECT_EQ(err.Text(), "rename " + (dir / "a/b/dir.tmp") + " " + (dir / "a/b/dir") + ": is a directory");
  EXPECT_EQ(testing::Listing(dir / "a/b"), (std::vector<std::string>{"dir", "file"}));
}

}  // namespace
}  // namespace brm::devices
