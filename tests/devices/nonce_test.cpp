#include "devices/nonce.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <set>
#include <thread>

#include "base/encoding.h"
#include "devices/files.h"
#include "tests/devices/testutil.h"

namespace brm::devices {
namespace {

using testing::Listing;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr const char* kID = "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

std::string NonceOf(size_t bytes) { return Base64URLEncode(std::string(bytes, '\x5a')); }

TEST(NonceValueTest, Rules) {
  struct Case {
    std::string nonce;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {NonceOf(16), ""},
      {NonceOf(32), ""},
      {NonceOf(64), ""},
      {"", "empty nonce"},
      {NonceOf(15), "decoded nonce length 15 outside 16..64 bytes"},
      {NonceOf(65), "decoded nonce length 65 outside 16..64 bytes"},
      {NonceOf(32) + "=", "invalid base64url nonce"},
      {Base64StdEncode(std::string(32, '\xff')), "invalid base64url nonce"},  // '/' and '='
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateNonceValue(c.nonce).Text(), c.want) << c.nonce;
  }
}

TEST(DeviceIDTest, UUIDForms) {
  for (const char* ok : {"6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", "6f1c2a7e3b4d4e5f8a9b0c1d2e3f4a5b",
                         "urn:uuid:6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
                         "{6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}", "6F1C2A7E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"}) {
    EXPECT_TRUE(validateDeviceID(ok).ok()) << ok;
  }
  for (const char* bad : {"", "device-1", "../6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f",
                          "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5g", "6f1c2a7e/3b4d-4e5f-8a9b-0c1d2e3f4a5b"}) {
    EXPECT_EQ(validateDeviceID(bad).Text(),
              "invalid device_id " + std::string("\"") + bad + "\" (not a UUID)");
  }
}

TEST(NonceTest, CreatedOnceThenReadBack) {
  TempDir dir;
  const std::string folder = dir / "keys/devices";
  auto first = ReadOrCreateNonce(folder, kID);
  ASSERT_TRUE(first.ok()) << first.err().Text();
  EXPECT_EQ(first->size(), 43u);
  EXPECT_TRUE(validateNonceValue(*first).ok());
  const std::string path = folder + "/" + kID + ".nonce";
  EXPECT_EQ(ReadAll(path), *first);  // no line end
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(folder), 0700);
  // No temporary names left.
  EXPECT_EQ(Listing(folder), std::vector<std::string>{std::string(kID) + ".nonce"});

  auto second = ReadOrCreateNonce(folder, kID);
  ASSERT_TRUE(second.ok()) << second.err().Text();
  EXPECT_EQ(*second, *first);

  // Enrollment insists on a fresh file.
  auto again = createNewNonce(folder, kID);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.err().Is(ErrExist)) << again.err().Text();
  EXPECT_TRUE(again.err().Text().starts_with("create nonce file " + path + " for device " + kID + ": link "))
      << again.err().Text();
  EXPECT_EQ(ReadAll(path), *first);
  EXPECT_EQ(Listing(folder), std::vector<std::string>{std::string(kID) + ".nonce"});
}

TEST(NonceTest, ExistingFileCases) {
  const std::string good = NonceOf(32);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string want;  // empty: accepted as `good`
  };
  const std::string pfx = std::string("nonce file {path} for device ") + kID + ": ";
  const std::vector<Case> cases = {
      {"trailing line feed", [&](const std::string& p) { WriteAll(p, good + "\n"); }, ""},
      {"surrounding white space", [&](const std::string& p) { WriteAll(p, " \t" + good + "\r\n"); }, ""},
      {"15 bytes", [](const std::string& p) { WriteAll(p, NonceOf(15)); },
       pfx + "decoded nonce length 15 outside 16..64 bytes"},
      {"65 bytes", [](const std::string& p) { WriteAll(p, NonceOf(65)); },
       pfx + "decoded nonce length 65 outside 16..64 bytes"},
      {"empty", [](const std::string& p) { WriteAll(p, "\n"); }, pfx + "empty nonce"},
      {"padded", [&](const std::string& p) { WriteAll(p, good + "="); }, pfx + "invalid base64url nonce"},
#ifndef _WIN32  // symbolic links need an administrator there
      {"symlink to a good file",
       [&](const std::string& p) {
         WriteAll(p + ".real", good);
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       pfx + "not a regular file (mode Lrwxrwxrwx)"},
#endif
      {"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
       pfx + "not a regular file (mode drwx------)"},
      {"readable by others", [&](const std::string& p) { WriteAll(p, good, 0644); },
       pfx + "mode 0644, want 0600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!kStrictPermissions && c.want.find("want 0600") != std::string::npos) continue;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    const std::string path = dir / (std::string(kID) + ".nonce");
    c.make(path);
    auto got = ReadOrCreateNonce(dir.path(), kID);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.err().Text();
      EXPECT_EQ(*got, good);
      continue;
    }
    std::string want = c.want;
    want.replace(want.find("{path}"), 6, path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().Text(), want);
  }
}

TEST(NonceTest, FolderAndIdChecks) {
  TempDir dir;
  EXPECT_EQ(ReadOrCreateNonce(dir.path(), "nope").err().Text(), "invalid device_id \"nope\" (not a UUID)");

  WriteAll(dir / "file", "x");
  EXPECT_EQ(ReadOrCreateNonce(dir / "file", kID).err().Text(),
            "nonce dir " + (dir / "file") + " for device " + kID + ": not a directory");
  EXPECT_EQ(createNewNonce("", kID).err().Text(),
            std::string("nonce dir  for device ") + kID + ": certs dir required");

  if (kStrictPermissions) {
    ::mkdir((dir / "open").c_str(), 0700);
    ::chmod((dir / "open").c_str(), 0750);
    EXPECT_EQ(ReadOrCreateNonce(dir / "open", kID).err().Text(),
              "nonce dir " + (dir / "open") + " for device " + kID + ": mode 0750, want 0700");
    EXPECT_TRUE(Listing(dir / "open").empty());
  }
}

// Concurrent first reads of a new device agree on one nonce: one creator's
// link wins, the others read its file.
TEST(NonceTest, ConcurrentCreatorsAgree) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  for (int round = 0; round < 20; ++round) {
    const std::string id = FormatUUID(NewRandomUUID());
    constexpr int kThreads = 8;
    std::vector<std::string> got(kThreads);
    std::vector<std::string> errs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto r = ReadOrCreateNonce(dir.path(), id);
        if (r.ok()) {
          got[i] = *r;
        } else {
          errs[i] = r.err().Text();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(errs[i], "");
      EXPECT_EQ(got[i], got[0]);
    }
    EXPECT_EQ(ReadAll(dir / (id + ".nonce")), got[0]);
  }
  EXPECT_EQ(Listing(dir.path()).size(), 20u);  // no temporary files left
}

#ifndef _WIN32
// Windows has no fork(); the threads above race the same way.
TEST(NonceTest, ConcurrentProcessesAgree) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  const std::string id = FormatUUID(NewRandomUUID());
  constexpr int kProcs = 4;
  std::vector<pid_t> pids;
  std::vector<int> fds;
  for (int i = 0; i < kProcs; ++i) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      auto r = ReadOrCreateNonce(dir.path(), id);
      std::string out = r.ok() ? *r : "error: " + r.err().Text();
      ssize_t n = ::write(p[1], out.data(), out.size());
      ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(p[1]);
    pids.push_back(pid);
    fds.push_back(p[0]);
  }
  std::set<std::string> seen;
  for (int i = 0; i < kProcs; ++i) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[i], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[i]);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    seen.insert(out);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen.begin(), ReadAll(dir / (id + ".nonce")));
  EXPECT_TRUE(validateNonceValue(*seen.begin()).ok()) << *seen.begin();
}
#endif

}  // namespace
}  // namespace brm::devices
