// One process-wide timer thread.
//
// AfterFunc(d, fn) runs fn on the timer thread once d has elapsed. Callbacks
// must be short and must never block: they close signals, cancel contexts or
// hand work to a task. Stop and Reset follow Go's time.Timer.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"

namespace brm {

namespace detail {
struct TimerEntry;
}

class Timer {
 public:
  Timer() = default;
  // Prevents the call if it has not started; true if this call prevented it.
  bool Stop() const;
  // Re-arms the timer to fire after d; true if it was still pending.
  bool Reset(Duration d) const;
  bool Valid() const { return e_ != nullptr; }

 private:
  friend Timer AfterFunc(Duration d, std::function<void()> fn);
  friend Timer AfterFuncAt(TimePoint when, std::function<void()> fn);
  std::shared_ptr<detail::TimerEntry> e_;
};

Timer AfterFunc(Duration d, std::function<void()> fn);
Timer AfterFuncAt(TimePoint when, std::function<void()> fn);

}  // namespace brm
