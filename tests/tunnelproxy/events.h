// The proxy's events as a test sees them: recorded from any thread, waited
// for by name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brm::tunnelproxy::testing {

struct Event {
  std::string name;
  JSON arg;  // the one argument (all of them when there are several)
};

class Recorder {
 public:
  void Add(const std::string& name, const JSON& args) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back({name, args.size() == 1 ? args.at(0) : args});
    cv_.notify_all();
  }
  // Waits (bounded only against a hang) for the n-th event of that name.
  std::optional<Event> WaitFor(const std::string& name, int n = 1,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<Event> found;
    cv_.wait_for(lk, limit, [&] {
      int seen = 0;
      for (const Event& e : events_)
        if (e.name == name && ++seen == n) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<JSON> Named(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<JSON> out;
    for (const Event& e : events_)
      if (e.name == name) out.push_back(e.arg);
    return out;
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const Event& e : events_) out.push_back(e.name);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace brm::tunnelproxy::testing
