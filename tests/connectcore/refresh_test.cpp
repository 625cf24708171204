// The step-up refresh loop's timing rules, with a clock, a tracker and a
// broker client the test drives.
#include "connectcore/refresh.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "brokerauth/error.h"

namespace brm::connectcore {
namespace {

// Time stands still until Advance; timers fire when time passes them.
class FakeClock : public refreshClock {
 public:
  WallTime Now() override {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
  }
  // A delay of zero or less yields a signal that is already closed and never enters timers_, so
  // WaitTimers does not count it.
  Signal After(Duration d) override {
    Signal s;
    std::lock_guard<std::mutex> lk(mu_);
    if (d <= Duration::zero()) {
      s.Close();
      return s;
    }
    timers_.push_back({now_ + d, s});
    cv_.notify_all();
    return s;
  }
  // Forgets the timer without closing its signal. WaitTimers counts exactly, so a timer the loop
  // has given up must be removed here.
  void Stop(const Signal& s) override {
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(timers_, [&](const auto& t) { return t.second.SameAs(s); });
    cv_.notify_all();
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ += std::chrono::duration_cast<WallClock::duration>(d);
    // A timer due exactly now fires too: one set for 60 s goes off on Advance(60s). Fired timers
    // leave the list at once, so a following WaitTimers(1) can only be met by a newly set one.
    std::erase_if(timers_, [&](const auto& t) {
      if (t.first > now_) return false;
      t.second.Close();
      return true;
    });
  }
  // Waits until the loop waits on exactly `n` timers; their delays.
  std::vector<Duration> WaitTimers(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return timers_.size() == n; });
    std::vector<Duration> out;
    // Delays are measured from the fake present, not from when the timer was set: a 35 s timer
    // reads 1 s after Advance(34s).
    for (const auto& t : timers_) out.push_back(std::chrono::duration_cast<Duration>(t.first - now_));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  WallTime now_ = WallClock::now();
  std::vector<std::pair<WallTime, Signal>> timers_;
};

class FakeTracker : public refreshTracker {
 public:
  bool ShouldTick() override {
    std::lock_guard<std::mutex> lk(mu_);
    return active_;
  }
  Duration TickInterval() override { return 60s; }
  Duration StopIdleWindow() override {
    std::lock_guard<std::mutex> lk(mu_);
    return idleWindow_;
  }
  // Like the real tracker: already closed while a refresh is due.
  Signal WakeChan() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (active_) {
      Signal closed;
      closed.Close();
      return closed;
    }
    return wake_;
  }
  bool Stopped() override { return false; }
  void MarkRefreshed() override {
    std::lock_guard<std::mutex> lk(mu_);
    ++refreshed_;
  }
  void UpdateIdleTTL(Duration d) override {
    std::lock_guard<std::mutex> lk(mu_);
    idleTTL_ = d;
  }
  // The flag changes before the old signal closes, so a loop woken by it already sees the new
  // state. Closing happens outside the lock, which lets that loop call ShouldTick without waiting
  // for this method. Later waiters get the fresh signal.
  void SetActive(bool a) {
    Signal old;
    {
      std::lock_guard<std::mutex> lk(mu_);
      active_ = a;
      old = wake_;
      wake_ = Signal();
    }
    old.Close();
  }
  int Refreshed() {
    std::lock_guard<std::mutex> lk(mu_);
    return refreshed_;
  }
  Duration IdleTTL() {
    std::lock_guard<std::mutex> lk(mu_);
    return idleTTL_;
  }

 private:
  std::mutex mu_;
  bool active_ = false;
  Duration idleWindow_{0};
  Signal wake_;
  int refreshed_ = 0;
  Duration idleTTL_{0};
};

// Answers each Refresh with the next queued result; records the calls.
class FakeClient : public RefreshClient {
 public:
  Result<brokerauth::RefreshResult> Refresh(const Context&, const std::string& token,
                                            const std::string& bnonce) override {
    // With nothing queued the call fails instead of blocking, so an unexpected refresh is still
    // counted and cannot hang the loop.
    Result<brokerauth::RefreshResult> r = Error::New("no answer queued");
    {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(token + "/" + bnonce);
      if (!answers_.empty()) {
        r = answers_.front();
        answers_.pop_front();
      }
      cv_.notify_all();
    }
    // Runs after the answer is taken but before the loop receives it, and outside the lock. A test
    // uses it to change the world while a refresh is under way.
    if (before_) before_();
    return r;
  }
  void Queue(Result<brokerauth::RefreshResult> r) {
    std::lock_guard<std::mutex> lk(mu_);
    answers_.push_back(std::move(r));
  }
  // Returns once the call is recorded, which can be before the loop has handled the answer. Tests
  // that check the store afterwards first wait for the next timer or event.
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_.size();
  }
  std::function<void()> before_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::deque<Result<brokerauth::RefreshResult>> answers_;
};

class FreshOracle : public GenerationOracle {
 public:
  bool IsFresh(uint64_t) override { return fresh.load(); }
  std::atomic<bool> fresh{true};
};

// The status and reason travel as a typed error, so the loop can tell a broker's answer such as
// 401 or 429 from a plain transport failure.
Error backend(int status, const std::string& reason) {
  brokerauth::BackendError be;
  be.Status = status;
  be.Reason = reason;
  return Error::Typed(be, "brokerauth: HTTP " + std::to_string(status) + " " + reason);
}

// Holds everything one refresh loop needs. The raw clock pointer gives tests the fake's own
// methods, while clockPtr owns the object; clock must stay declared first because clockPtr is
// initialized from it.
struct Loop {
  FakeClock* clock = new FakeClock;
  std::shared_ptr<refreshClock> clockPtr{clock};
  std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<brokerstepup::Store> store = std::make_shared<brokerstepup::Store>();
  std::shared_ptr<FreshOracle> oracle = std::make_shared<FreshOracle>();
  std::mutex mu;
  std::vector<std::string> events, logs;
  CancelFunc cancel;
  Signal done;

  bool WaitEvents(size_t n) {
    // Polls in real time, since the emit callback notifies nobody. The lock is released before
    // each sleep, so the loop can append in between.
    for (auto until = Now() + 10s; Now() < until; std::this_thread::sleep_for(1ms)) {
      std::lock_guard<std::mutex> lk(mu);
      if (events.size() >= n) return true;
    }
    return false;
  }
  void SetToken(const std::string& token, Duration validFor) {
    store->Set(token, clock->Now() + std::chrono::duration_cast<WallClock::duration>(validFor),
               "bnonce-aaaaaaaaaaaaaaaa", store->Generation());
  }
  // The expiry is fixed when the answer is built, not when it is delivered: one queued with 10
  // minutes and followed by Advance(60s) reaches the loop with 9 minutes left.
  brokerauth::RefreshResult Rotated(const std::string& token, Duration validFor, Duration idle = 0s) {
    return {token, "bnonce-aaaaaaaaaaaaaaaa",
            clock->Now() + std::chrono::duration_cast<WallClock::duration>(validFor), idle};
  }
  void Start() {
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = c;
    stepUpRefreshParams p;
    p.ctx = ctx;
    // This number comes back as the leading "7" in the recorded events.
    p.generation = 7;
    p.client = client;
    p.store = store;
    p.tracker = tracker;
    p.oracle = oracle;
    p.clock = clockPtr;
    p.logf = [this](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu);
      logs.push_back(l);
    };
    p.emit = [this](uint64_t g, const std::string& name, const JSON& args) {
      std::lock_guard<std::mutex> lk(mu);
      events.push_back(std::to_string(g) + " " + name + " " + args.dump());
    };
    done = startStepUpRefresh(std::move(p));
  }
  // The callbacks use this object's mutex and vectors, so the loop is cancelled and given up to 10
  // seconds to end before the members are destroyed.
  ~Loop() {
    if (cancel) cancel();
    done.WaitFor(10s);
  }
};

TEST(StepUpRefresh, AnActiveUserIsRefreshedOncePerTick) {
  Loop l;
  l.SetToken("t0", 10min);
  l.tracker->SetActive(true);
  l.Start();
  for (int i = 1; i <= 2; ++i) {
    // The timer must exist before time moves. If Advance came first, the tick would be set 60 s
    // after the new time and would not fire.
    EXPECT_EQ(l.clock->WaitTimers(1), std::vector<Duration>{60s}) << "tick " << i;
    l.client->Queue(l.Rotated("t" + std::to_string(i), 10min, 300s));
    l.clock->Advance(60s);
    ASSERT_TRUE(l.client->WaitCalls(i));
  }
  // The next timer shows that the loop has finished with the second answer, so the store and
  // tracker can be checked.
  l.clock->WaitTimers(1);
  EXPECT_EQ(l.client->Calls(), 2u);
  EXPECT_EQ(l.tracker->Refreshed(), 2);
  EXPECT_EQ(l.tracker->IdleTTL(), 300s);
  EXPECT_EQ(l.store->Get().Token, "t2");
}

TEST(StepUpRefresh, AReturningUserIsRefreshedAtOnceWhenTheTokenIsAboutToExpire) {
  Loop l;
  // 100 s is less than two ticks of 60 s, which is what makes the refresh due at once on return.
  l.SetToken("t0", 100s);  // within two ticks
  l.Start();
  // Idle: waiting for the expiry (100 s + 5 s) or activity.
  EXPECT_EQ(l.clock->WaitTimers(1), std::vector<Duration>{105s});
  // Queued before the user becomes active, because waking the loop can trigger the refresh
  // immediately.
  l.client->Queue(l.Rotated("t1", 10min));
  l.tracker->SetActive(true);
  ASSERT_TRUE(l.client->WaitCalls(1)) << "refreshed without waiting a tick";
  // Exactly one timer, at 60 s: the 105 s idle timer has been given back and the normal tick has
  // taken over.
  EXPECT_EQ(l.clock->WaitTimers(1), std::vector<Duration>{60s});
  EXPECT_EQ(l.store->Get().Token, "t1");
}

TEST(StepUpRefresh, AnIdleTokenGetsOneAttemptFiveSecondsAfterExpiryAndA401ClearsIt) {
  Loop l;
  l.SetToken("t0", 30s);
  l.Start();
  EXPECT_EQ(l.clock->WaitTimers(1), std::vector<Duration>{35s});
  // At 34 s the token has been expired for 4 s, yet no call may happen until the remaining second
  // has passed.
  l.clock->Advance(34s);
  EXPECT_EQ(l.clock->WaitTimers(1), std::vector<Duration>{1s});
  EXPECT_EQ(l.client->Calls(), 0u);
  l.client->Queue(backend(401, "step_up_required"));
  l.clock->Advance(1s);
  ASSERT_TRUE(l.client->WaitCalls(1));
  ASSERT_TRUE(l.WaitEvents(1));
  // Without a token nothing is due until the user comes back.
  l.clock->Advance(1h);
  EXPECT_EQ(l.client->Calls(), 1u);
  EXPECT_FALSE(l.store->SnapshotForRefresh().ok);
  std::lock_guard<std::mutex> lk(l.mu);
  EXPECT_EQ(l.events, std::vector<std::string>{"7 tunnel:step_up_required [\"\"]"});
}

TEST(StepUpRefresh, AFailedIdleAttemptIsNotRepeatedForTheSameToken) {
  Loop l;
  l.SetToken("t0", 30s);
  l.Start();
  l.clock->WaitTimers(1);
  // An error without a broker status. Unlike the 401 above, it uses up the single idle attempt but
  // leaves the token in the store.
  l.client->Queue(Error::New("substreamhttp: read_response: EOF"));
  l.clock->Advance(35s);
  ASSERT_TRUE(l.client->WaitCalls(1));
  l.clock->WaitTimers(0);
  l.clock->Advance(10min);
  EXPECT_EQ(l.client->Calls(), 1u);
  EXPECT_TRUE(l.store->SnapshotForRefresh().ok) << "the token is kept";
}

TEST(StepUpRefresh, RateLimitingIsLoggedAndTheNextTickTriesAgain) {
  Loop l;
  l.SetToken("t0", 10min);
  l.tracker->SetActive(true);
  l.Start();
  l.clock->WaitTimers(1);
  l.client->Queue(backend(429, "rate_limited"));
  l.clock->Advance(60s);
  ASSERT_TRUE(l.client->WaitCalls(1));
  // Waiting for the next timer makes sure the 429 has been handled before the token and the log
  // are read.
  l.clock->WaitTimers(1);
  EXPECT_EQ(l.store->Get().Token, "t0");
  {
    std::lock_guard<std::mutex> lk(l.mu);
    EXPECT_EQ(l.logs, std::vector<std::string>{"broker step-up refresh rate_limited; retrying on next tick"});
  }
  l.client->Queue(l.Rotated("t1", 10min));
  l.clock->Advance(60s);
  ASSERT_TRUE(l.client->WaitCalls(2));
  l.clock->WaitTimers(1);
  EXPECT_EQ(l.store->Get().Token, "t1");
}

TEST(StepUpRefresh, AnAnswerForAReplacedConnectionIsDropped) {
  Loop l;
  l.SetToken("t0", 10min);
  l.tracker->SetActive(true);
  // The connection becomes stale while the refresh is in flight, so the loop receives a good
  // answer that it may no longer use.
  l.client->before_ = [&] { l.oracle->fresh = false; };
  l.Start();
  l.clock->WaitTimers(1);
  l.client->Queue(l.Rotated("t1", 10min));
  l.clock->Advance(60s);
  // Nothing has cancelled the context at this point, so the loop has to end by itself after
  // finding its generation stale.
  ASSERT_TRUE(l.done.WaitFor(10s)) << "a stale loop ends";
  EXPECT_EQ(l.store->Get().Token, "t0");
  EXPECT_EQ(l.tracker->Refreshed(), 0);
}

}  // namespace
}  // namespace brm::connectcore
