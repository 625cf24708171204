// A child process of the real program with pipes on its standard streams,
// for black-box tests. Each instance gets the environment it is given.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef BRM_PROCESS_WITHOUT_GTEST
#include <gtest/gtest.h>
#endif

#include "tests/testing/pipe_reader.h"
#include "tests/testing/tempdir.h"

extern char** environ;

namespace brm::testing {

inline const std::string kBinary = BRM_BINARY_DIR "/bin/brindlemark-connect";

class Process {
 public:
  // Starts the program with `args` and the current environment, changed by
  // `env` (an empty value removes the variable).
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : Process(kBinary, args, env, 0) {}
  // Another program (found on PATH when `program` has no slash).
  static std::unique_ptr<Process> Program(const std::string& program, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env) {
    return std::unique_ptr<Process>(new Process(program, args, env, 0));
  }

 private:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, int) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      // No test opens a window unless it asks for a display itself.
      if (!env.count(key) && key != "BRM_AUTO_CONNECT" && key != "DISPLAY" && key != "WAYLAND_DISPLAY") {
        envs.push_back(kv);
      }
    }
    for (const auto& [k, v] : env) {
      if (!v.empty()) envs.push_back(k + "=" + v);
    }
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    out_ = std::make_unique<PipeReader>(stdout_);
    err_ = std::make_unique<PipeReader>(stderr_);
  }

 public:
  ~Process() {
    // A program that crashed on its own (a signal the test never sent) is a
    // failure even when the test never looked at how it ended.
    Wait(std::chrono::milliseconds(0));
    if (exited_ && signal_ != 0 && sent_.count(signal_) == 0) {
#ifndef BRM_PROCESS_WITHOUT_GTEST
      ADD_FAILURE() << "process " << pid_ << " was ended by signal " << signal_ << " ("
                    << ::strsignal(signal_) << "), which the test did not send";
#else
      fprintf(stderr, "process %d was ended by signal %d (%s)\n", pid_, signal_, ::strsignal(signal_));
#endif
    }
    Kill(SIGKILL);
    Wait(std::chrono::seconds(5));
    out_.reset();
    err_.reset();
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool Started() const { return pid_ > 0; }
  int Pid() const { return pid_; }

  void Write(const std::string& line) {
    std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      ssize_t n = ::write(stdin_, l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The first standard-output line (of all read so far, or still to come)
  // for which `match` holds, waiting at most `timeout`.
  std::optional<std::string> ReadLineUntil(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    size_t scanned = 0;
    std::optional<std::string> found;
    out_->WaitUntil(
        [&](const PipeReader::Seen& s) {
          for (; scanned < s.lines.size(); ++scanned) {
            if (match(s.lines[scanned])) {
              found = s.lines[scanned];
              return true;
            }
          }
          return false;
        },
        std::chrono::steady_clock::now() + timeout);
    return found;
  }
  // Every standard-output line read so far.
  std::vector<std::string> Lines() const { return out_->Snapshot().lines; }

  // Standard error read so far, waiting until it contains `text` (or the
  // time-out passes).
  std::string StderrUntil(const std::string& text,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string seen;
    err_->WaitUntil(
        [&](const PipeReader::Seen& s) {
          seen = s.text;
          return s.text.find(text) != std::string::npos;
        },
        std::chrono::steady_clock::now() + timeout);
    return seen;
  }

  // Stops reading standard output, as a reader that no longer keeps up:
  // the pipe fills and the program's writes block. Resume reads again.
  void PauseStdout() { out_->Pause(); }
  void ResumeStdout() { out_->Resume(); }

  void Kill(int sig) {
    if (pid_ > 0 && !exited_) {
      sent_.insert(sig);
      ::kill(pid_, sig);
    }
  }
  // The exit status, or nullopt if the process is still running after
  // `timeout` (or ended by a signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      ::usleep(10000);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::optional<int> status_;
  int signal_ = 0;      // the signal that ended it, if one did
  std::set<int> sent_;  // signals the test sent
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::unique_ptr<PipeReader> out_ = std::make_unique<PipeReader>(-1);
  std::unique_ptr<PipeReader> err_ = std::make_unique<PipeReader>(-1);
};

}  // namespace brm::testing
