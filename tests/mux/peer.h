// Builds and runs the independent yamux peer used by the interoperability
// tests and the benchmark. The peer lives outside this repository; when it or
// the Go toolchain is missing, Available() says why.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace brm::mux::testing {

inline bool FileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

inline bool OnPath(const std::string& exe) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all = path;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + exe).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Builds the peer once into `outDir`; returns the binary's path, or an empty
// string with *why set.
inline std::string BuildPeer(const std::string& sharedDir, const std::string& outDir, std::string* why) {
  const std::string src = sharedDir + "/peers/yamux-peer";
  if (!FileExists(src + "/main.go") || !FileExists(src + "/build")) {
    *why = "yamux peer not found at " + src;
    return "";
  }
  if (!OnPath("go")) {
    *why = "go toolchain not installed (golang-go)";
    return "";
  }
  const std::string bin = outDir + "/yamux-peer";
  struct stat b, s;
  if (::stat(bin.c_str(), &b) == 0 && ::stat((src + "/main.go").c_str(), &s) == 0 && b.st_mtime >= s.st_mtime)
    return bin;
  // Test processes may run in parallel: each builds into a folder of its own
  // and renames the result into place, so nobody runs a half-written binary.
  const std::string tmp = outDir + "/yamux-peer.build." + std::to_string(::getpid());
  const std::string log = outDir + "/yamux-peer-build.log";
  std::string cmd = "sh '" + src + "/build' '" + tmp + "' >/dev/null 2>'" + log + "'";
  bool built = std::system(cmd.c_str()) == 0 && ::rename((tmp + "/yamux-peer").c_str(), bin.c_str()) == 0;
  std::system(("rm -rf '" + tmp + "'").c_str());
  if (!built || !FileExists(bin)) {
    *why = "building the yamux peer failed (see " + log + ")";
    return "";
  }
  return bin;
}

// One running peer process; killed when the object goes away.
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Starts `bin args...` and reads its first output line within 20 s.
  bool Start(const std::string& bin, const std::vector<std::string>& args, std::string* firstLine) {
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> all{bin};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return false;
    }
    out_ = out[0];
    firstLine->clear();
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      char c;
      if (::read(out_, &c, 1) != 1) return false;
      if (c == '\n') return true;
      firstLine->push_back(c);
    }
  }

  // The rest of the output until the process exits (for -bench).
  std::string ReadRest() {
    std::string s;
    char buf[512];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
    }
    return s;
  }

  // Waits for the process to exit by itself; its resource usage (CPU time,
  // context switches) into *usage. False if it did not exit normally.
  bool Wait(rusage* usage) {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t got = ::wait4(pid_, &st, 0, usage);
    pid_ = -1;
    return got > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace brm::mux::testing
