// The POSIX file calls the code base uses behave alike on every system: on
// Windows they are platform_win's, on Linux the C library's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "tests/testing/tempdir.h"

namespace brm {
namespace {

using testing::TempDir;

// Binary mode shows the bytes as stored, without line-end translation. A file that cannot be
// opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  // A value above 0777 marks failure. Results are masked to 0777, so it can never be equal to a
  // real mode.
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

TEST(Platform, ModesAsTheSystemKeepsThem) {
  TempDir dir;
  const std::string dirPath = dir / "private";
  ASSERT_EQ(::mkdir(dirPath.c_str(), 0700), 0);
  EXPECT_EQ(modeOf(dirPath), 0700u);
  const std::string path = dirPath + "/f";
  // O_EXCL makes the call fail if the file exists, so the mode given here is surely the one of a
  // new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Text mode on Windows would store each newline as two bytes, turning these 4 bytes into 6.
  ASSERT_EQ(::write(fd, "a\nb\n", 4), 4) << "written as bytes, no line-end translation";
  // The mode changes through the open descriptor, which keeps its write access although the file
  // is now read-only.
  ASSERT_EQ(::fchmod(fd, 0400), 0);
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(modeOf(path), 0400u);
  EXPECT_EQ(readAll(path), "a\nb\n");
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Changing the mode needs ownership and not write access, so a read-only descriptor is enough.
  // It also makes the file writable again before the directory is cleaned up.
  ASSERT_EQ(::fchmod(fd, 0600), 0);
  ::close(fd);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(Platform, HardLinksNeverReplace) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "a", "one", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(dir / "taken", "other", 0600).ok());
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(readAll(dir / "b"), "one");
  // Cleared first, so that the EEXIST checked below must come from this link call and not from an
  // earlier one.
  errno = 0;
  EXPECT_NE(::link((dir / "a").c_str(), (dir / "taken").c_str()), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readAll(dir / "taken"), "other");
  // Replacing by rename is WriteFileAtomic's, also over an existing file.
  ASSERT_TRUE(WriteFileAtomic(dir / "taken", "new", 0600).ok());
  EXPECT_EQ(readAll(dir / "taken"), "new");
}

TEST(Platform, UniqueTemporaryNamesKeepTheirSuffix) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) {
    std::string name = dir / "x-XXXXXX.tmp";
    // The call replaces the six X characters in the string itself, so it needs a writable buffer
    // of its own on each round. The 4 is the length of ".tmp", which tells it where the
    // placeholder ends.
    int fd = ::mkstemps(name.data(), 4);
    ASSERT_GE(fd, 0) << ErrnoText(errno);
    ::close(fd);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    EXPECT_TRUE(std::filesystem::exists(name));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 5u);
  // The six characters in front of ".tmp" are "holder" and not X characters, so there is nothing
  // to replace and the call must fail.
  std::string bad = dir / "no-placeholder.tmp";
  EXPECT_LT(::mkstemps(bad.data(), 4), 0);
}

TEST(Platform, ErrorTextsAndTimes) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(ECONNRESET), "connection reset by peer");
  struct tm tm {};
  // Years count from 1900 and months from 0, so 8099 and 11 stand for December 9999. The result
  // needs more than 32 bits.
  tm.tm_year = 9999 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  EXPECT_EQ(static_cast<long long>(::timegm(&tm)), 253402300799LL);
  // All fields are reset because timegm adds up each of them. The day of the month counts from 1,
  // so it has to be set even for the epoch.
  tm = {};
  tm.tm_year = 70;
  tm.tm_mday = 1;
  EXPECT_EQ(static_cast<long long>(::timegm(&tm)), 0LL);
}

TEST(Platform, Environment) {
  ASSERT_EQ(::setenv("BRM_PLATFORM_TEST", "one", 1), 0);
  EXPECT_STREQ(std::getenv("BRM_PLATFORM_TEST"), "one");
  // A last argument of 0 forbids overwriting. The call still reports success when it leaves the
  // old value in place.
  ASSERT_EQ(::setenv("BRM_PLATFORM_TEST", "two", 0), 0);
  EXPECT_STREQ(std::getenv("BRM_PLATFORM_TEST"), "one") << "kept without overwrite";
  ASSERT_EQ(::unsetenv("BRM_PLATFORM_TEST"), 0);
  EXPECT_EQ(std::getenv("BRM_PLATFORM_TEST"), nullptr);
}

}  // namespace
}  // namespace brm
