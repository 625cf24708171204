// OpenSSH through the loopback SSH endpoint: a throw-away sshd of the test's
// own (own host key, own authorized key, own configuration file, loopback
// port), the devstack's installation relaying to it, and the ssh and scp
// programs connecting to the endpoint.
//
// BRM_NATIVESSH_BENCH=1 moves 64 MiB instead of a few and prints scp
// throughput and `ssh true` round trips through the endpoint beside the
// same commands straight to sshd.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "tests/nativesshrelay/endpoint_harness.h"
#include "tests/testing/tempdir.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the children
// inherit the test's environment.
extern char** environ;

namespace brm::nativesshrelay {
namespace {

// Full paths are needed: posix_spawn does not search PATH, and sshd insists on being started by an
// absolute path.
constexpr const char* kSSHD = "/usr/sbin/sshd";
constexpr const char* kSSH = "/usr/bin/ssh";
constexpr const char* kSCP = "/usr/bin/scp";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

bool bench() {
  const char* v = std::getenv("BRM_NATIVESSH_BENCH");
  return v != nullptr && std::string(v) == "1";
}

// Runs argv with stdin from inPath (or /dev/null) and stdout to outPath (or
// /dev/null), stderr to errPath; returns the exit status or -1.
int runProgram(const std::vector<std::string>& argv, const std::string& inPath, const std::string& outPath,
               const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY, 0);
  // Standard output is truncated on each run so that a test reads the result of its last command,
  // while standard error is appended so that one log collects the messages of several runs.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The pointers refer to the strings inside argv, which stays unchanged until the spawn has
  // returned. The list must end with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // Death by a signal gives -1, the same as a failed start, so callers can treat anything but 0 as
  // failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that does not exist reads as empty, which lets callers poll for output before the file
// has been created.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binding port 0 lets the system pick a free port, which is released again for sshd to bind.
// Another process may take it in between, which is one reason why Start makes several attempts.
std::string freeLoopbackAddress() {
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln.ok()) return "";
  std::string a = (*ln)->Address().String();
  (*ln)->Close();
  return a;
}

// Searching from the end also suits bracketed IPv6: "[::1]:22" gives "22". Without a colon, npos +
// 1 wraps to 0 and the whole string comes back.
std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// A private sshd on a loopback port that knows one key.
class TestSSHD {
 public:
  // The folder is kept by reference and must outlive this object, whose files and running daemon
  // depend on it.
  explicit TestSSHD(const testing::TempDir& dir) : dir_(dir) {}
  ~TestSSHD() {
    // The guard matters because kill with pid -1 would signal every process this user may signal.
    // Waiting after the signal reaps the child, so the daemon is gone before its folder is.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Empty on success, else what went wrong.
  std::string Start() {
    const std::string log = dir_ / "keygen.log";
    for (const char* k : {"host_key", "user_key"}) {
      if (runProgram({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", dir_ / k}, "", "", log) != 0) {
        return "ssh-keygen failed: " + readFile(log);
      }
    }
    // The public half of user_key becomes the whole list of accepted keys, so a login succeeds
    // with the matching private key alone. copy_file throws if the target exists, so Start needs a
    // fresh folder.
    std::filesystem::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    std::filesystem::permissions(dir_ / "authorized_keys", std::filesystem::perms(0600));
    // The test logs in as the account it runs under, because an sshd without root rights cannot
    // switch to another user. A uid without a passwd entry, as in some containers, ends the start
    // here.
    struct passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr) return "no user name for this uid";
    user_ = pw->pw_name;
    // Each attempt takes a new port and rewrites the configuration, so a port lost to another
    // process costs one attempt and not the test.
    for (int attempt = 0; attempt < 5; ++attempt) {
      address_ = freeLoopbackAddress();
      std::ofstream cfg(dir_ / "sshd_config");
      cfg << "Port " << portOf(address_) << "\n"
          << "ListenAddress 127.0.0.1\n"
          << "HostKey " << (dir_ / "host_key") << "\n"
          << "AuthorizedKeysFile " << (dir_ / "authorized_keys") << "\n"
          << "PidFile " << (dir_ / "sshd.pid")
          << "\n"
          // The temporary folder is not the user's home; its modes say
          // nothing about who may write the key file.
          << "StrictModes no\n"
          << "UsePAM no\n"
          << "PasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\n"
          << "PubkeyAuthentication yes\n"
          << "PermitRootLogin prohibit-password\n"
          << "AllowUsers " << user_ << "\n"
          << "Subsystem sftp internal-sftp\n"
          << "LogLevel ERROR\n";
      // Closing flushes the stream; sshd could otherwise read a partly written configuration.
      cfg.close();
      const std::string errLog = dir_ / "sshd.log";
      // With -D sshd stays in the foreground, so pid_ is the daemon itself and can be signalled
      // and waited for. With -e it logs to standard error, which goes to sshd.log.
      std::vector<std::string> argv = {kSSHD, "-D", "-e", "-f", dir_ / "sshd_config"};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      int rc = posix_spawn(&pid_, kSSHD, &fa, nullptr, args.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) return "cannot start sshd";
      if (waitBanner()) return "";
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      // The child has been reaped and its number may be reused, so the destructor must not signal
      // it.
      pid_ = -1;
    }
    return "sshd did not come up: " + readFile(dir_ / "sshd.log");
  }

  // ssh options for port, with the test's key and no outside configuration.
  std::vector<std::string> Options(const std::string& portFlag, const std::string& port) const {
    // The flag is a parameter because ssh takes the port with -p and scp with -P. BatchMode makes
    // a client fail where it would otherwise prompt and hang the test, and IdentitiesOnly keeps
    // keys from a running agent out. The host key is new for each daemon, so known hosts are
    // neither checked nor saved.
    return {"-F",     "/dev/null",
            portFlag, port,
            "-o",     "StrictHostKeyChecking=no",
            "-o",     "UserKnownHostsFile=/dev/null",
            "-o",     "BatchMode=yes",
            "-o",     "IdentitiesOnly=yes",
            "-o",     "LogLevel=ERROR",
            "-i",     dir_ / "user_key"};
  }
  std::string Login() const { return user_ + "@127.0.0.1"; }
  const std::string& address() const { return address_; }

 private:
  // Waits until the port answers with the start of an SSH banner, since an accepted connection
  // alone would not show that an SSH server is behind it. With connections refused at once, 200
  // rounds of 25 ms give sshd about 5 seconds.
  bool waitBanner() {
    for (int i = 0; i < 200; ++i) {
      auto c = net::DialTCP(Context::Background(), address_);
      if (c.ok()) {
        (*c)->SetDeadline(Now() + 5s);
        std::string b;
        net::ReadSome(**c, b, 4);
        (*c)->Close();
        if (b == "SSH-") return true;
      }
      int status = 0;
      // An sshd that has already exited, for example because its port was taken, ends the wait at
      // once instead of using up the remaining rounds.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  const testing::TempDir& dir_;
  pid_t pid_ = -1;
  std::string address_, user_;
};

// Fills the file from a generator that depends on the seed alone, so the same seed gives the same
// bytes. The state carries on from block to block, so the content does not simply repeat every 64
// KiB.
void writePattern(const std::string& path, size_t n, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 16, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t done = 0; done < n; done += block.size()) {
    for (auto& ch : block) {
      x = x * 1664525u + 1013904223u;
      ch = static_cast<char>(x >> 24);
    }
    // The last block is cut to fit: for n = 100000 the writes are 65536 and then 34464 bytes.
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), n - done)));
  }
}

class OpenSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kSSHD, kSSH, kSCP, kKeygen}) {
      // Missing OpenSSH programs skip the test, while a missing devstack binary fails it, as that
      // one comes from this project's own build.
      if (!std::filesystem::exists(p))
        GTEST_SKIP() << p << " is not installed (scripts/install-deps adds it)";
    }
    ASSERT_TRUE(std::filesystem::exists(testing::kDevstackBinary))
        << testing::kDevstackBinary << " is missing: build the brm-devstack target";
    // The order is fixed: sshd must be listening before the harness starts, because its address is
    // passed on as the relay target, and the endpoint runs last, on top of both.
    sshd_ = std::make_unique<TestSSHD>(tmp_);
    std::string why = sshd_->Start();
    ASSERT_TRUE(why.empty()) << why;
    Error e = h_.Start({"--ssh-target", sshd_->address()});
    ASSERT_TRUE(e.ok()) << e.Text();
    auto addr = h_.Run();
    ASSERT_TRUE(addr.ok()) << addr.err().Text();
    endpoint_ = *addr;
  }

  // Options must come before the login name, because ssh takes what follows it as the remote
  // command. Returns the remote command's exit status, or ssh's own 255 if the connection fails.
  int ssh(const std::string& port, const std::string& command, const std::string& in,
          const std::string& out) {
    std::vector<std::string> argv = {kSSH};
    for (auto& o : sshd_->Options("-p", port)) argv.push_back(o);
    argv.push_back(sshd_->Login());
    argv.push_back(command);
    return runProgram(argv, in, out, tmp_ / "client.log");
  }
  int scp(const std::string& port, const std::string& from, const std::string& to) {
    std::vector<std::string> argv = {kSCP, "-q"};
    for (auto& o : sshd_->Options("-P", port)) argv.push_back(o);
    argv.push_back(from);
    argv.push_back(to);
    return runProgram(argv, "", "", tmp_ / "client.log");
  }
  // The remote side is this same machine and user, so a remote path names a file in the test's own
  // folder and can be read back directly.
  std::string Remote(const std::string& name) { return sshd_->Login() + ":" + (tmp_ / name); }
  std::string Log() { return readFile(tmp_ / "client.log") + readFile(tmp_ / "sshd.log"); }

  // Members are destroyed in reverse order: the harness goes first, then sshd, and last the folder
  // that holds their files and logs.
  testing::TempDir tmp_{"brm-openssh"};
  std::unique_ptr<TestSSHD> sshd_;
  testing::EndpointHarness h_;
  std::string endpoint_;
};

TEST_F(OpenSSH, CommandsSeeEndOfInputAndTheClientSeesTheRemoteClose) {
  const std::string port = portOf(endpoint_);
  writePattern(tmp_ / "in8", 8 << 20, 1);
  ASSERT_EQ(ssh(port, "cat > /dev/null; echo ok", tmp_ / "in8", tmp_ / "out"), 0) << Log();
  EXPECT_EQ(readFile(tmp_ / "out"), "ok\n");
  // wc ends only at the end of its input, and ssh only when the remote side
  // has closed: both half-closes went through.
  ASSERT_EQ(ssh(port, "wc -c", tmp_ / "in8", tmp_ / "count"), 0) << Log();
  // stoul skips the leading blanks that some versions of wc print and stops at the newline. The
  // expected count is 8388608.
  EXPECT_EQ(std::stoul(readFile(tmp_ / "count")), 8u << 20);
  // The remote side ends first while our side still has input to send.
  ASSERT_EQ(ssh(port, "head -c 5; echo", tmp_ / "in8", tmp_ / "five"), 0) << Log();
  // Five bytes from head and the newline from echo make 6. head leaves most of the 8 MiB unread,
  // and the early end must not break the output or the exit status.
  EXPECT_EQ(readFile(tmp_ / "five").size(), 6u);
  EXPECT_TRUE(h_.ConnErrors().empty());
}

TEST_F(OpenSSH, StoppingTheEndpointEndsARunningSession) {
  // The client is spawned by hand because runProgram would wait for it to exit, and this test has
  // to act while it runs.
  std::vector<std::string> argv = {kSSH};
  for (auto& o : sshd_->Options("-p", portOf(endpoint_))) argv.push_back(o);
  argv.push_back(sshd_->Login());
  // The remote command reads until its input ends, which only the end of
  // the SSH connection brings: our end of ssh's standard input stays open.
  argv.push_back("echo started; cat > /dev/null");
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // Without this the child would hold a write end of its own input pipe, and closing our end could
  // never bring it to the end of its input.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  const std::string out = tmp_ / "session.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (tmp_ / "client.log").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kSSH, &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  // Holds the write end open until the test returns, also when an assertion returns early, so ssh
  // cannot end merely because its input did.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } keepOpen{in[1]};
  // Polls with WNOHANG because waitpid has no time limit of its own. An empty result means that
  // the client was still running when the time was up.
  auto reap = [&](Duration within) {
    int status = 0;
    for (auto end = Now() + within; Now() < end; std::this_thread::sleep_for(20ms)) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return std::optional<int>(status);
    }
    return std::optional<int>();
  };
  // Stopping before the remote command runs would test connection setup instead of a live session.
  // The wait is about 20 seconds at most, 1000 rounds of 20 ms.
  for (int i = 0; i < 1000 && readFile(out) != "started\n"; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(readFile(out), "started\n") << Log();

  // The endpoint returns only once its relayed connections have ended.
  h_.Stop();
  EXPECT_TRUE(h_.Wait().Is(context::Canceled)) << h_.Wait().Text();
  // The SSH client ends with its connection although its input is still
  // open.
  auto status = reap(60s);
  // This comes before the assertion, which returns from the test and would leave a hung client
  // behind.
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(status.has_value()) << "ssh still runs after the endpoint stopped";
  // A cut connection must not look like success: a nonzero status or death by a signal is
  // accepted, a plain exit with 0 is not.
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(OpenSSH, ScpArrivesIntactBothWays) {
  const std::string port = portOf(endpoint_);
  const size_t size = bench() ? (64u << 20) : (4u << 20);
  // The seeds differ, so a mix-up of the two files shows as a content mismatch.
  writePattern(tmp_ / "up.src", size, 2);
  writePattern(tmp_ / "down.src", size, 3);
  // Returns the exit status with the elapsed wall time in seconds. The steady clock keeps changes
  // to the system time out of the measurement.
  auto timed = [](auto fn) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = fn();
    return std::make_pair(rc, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  auto up = timed([&] { return scp(port, tmp_ / "up.src", Remote("up.dst")); });
  ASSERT_EQ(up.first, 0) << Log();
  auto down = timed([&] { return scp(port, Remote("down.src"), tmp_ / "down.dst"); });
  ASSERT_EQ(down.first, 0) << Log();
  EXPECT_TRUE(readFile(tmp_ / "up.src") == readFile(tmp_ / "up.dst"));
  EXPECT_TRUE(readFile(tmp_ / "down.src") == readFile(tmp_ / "down.dst"));
  if (!bench()) return;

  // The same transfers go straight to sshd's own port, so the difference between the figures is
  // the cost of the relay. They are printed and not checked against a limit.
  const std::string direct = portOf(sshd_->address());
  auto dUp = timed([&] { return scp(direct, tmp_ / "up.src", Remote("up.direct")); });
  auto dDown = timed([&] { return scp(direct, Remote("down.src"), tmp_ / "down.direct"); });
  ASSERT_EQ(dUp.first, 0);
  ASSERT_EQ(dDown.first, 0);
  // Each sample is a whole ssh run, with process start, key exchange and login, so the mean says
  // more about connection setup than about network delay.
  auto rtt = [&](const std::string& p) {
    double total = 0;
    for (int i = 0; i < 5; ++i) total += timed([&] { return ssh(p, "true", "", ""); }).second;
    return total / 5;
  };
  // Rates use decimal megabytes while the printed size is in MiB: 64 MiB are about 67.1 MB, so a
  // copy that takes 2 seconds shows as 33.6 MB/s.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("scp %zu MiB up:   endpoint %.1f MB/s, direct %.1f MB/s\n", size >> 20, mb / up.second,
              mb / dUp.second);
  std::printf("scp %zu MiB down: endpoint %.1f MB/s, direct %.1f MB/s\n", size >> 20, mb / down.second,
              mb / dDown.second);
  std::printf("ssh true (mean of 5): endpoint %.0f ms, direct %.0f ms\n", rtt(port) * 1000,
              rtt(direct) * 1000);
}

}  // namespace
}  // namespace brm::nativesshrelay
