// A private D-Bus session for tests of the user's keyring:
//
//   KeyringSession ks;
//   if (!ks.Start()) GTEST_SKIP() << ks.StartError();   // daemon cannot start
//   ... libsecret in this process now talks to ks's unlocked keyring ...
//   RunCommand({"secret-tool", "search", "purpose", "device-kek"})
//   ks.RestartDaemon()                                    // a keyring restart
//
// Start() runs `dbus-run-session` with gnome-keyring-daemon unlocked by a
// test password, in a temporary home, and points this process's
// DBUS_SESSION_BUS_ADDRESS at it. StartStalled() runs a bare bus on which
// starting the Secret Service never completes, StartWithoutService() one
// that has none. NoSession() leaves this process without any session bus to
// find.
//
// GLib connects to the session bus once per process, so a process gets one
// of these at most: ctest runs every test in its own process. The destructor
// ends the bus and every daemon started on it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testing/tempdir.h"

extern char** environ;

namespace brm::testing {

struct CommandResult {
  int status = -1;  // exit status; -1 when it did not run or ended by a signal
  std::string out;  // standard output and standard error
};

// Runs argv (looked up in PATH) with this process's environment and returns
// its exit status and output (secret-tool writes the attributes it finds to
// standard error).
inline CommandResult RunCommand(const std::vector<std::string>& args) {
  CommandResult r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& s : copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  }
  ::close(out[0]);
  return r;
}

class KeyringSession {
 public:
  static constexpr const char* kPassword = "keyring-test-password";

  KeyringSession() = default;
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;
  ~KeyringSession() { Stop(); }

  // A session with an unlocked gnome-keyring; false (see StartError) when
  // the daemon cannot start here.
  bool Start() {
    if (!claimProcess()) return false;
    const std::string home = dir_.path();
    std::filesystem::create_directories(home + "/run");
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    // Waits for the daemon to own the service name (asking for the
    // Collections before that would start a second daemon by activation),
    // then for the login keyring to be unlocked, then holds the session open
    // until our end of its input closes.
    const std::string script = R"sh(
      start() {
        printf '%s' "$KEYRING_PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets \
          >/dev/null 2>"$HOME/daemon.log" &
        daemon=$!
      }
      call() { dbus-send --session --print-reply "$@" 2>/dev/null; }
      # 0 once the daemon owns the name with the login keyring unlocked, 1
      # when the daemon process died, 2 when it lives but never got there.
      ready() {
        n=0
        until call --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
              string:org.freedesktop.secrets | grep -q 'boolean true' &&
              call --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login \
              org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked |
              grep -q 'boolean false'; do
          n=$((n+1))
          kill -0 $daemon 2>/dev/null || return 1
          [ $n -lt 200 ] || return 2
          sleep 0.05
        done
      }
      # gnome-keyring-daemon itself now and then aborts on one of its own
      # GLib assertions while it starts. That is the daemon's fault, not the
      # client's, so a daemon that died is started again (a few times, and
      # said so on standard error, which reaches the test's log); one that
      # stays up but never serves is a failure.
      up() {
        tries=1
        while :; do
          start
          ready && return 0
          rc=$?
          if [ $rc -ne 1 ] || [ $tries -ge 3 ]; then
            echo "failed gnome-keyring-daemon did not come up unlocked: $(tr '\n' ' ' <"$HOME/daemon.log")"
            exit 1
          fi
          echo "keyring session: gnome-keyring-daemon died while starting (try $tries), starting it again:" \
            "$(tr '\n' ' ' <"$HOME/daemon.log")" >&2
          tries=$((tries+1))
        done
      }
      trap 'kill $daemon 2>/dev/null' EXIT
      up
      echo "ready $DBUS_SESSION_BUS_ADDRESS"
      while read -r command; do
        if [ "$command" = restart ]; then
          kill $daemon
          wait $daemon
          up
          echo restarted
        fi
      done
    )sh";
    return launch({"dbus-run-session", "--", "sh", "-c", script},
                  {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
                   "XDG_RUNTIME_DIR=" + home + "/run", std::string("KEYRING_PASSWORD=") + kPassword});
  }

  // A bus on which the Secret Service's name can be requested but its
  // start never completes (the started program connects and never takes the
  // name), as with a keyring daemon that hangs.
  bool StartStalled() { return startBareBus(true); }
  // A bus that knows no Secret Service at all.
  bool StartWithoutService() { return startBareBus(false); }

 private:
  bool startBareBus(bool stalledService) {
    if (!claimProcess()) return false;
    const std::string home = dir_.path();
    const std::string bus = "unix:path=" + home + "/bus";
    std::filesystem::create_directories(home + "/services");
    if (stalledService) {
      std::ofstream(home + "/services/org.freedesktop.secrets.service")
          << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/usr/bin/dbus-monitor --address " << bus
          << "\n";
    }
    std::ofstream(home + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << bus << "</listen><servicedir>" << home
        << "/services</servicedir><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string script = R"sh(
      dbus-daemon --config-file="$HOME/bus.conf" --nofork --print-address=3 >/dev/null 3>"$HOME/address" &
      bus=$!
      trap 'kill $bus 2>/dev/null' EXIT
      n=0
      until [ -s "$HOME/address" ]; do
        n=$((n+1))
        if [ $n -ge 200 ] || ! kill -0 $bus 2>/dev/null; then echo "failed dbus-daemon did not start"; exit 1; fi
        sleep 0.05
      done
      echo "ready $(head -n1 "$HOME/address")"
      cat >/dev/null
    )sh";
    return launch({"sh", "-c", script}, {"HOME=" + home});
  }

 public:
  // No session bus for this process: no address, no display to start one
  // for, no per-user bus socket in the runtime folder.
  void NoSession() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }

  // Ends the keyring daemon and starts a new one on the same keyrings, as
  // when a user's keyring restarts while the program runs.
  bool RestartDaemon() {
    const std::string line = "restart\n";
    if (stdin_ < 0 || ::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    // Room for the daemon to be started again when it dies while starting.
    return readLine(std::chrono::seconds(60)) == "restarted";
  }

  const std::string& StartError() const { return error_; }
  const std::string& Address() const { return address_; }
  // The environment a child process needs to use this session.
  std::string AddressVariable() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

  void Stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      // The holder ends when its input closes; the bus and the daemon with it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        ::usleep(10000);
      }
    }
    pid_ = -1;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

 private:
  bool claimProcess() {
    static bool claimed = false;
    if (claimed) {
      error_ = "one keyring session per process: run each test in its own process (as ctest does)";
      return false;
    }
    claimed = true;
    return true;
  }

  bool launch(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      bool replaced = false;
      for (const auto& x : extraEnv) replaced |= x.substr(0, x.find('=')) == key;
      // No display: a prompt the keyring daemon wants to show fails at once,
      // as on a machine without a desktop, instead of appearing on the
      // developer's screen.
      bool dropped = key == "DBUS_SESSION_BUS_ADDRESS" || key == "DISPLAY" || key == "WAYLAND_DISPLAY";
      if (!replaced && !dropped) envs.push_back(kv);
    }
    envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> copy = args;
    std::vector<char*> argv, envp;
    for (auto& s : copy) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      error_ = "cannot run " + args[0] + " (is it installed? scripts/install-deps)";
      return false;
    }
    std::string line = readLine(std::chrono::seconds(60));
    if (line.rfind("ready ", 0) != 0) {
      error_ = line.empty() ? "the keyring session did not start" : line.substr(line.find(' ') + 1);
      Stop();
      return false;
    }
    address_ = line.substr(6);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    return true;
  }

  std::string readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buf;
    while (buf.find('\n') == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c[256];
      ssize_t n = ::read(stdout_, c, sizeof c);
      if (n <= 0) break;
      buf.append(c, static_cast<size_t>(n));
    }
    return buf.substr(0, buf.find('\n'));
  }

  TempDir dir_{"brm-keyring"};
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string address_, error_;
};

}  // namespace brm::testing
