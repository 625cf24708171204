#include "base/task.h"

#include <atomic>
#include <exception>
#include <thread>

#include "base/log.h"

namespace brm {

namespace {
std::atomic<int64_t> live_tasks{0};
}

Signal Go(std::string name, std::function<void()> fn) {
  Signal done;
  live_tasks.fetch_add(1);
  std::thread([name = std::move(name), fn = std::move(fn), done]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      Logf("task {}: uncaught exception: {}", name, e.what());
    } catch (...) {
      Logf("task {}: uncaught exception", name);
    }
    // Release captured state before reporting the task as finished.
    fn = nullptr;
    live_tasks.fetch_sub(1);
    done.Close();
  }).detach();
  return done;
}

int64_t LiveTasks() { return live_tasks.load(); }

}  // namespace brm
