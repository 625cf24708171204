// The step-up refresh loop of one connection: while the user works through
// the tunnel the step-up token is rotated at the broker at the pace the
// activity tracker sets; while the user is inactive it is left to run out,
// with one last attempt shortly after its expiry.
//
// Every write to the store is conditional on the version read before the
// broker call, so a token set or reset by someone else meanwhile is never
// overwritten; an answer that arrives after the connection changed is
// dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "brokerstepup/store.h"
#include "connectcore/installation_probe.h"
#include "connectcore/stepup.h"
#include "tunnelproxy/activity_tracker.h"

namespace brm::connectcore {

// While inactive, the refresh is tried this long after the stored expiry.
inline constexpr Duration kRefreshExpiryLead = 5s;

inline constexpr const char* kRefreshRateLimitedLog =
    "broker step-up refresh rate_limited; retrying on next tick";

// What the loop needs of the activity tracker.
class refreshTracker {
 public:
  virtual ~refreshTracker() = default;
  virtual bool ShouldTick() = 0;
  virtual Duration TickInterval() = 0;
  virtual Duration StopIdleWindow() = 0;
  virtual Signal WakeChan() = 0;
  virtual bool Stopped() = 0;
  virtual void MarkRefreshed() = 0;
  virtual void UpdateIdleTTL(Duration d) = 0;
};
std::shared_ptr<refreshTracker> trackerForRefresh(tunnelproxy::ActivityTrackerPtr tracker);

// Time as the loop sees it: the wall clock (token expiries) and timers.
class refreshClock {
 public:
  virtual ~refreshClock() = default;
  virtual WallTime Now() = 0;
  // A signal that closes once d has passed (at once for d <= 0).
  virtual Signal After(Duration d) = 0;
  // Lets go of a signal from After that is no longer waited for.
  virtual void Stop(const Signal& timer) = 0;
};
std::shared_ptr<refreshClock> systemRefreshClock();

struct stepUpRefreshParams {
  Context ctx;
  uint64_t generation = 0;
  std::shared_ptr<RefreshClient> client;
  std::shared_ptr<brokerstepup::Store> store;
  std::shared_ptr<refreshTracker> tracker;
  std::function<void(const std::string& line)> logf;  // empty: the standard logger
  std::shared_ptr<GenerationOracle> oracle;
  std::function<void(uint64_t, const std::string&, const JSON&)> emit;  // may be empty
  std::shared_ptr<refreshClock> clock;                                  // empty: the system clock
};

// Starts the loop as a background task; the signal closes when it ends.
Signal startStepUpRefresh(stepUpRefreshParams params);
// The loop itself, on the caller's thread.
void runStepUpRefreshLoop(const stepUpRefreshParams& params);

}  // namespace brm::connectcore
