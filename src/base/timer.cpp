#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace brm {

namespace detail {
struct TimerEntry {
  std::function<void()> fn;
  TimePoint when;
  uint64_t seq = 0;
  bool pending = false;
};
}  // namespace detail

namespace {

using Key = std::pair<TimePoint, uint64_t>;

class TimerThread {
 public:
  static TimerThread& Get() {
    // Never destroyed: timers may be used from static destructors and
    // detached tasks during exit.
    static TimerThread* t = new TimerThread();
    return *t;
  }

  void Schedule(const std::shared_ptr<detail::TimerEntry>& e, TimePoint when) {
    std::lock_guard<std::mutex> lk(mu_);
    if (e->pending) queue_.erase(Key{e->when, e->seq});
    e->when = when;
    e->seq = ++seq_;
    e->pending = true;
    bool earliest = queue_.empty() || Key{when, e->seq} < queue_.begin()->first;
    queue_.emplace(Key{when, e->seq}, e);
    if (earliest) cv_.notify_one();
  }

  bool Cancel(const std::shared_ptr<detail::TimerEntry>& e) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!e->pending) return false;
    queue_.erase(Key{e->when, e->seq});
    e->pending = false;
    return true;
  }

  bool Reschedule(const std::shared_ptr<detail::TimerEntry>& e, TimePoint when) {
    std::lock_guard<std::mutex> lk(mu_);
    bool was = e->pending;
    if (was) queue_.erase(Key{e->when, e->seq});
    e->when = when;
    e->seq = ++seq_;
    e->pending = true;
    bool earliest = queue_.empty() || Key{when, e->seq} < queue_.begin()->first;
    queue_.emplace(Key{when, e->seq}, e);
    if (earliest) cv_.notify_one();
    return was;
  }

 private:
  TimerThread() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (it->first.first > Now()) {
        // A copy: the entry may be cancelled and freed while we wait.
        TimePoint when = it->first.first;
        cv_.wait_until(lk, when);
        continue;
      }
      auto e = it->second;
      queue_.erase(it);
      e->pending = false;
      // Copy: the callback may Reset its own timer.
      auto fn = e->fn;
      lk.unlock();
      // An escaping exception would end the one timer thread and with it
      // every deadline in the process.
      try {
        fn();
      } catch (const std::exception& ex) {
        Logf("timer: callback failed: {}", ex.what());
      } catch (...) {
        Logf("timer: callback failed");
      }
      // Captured state may use timers in its destructor: release it unlocked.
      fn = nullptr;
      e.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<detail::TimerEntry>> queue_;
  uint64_t seq_ = 0;
};

}  // namespace

Timer AfterFuncAt(TimePoint when, std::function<void()> fn) {
  Timer t;
  t.e_ = std::make_shared<detail::TimerEntry>();
  t.e_->fn = std::move(fn);
  TimerThread::Get().Schedule(t.e_, when);
  return t;
}

Timer AfterFunc(Duration d, std::function<void()> fn) { return AfterFuncAt(Now() + d, std::move(fn)); }

bool Timer::Stop() const { return e_ && TimerThread::Get().Cancel(e_); }

bool Timer::Reset(Duration d) const { return e_ && TimerThread::Get().Reschedule(e_, Now() + d); }

}  // namespace brm
