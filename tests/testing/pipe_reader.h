// Reads a child's output pipe continuously on a thread of its own, so that a
// chatty child never blocks on a full pipe while the test looks elsewhere,
// and lets the test wait for what it expects with a precise deadline.
//
//   PipeReader out(fd);
//   out.WaitUntil([](const PipeReader::Seen& s) { return s.lines.size() > 2; }, deadline);
//
// Pause() stops reading (the pipe fills, as with a reader that stopped),
// Resume() starts again. The file descriptor stays the caller's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brm::testing {

class PipeReader {
 public:
  // What was read so far.
  struct Seen {
    std::string text;                // every byte
    std::vector<std::string> lines;  // the complete lines, without "\n"
    bool ended = false;              // end of stream (or a read error)
  };

  explicit PipeReader(int fd) : fd_(fd) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    if (fd_ >= 0) {
      thread_ = std::thread([this] { run(); });
    } else {
      seen_.ended = true;
    }
  }
  ~PipeReader() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (wake_[1] >= 0) {
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits until `done` holds for what was read (it runs under the reader's
  // lock, so it may also update state of the caller's that only it
  // touches), the stream ends, or the deadline passes; `done`'s last answer.
  bool WaitUntil(const std::function<bool(const Seen&)>& done,
                 std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (done(seen_)) return true;
      if (seen_.ended) return false;
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return done(seen_);
    }
  }
  Seen Snapshot() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

  void Pause() {
    std::lock_guard lk(mu_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard lk(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::string partial;
    char chunk[16384];
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !paused_; });
        if (stop_) return;
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A pause taken while this waits is seen before the next read.
      int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (wake_[0] >= 0 && (p[1].revents & POLLIN))) return;
      if (r == 0) continue;
      {
        std::lock_guard lk(mu_);
        if (paused_) continue;
      }
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lk(mu_);
      if (n <= 0) {
        seen_.ended = true;
        cv_.notify_all();
        return;
      }
      seen_.text.append(chunk, static_cast<size_t>(n));
      partial.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        seen_.lines.push_back(partial.substr(start, nl - start));
      }
      partial.erase(0, start);
      cv_.notify_all();
    }
  }

  int fd_;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
  bool paused_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace brm::testing
