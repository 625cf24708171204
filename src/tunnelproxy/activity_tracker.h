// User activity of one connection: when the user last did something through
// the tunnel, when the step-up token was last refreshed, and the token's idle
// time-out. The step-up refresh loop asks it whether a refresh is due and how
// long to wait, and waits on its wake signal while the user is idle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/signal.h"
#include "base/time.h"

namespace brm::tunnelproxy {

// The refresh cadence never drops below this.
inline constexpr Duration kActivityTickFloor = std::chrono::seconds(60);

class ActivityTracker {
 public:
  using Clock = std::function<TimePoint()>;
  // A random offset in [-bound, +bound]; 0 for a bound of 0 or less.
  using Jitter = std::function<Duration(Duration bound)>;

  // The system clock and the shared jitter source unless given.
  explicit ActivityTracker(Clock now = {}, Jitter jitter = {});

  // A forwarded HTTP request; wakes a waiter.
  void RecordHTTPActivity();
  // A WebSocket splice started (wakes a waiter) or ended.
  void IncOpenWS();
  void DecOpenWS();
  // A refresh is due: a WebSocket is open, or HTTP activity happened after
  // the last refresh. Never after Stop.
  bool ShouldTick();
  // A successful refresh or rotation of the step-up token.
  void MarkRefreshed();
  // Half the idle time-out (at least the floor), with up to a tenth of it as
  // random offset, and never below the floor.
  Duration TickInterval();
  // How long the refresh loop may stay idle: twice the idle time-out (0 while
  // it is unknown, the largest duration if doubling overflows).
  Duration StopIdleWindow();
  // The broker's announced idle time-out; a negative one counts as 0. Wakes.
  void UpdateIdleTTL(Duration d);
  void Wake();
  // The signal a waiter waits on: closed by the next wake, by Stop, or
  // already closed when a refresh is due or the tracker is stopped.
  Signal WakeChan();
  // Ends the tracker: later changes are ignored and the waiter returns.
  void Stop();
  bool Stopped();

 private:
  void ensureLocked();
  void wakeLocked();
  bool shouldTickLocked() const;

  std::mutex mu_;
  int32_t openWSCount_ = 0;
  std::optional<TimePoint> lastHTTPActivity_;
  std::optional<TimePoint> lastRefreshAt_;
  Duration idleTTL_{0};
  std::optional<Signal> wakeCh_;
  bool stopped_ = false;
  Clock now_;
  Jitter jitter_;
};
using ActivityTrackerPtr = std::shared_ptr<ActivityTracker>;

ActivityTrackerPtr NewActivityTracker();

// The shared jitter source: uniform in [-bound, +bound], seeded once per
// process from the clock. Safe from any thread.
Duration activityJitter(Duration bound);

}  // namespace brm::tunnelproxy
