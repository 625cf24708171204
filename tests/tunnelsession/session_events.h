// Records the events a broker session emits, for tests that wait for them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "base/time.h"
#include "tunnelsession/session.h"

namespace brm::testing {

struct RecordedEvent {
  std::string name;
  JSON args;
};

// Waits for every background task to end, so that a test ends with no task
// of its sessions still running (the process may exit right after it).
inline bool WaitNoTasks(Duration timeout = 5s) {
  TimePoint end = Now() + timeout;
  while (LiveTasks() > 0) {
    if (Now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class EventLog {
 public:
  tunnelsession::EmitFunc Sink() {
    return [this](const std::string& name, const JSON& args) {
      std::lock_guard lock(mu_);
      events_.push_back({name, args});
      cv_.notify_all();
    };
  }
  std::vector<RecordedEvent> Named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  size_t Count(const std::string& name) { return Named(name).size(); }
  // Waits until at least n events of that name arrived.
  bool WaitCount(const std::string& name, size_t n, Duration timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t c = 0;
      for (const auto& e : events_) c += e.name == name;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

}  // namespace brm::testing
