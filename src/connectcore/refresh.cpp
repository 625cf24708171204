/*
 * Keeps a step-up token alive by rotating it at the broker while the tunnel is in use, and decides
 * when an unused one gets its last try. The loop alternates between two waits: one tick while
 * active, and a wait for expiry, wake-up or idle window while inactive. Both lead to the same
 * refresh step, which reads a versioned snapshot, calls the broker and applies the answer to the
 * store. After a wait the context, tracker and generation are looked at again, because any of them
 * may have changed meanwhile. Clock and tracker sit behind interfaces, with adapters for the real
 * ones here.
 */
#include "connectcore/refresh.h"

#include <map>
#include <mutex>

#include "base/log.h"
#include "base/task.h"
#include "base/timer.h"
#include "brokerauth/error.h"

namespace brm::connectcore {

namespace {

class activityTrackerAdapter : public refreshTracker {
 public:
  explicit activityTrackerAdapter(tunnelproxy::ActivityTrackerPtr t) : t_(std::move(t)) {}
  bool ShouldTick() override { return t_->ShouldTick(); }
  Duration TickInterval() override { return t_->TickInterval(); }
  Duration StopIdleWindow() override { return t_->StopIdleWindow(); }
  Signal WakeChan() override { return t_->WakeChan(); }
  bool Stopped() override { return t_->Stopped(); }
  void MarkRefreshed() override { t_->MarkRefreshed(); }
  void UpdateIdleTTL(Duration d) override { t_->UpdateIdleTTL(d); }

 private:
  tunnelproxy::ActivityTrackerPtr t_;
};

// Remembers its timers by the identity of the signal's shared state, so that Stop can find the
// timer from the signal alone. An entry stays in the map until Stop is called, even if the timer
// has fired, so a call to After needs a matching Stop.
class systemClock : public refreshClock {
 public:
  WallTime Now() override { return WallClock::now(); }
  Signal After(Duration d) override {
    Signal s;
    // Already due: the signal is closed at once and no timer is registered, so a later Stop finds
    // nothing and returns.
    if (d <= Duration::zero()) {
      s.Close();
      return s;
    }
    Timer t = AfterFunc(d, [s] { s.Close(); });
    std::lock_guard<std::mutex> lk(mu_);
    timers_[s.state().get()] = t;
    return s;
  }
  void Stop(const Signal& s) override {
    Timer t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = timers_.find(s.state().get());
      if (it == timers_.end()) return;
      // Taken out under the lock but stopped after it is released, so the lock is held just for
      // the map.
      t = it->second;
      timers_.erase(it);
    }
    t.Stop();
  }

 private:
  std::mutex mu_;
  std::map<const void*, Timer> timers_;
};

// Tells the loop how the wait finished: due asks for a refresh now, notDue for another look at the
// activity, ended for leaving.
enum class inactiveWait { due, notDue, ended };

// Holds references to the parameters and the clock, so both must outlive it.
struct loopState {
  const stepUpRefreshParams& p;
  refreshClock& clock;
  // The token version of the last attempt made while idle: a failed attempt
  // is not repeated for the same token (it would be due again at once).
  std::optional<std::pair<uint64_t, uint64_t>> idleAttempted;

  bool fresh() const { return !p.oracle || p.oracle->IsFresh(p.generation); }

  void log(const std::string& line) const {
    if (p.logf) {
      p.logf(line);
    } else {
      LogLine(line);
    }
  }

  // Waits until a refresh is due while the user is inactive.
  inactiveWait waitInactive(WallTime idleStart) {
    Duration window = p.tracker->StopIdleWindow();
    const WallTime now = clock.Now();
    std::optional<Duration> expiryDelay;
    brokerstepup::StepUpSnapshot s = p.store->SnapshotForRefresh();
    // Compares generation and revision, so a token with another version is eligible for an attempt
    // again.
    const bool attempted = idleAttempted && *idleAttempted == std::make_pair(s.Generation, s.Revision);
    if (s.ok && s.ExpiresAt != WallTime{} && !attempted) {
      // The delay is added to the expiry: a token with 60 s left is due in 65 s, and one that
      // expired 5 s ago or earlier is due at once. A token without an expiry sets no timer.
      expiryDelay = std::chrono::duration_cast<Duration>(s.ExpiresAt - now) + kRefreshExpiryLead;
    }
    if (expiryDelay && *expiryDelay <= Duration::zero()) return inactiveWait::due;
    std::optional<Duration> idleDelay;
    if (window > Duration::zero()) {
      // What remains of the idle window is capped at one tick, so the loop looks at the tracker
      // regularly. With a window of 600 s, 590 s idle and a 60 s tick it waits 10 s. Once the
      // window is used up there is no idle timer, and a wake-up, the expiry or the context's end
      // must end the wait.
      window -= std::chrono::duration_cast<Duration>(now - idleStart);
      Duration tick = p.tracker->TickInterval();
      if (window > Duration::zero() && tick > Duration::zero() && tick < window) window = tick;
      if (window > Duration::zero()) idleDelay = window;
    }
    Signal expiry = expiryDelay ? clock.After(*expiryDelay) : Signal();
    Signal idle = idleDelay ? clock.After(*idleDelay) : Signal();
    std::vector<SelectCase> cases = {SelectCase::On(p.ctx.Done()), SelectCase::On(p.tracker->WakeChan())};
    if (expiryDelay) cases.push_back(SelectCase::On(expiry));
    if (idleDelay) cases.push_back(SelectCase::On(idle));
    const int i = Select(cases);
    if (expiryDelay) clock.Stop(expiry);
    if (idleDelay) clock.Stop(idle);
    if (i == 0) return inactiveWait::ended;
    // Index 2 belongs to the expiry only if that case was added; without it, the idle timer takes
    // the same place.
    if (i == 2 && expiryDelay) return inactiveWait::due;
    return inactiveWait::notDue;
  }

  void refreshOnce() {
    brokerstepup::StepUpSnapshot s = p.store->SnapshotForRefresh();
    if (!s.ok) return;
    auto res = p.client->Refresh(p.ctx, s.Token, s.BNonce);
    // The broker call may have taken long; an answer for an ended or replaced connection changes
    // nothing, not even on failure.
    if (p.ctx.IsDone() || !fresh()) return;
    if (!res.ok()) {
      const auto* be = res.err().As<brokerauth::BackendError>();
      // A failure that is not a broker answer, such as a broken connection, leaves the token in
      // place for a later attempt.
      if (be == nullptr) return;
      if (be->Status == 401 && be->Reason == kReasonStepUpRequired) {
        // The event goes out only if this very token was cleared. If a newer one was stored during
        // the call, the user is not asked again.
        if (p.store->ClearIfCurrent(s.Token, s.Generation, s.Revision) && p.emit) {
          p.emit(p.generation, "tunnel:step_up_required", JSON::array({""}));
        }
      } else if (be->Status == 429 || be->Reason == kReasonRateLimited) {
        log(kRefreshRateLimitedLog);
      }
      return;
    }
    if (p.store->RotateIfCurrent(s.Token, res->Token, res->AbsExp, s.Generation, s.Revision)) {
      p.tracker->MarkRefreshed();
      // A zero lifetime means none was given, and the tracker keeps its current one.
      if (res->IdleTTL > Duration::zero()) p.tracker->UpdateIdleTTL(res->IdleTTL);
    }
  }

  bool expiresWithin(Duration span) {
    brokerstepup::StepUpSnapshot s = p.store->SnapshotForRefresh();
    // Also true for a token already past its expiry, since the difference is then negative.
    return s.ok && s.ExpiresAt != WallTime{} && s.ExpiresAt - clock.Now() < span;
  }
};

}  // namespace

std::shared_ptr<refreshTracker> trackerForRefresh(tunnelproxy::ActivityTrackerPtr tracker) {
  if (!tracker) return nullptr;
  return std::make_shared<activityTrackerAdapter>(std::move(tracker));
}

std::shared_ptr<refreshClock> systemRefreshClock() { return std::make_shared<systemClock>(); }

void runStepUpRefreshLoop(const stepUpRefreshParams& p) {
  if (!p.client || !p.store || !p.tracker) return;
  std::shared_ptr<refreshClock> clock = p.clock ? p.clock : systemRefreshClock();
  loopState st{p, *clock, std::nullopt};
  // Starts from the present state, so a loop that begins active does not take the first pass for a
  // return from inactivity.
  bool wasActive = p.tracker->ShouldTick();
  std::optional<WallTime> idleStart;
  while (!p.ctx.IsDone() && !p.tracker->Stopped()) {
    if (!st.fresh()) return;
    if (p.tracker->ShouldTick()) {
      const Duration tick = p.tracker->TickInterval();
      idleStart.reset();
      st.idleAttempted.reset();
      // On return from inactivity a full tick may be too long to wait. With a 60 s tick and 90 s
      // left the token is refreshed at once, as 90 is below 120; with 150 s left the normal tick
      // is kept.
      const bool now = !wasActive && st.expiresWithin(2 * tick);
      if (!now) {
        Signal t = clock->After(tick);
        const int i = Select({SelectCase::On(p.ctx.Done()), SelectCase::On(t)});
        clock->Stop(t);
        if (i == 0) return;
        if (p.ctx.IsDone() || p.tracker->Stopped() || !st.fresh()) {
          wasActive = p.tracker->ShouldTick();
          continue;
        }
        // The user went idle during the tick, so this refresh is skipped and the inactive branch
        // takes over.
        if (!p.tracker->ShouldTick()) {
          wasActive = false;
          continue;
        }
      }
      st.refreshOnce();
      // Set after a failed refresh too, so the next pass waits a whole tick instead of calling the
      // broker again at once.
      wasActive = true;
      continue;
    }
    // Set once for an idle stretch, so repeated short waits count against the same window;
    // activity resets it.
    if (!idleStart) idleStart = clock->Now();
    inactiveWait w = st.waitInactive(*idleStart);
    if (w == inactiveWait::ended) return;
    if (w == inactiveWait::notDue) {
      wasActive = false;
      continue;
    }
    if (p.ctx.IsDone() || p.tracker->Stopped() || !st.fresh()) return;
    brokerstepup::StepUpSnapshot before = p.store->SnapshotForRefresh();
    // Noted before the call. Without it a failed attempt on an expired token would be due again
    // immediately and the loop would spin.
    st.idleAttempted = std::make_pair(before.Generation, before.Revision);
    st.refreshOnce();
  }
}

Signal startStepUpRefresh(stepUpRefreshParams params) {
  // The task owns the parameters, which keeps the loop's references valid until it ends.
  return Go("stepup-refresh", [params = std::move(params)] { runStepUpRefreshLoop(params); });
}

}  // namespace brm::connectcore
