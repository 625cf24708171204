#include "tunnelproxy/activity_tracker.h"

#include <limits>
#include <random>

namespace brm::tunnelproxy {

namespace {

struct JitterSource {
  std::mutex mu;
  std::mt19937_64 rng{static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch()).count())};
};

// The process-wide values below are never destroyed: detached loops (a
// connection's refresh loop among them) may still use them while the
// program's exit runs static destructors.
JitterSource& jitterSource() {
  static JitterSource& s = *new JitterSource;
  return s;
}

// Handed out when a waiter must not wait.
const Signal& alwaysReady() {
  static const Signal& s = *[] {
    auto* closed = new Signal;
    closed->Close();
    return closed;
  }();
  return s;
}

}  // namespace

Duration activityJitter(Duration bound) {
  if (bound <= Duration::zero()) return Duration::zero();
  JitterSource& s = jitterSource();
  std::lock_guard<std::mutex> lk(s.mu);
  // Drawing from zero and shifting down by bound centres the range: a bound of 6 draws 0 to 12 and
  // returns -6 to 6.
  std::uniform_int_distribution<int64_t> dist(0, 2 * bound.count());
  return Duration(dist(s.rng) - bound.count());
}

ActivityTracker::ActivityTracker(Clock now, Jitter jitter)
    : now_(std::move(now)), jitter_(std::move(jitter)) {}

ActivityTrackerPtr NewActivityTracker() { return std::make_shared<ActivityTracker>(); }

void ActivityTracker::ensureLocked() {
  if (!now_) now_ = [] { return Now(); };
  if (!jitter_) jitter_ = activityJitter;
  if (!wakeCh_) {
    wakeCh_.emplace();
    if (stopped_) wakeCh_->Close();
  }
}

void ActivityTracker::wakeLocked() {
  if (stopped_) return;
  wakeCh_->Close();
  // A closed signal can't serve the next wait, so later waiters need a new one.
  wakeCh_.emplace();
}

bool ActivityTracker::shouldTickLocked() const {
  if (stopped_) return false;
  if (openWSCount_ > 0) return true;
  // The comparison is strict: activity stamped at the same instant as the refresh does not make
  // another one due.
  return lastHTTPActivity_ && (!lastRefreshAt_ || *lastHTTPActivity_ > *lastRefreshAt_);
}

void ActivityTracker::RecordHTTPActivity() {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  if (stopped_) return;
  lastHTTPActivity_ = now_();
  wakeLocked();
}

void ActivityTracker::IncOpenWS() {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  if (stopped_) return;
  if (openWSCount_ < std::numeric_limits<int32_t>::max()) ++openWSCount_;
  wakeLocked();
}

void ActivityTracker::DecOpenWS() {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  if (stopped_) return;
  // No wake here, since a lower count can only make a refresh less due.
  if (openWSCount_ > 0) --openWSCount_;
}

bool ActivityTracker::ShouldTick() {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  return shouldTickLocked();
}

void ActivityTracker::MarkRefreshed() {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  if (stopped_) return;
  lastRefreshAt_ = now_();
}

Duration ActivityTracker::TickInterval() {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  Duration base = std::max(idleTTL_ / 2, Duration(kActivityTickFloor));
  Duration bound = base / 10;
  // The clamp holds a supplied jitter function to the bound. An idle time-out of 100 s gives base
  // 60 s and bound 6 s; an offset of -6 s is lifted back to 60 s below.
  Duration j = std::clamp(jitter_(bound), -bound, bound);
  return std::max(base + j, Duration(kActivityTickFloor));
}

Duration ActivityTracker::StopIdleWindow() {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  if (idleTTL_ <= Duration::zero()) return Duration::zero();
  // Tested before doubling, because signed overflow would be undefined.
  if (idleTTL_ > Duration::max() / 2) return Duration::max();
  return idleTTL_ * 2;
}

void ActivityTracker::UpdateIdleTTL(Duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  if (stopped_) return;
  idleTTL_ = d < Duration::zero() ? Duration::zero() : d;
  wakeLocked();
}

void ActivityTracker::Wake() {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  wakeLocked();
}

Signal ActivityTracker::WakeChan() {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  // Earlier activity closed a signal that has since been replaced, so a waiter arriving now would
  // miss it without this check.
  if (stopped_ || shouldTickLocked()) return alwaysReady();
  return *wakeCh_;
}

void ActivityTracker::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  ensureLocked();
  if (stopped_) return;
  stopped_ = true;
  wakeCh_->Close();
}

bool ActivityTracker::Stopped() {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

}  // namespace brm::tunnelproxy
