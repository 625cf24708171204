// The real brm-devstack as a child process, for integration tests.
//
//   brm::testing::DevstackProcess ds;             // own 127.x.y.z, free ports
//   ASSERT_TRUE(ds.Start()) << ds.StartError();
//   ds.Ready()["enroll_link"], ds.EnrollAddress(), ds.SessionAddress()
//   ds.Command({{"cmd", "revoke"}, {"device_id", id}})   -> the answering event
//   ds.WaitEvent("enrolled")                               -> the next such event
//
// Each instance picks its own loopback address, so tests run side by side;
// the destructor ends the process by closing its standard input.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/testing/pipe_reader.h"

extern char** environ;

namespace brm::testing {

inline const std::string kDevstackBinary = BRM_BINARY_DIR "/bin/brm-devstack";

class DevstackProcess {
 public:
  DevstackProcess() = default;
  DevstackProcess(const DevstackProcess&) = delete;
  DevstackProcess& operator=(const DevstackProcess&) = delete;
  ~DevstackProcess() { Stop(); }

  // Starts on a random 127.x.y.z with free ports unless `args` say
  // otherwise; waits for the "ready" event.
  bool Start(std::vector<std::string> args = {}) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 5; ++attempt) {
      address_ = "127." + std::to_string(100 + rng() % 150) + "." + std::to_string(1 + rng() % 250) + "." +
                 std::to_string(1 + rng() % 250);
      std::vector<std::string> argv = {kDevstackBinary, "--address", address_};
      bool ports = false;
      for (const auto& a : args)
        ports |= a.rfind("--enroll-port", 0) == 0 || a.rfind("--session-port", 0) == 0;
      if (!ports) argv.insert(argv.end(), {"--enroll-port", "0", "--session-port", "0"});
      argv.insert(argv.end(), args.begin(), args.end());
      if (!Spawn(argv)) return false;
      auto ev = WaitEvent([](const JSON& e) { return e["event"] == "ready" || e["event"] == "error"; },
                          std::chrono::seconds(15));
      if (ev && (*ev)["event"] == "ready") {
        ready_ = *ev;
        return true;
      }
      start_error_ = ev ? (*ev)["error"].get<std::string>() : "no ready event";
      Stop();
    }
    return false;
  }
  const std::string& StartError() const { return start_error_; }
  // Sends the program's standard error to this file (set before Start).
  void SetStderrFile(std::string path) { stderr_path_ = std::move(path); }
  // Every line read from standard output so far, consumed or not.
  std::vector<std::string> OutputLines() const {
    return out_ ? out_->Snapshot().lines : std::vector<std::string>{};
  }
  const std::string& Address() const { return address_; }
  const JSON& Ready() const { return ready_; }
  std::string EnrollLink() const { return ready_["enroll_link"].get<std::string>(); }
  // host:port of the two endpoints, from the ready event's URLs.
  std::string EnrollAddress() const { return HostPort(ready_["enroll_url"].get<std::string>()); }
  std::string SessionAddress() const { return HostPort(ready_["broker"].get<std::string>()); }

  // Sends a command (an "id" is added) and returns the event answering it.
  std::optional<JSON> Command(JSON cmd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    int id = ++next_id_;
    cmd["id"] = id;
    WriteLine(cmd.dump());
    return WaitEvent([id](const JSON& e) { return e.contains("id") && e["id"] == id; }, timeout);
  }
  void WriteLine(const std::string& line) {
    std::string l = line + "\n";
    size_t off = 0;
    while (stdin_ >= 0 && off < l.size()) {
      ssize_t n = ::write(stdin_, l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // The first event not consumed yet that matches (later events stay for
  // later waits).
  std::optional<JSON> WaitEvent(const std::function<bool(const JSON&)>& match,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!out_) return std::nullopt;
    std::optional<JSON> found;
    // Runs under the reader's lock, which also guards events_ and parsed_.
    out_->WaitUntil(
        [&](const PipeReader::Seen& seen) {
          for (; parsed_ < seen.lines.size(); ++parsed_) {
            auto ev = ParseJSON(seen.lines[parsed_]);
            if (ev.ok()) events_.push_back(*ev);
          }
          for (size_t i = 0; i < events_.size(); ++i) {
            if (match(events_[i])) {
              found = std::move(events_[i]);
              events_.erase(events_.begin() + static_cast<long>(i));
              return true;
            }
          }
          return false;
        },
        std::chrono::steady_clock::now() + timeout);
    return found;
  }
  std::optional<JSON> WaitEvent(const std::string& name,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return WaitEvent([&](const JSON& e) { return e["event"] == name; }, timeout);
  }

  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status once the process ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(5000);
    }
    return std::nullopt;
  }

 private:
  static std::string HostPort(const std::string& url) {
    size_t start = url.find("://") + 3;
    size_t end = url.find('/', start);
    return url.substr(start, end - start);
  }

  bool Spawn(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!stderr_path_.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& s : copy) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, kDevstackBinary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    parsed_ = 0;
    events_.clear();
    out_ = std::make_unique<PipeReader>(stdout_);
    if (rc != 0) {
      pid_ = -1;
      start_error_ = "spawn failed";
      return false;
    }
    return true;
  }

  void Stop() {
    CloseStdin();
    if (pid_ > 0 && !Wait(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    out_.reset();
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
    events_.clear();
    parsed_ = 0;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int next_id_ = 0;
  std::string address_, start_error_, stderr_path_;
  JSON ready_;
  // Standard output, read all the time; the events parsed from it that no
  // wait has taken yet.
  std::unique_ptr<PipeReader> out_;
  std::vector<JSON> events_;
  size_t parsed_ = 0;
};

}  // namespace brm::testing
