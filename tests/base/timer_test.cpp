#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/task.h"

namespace brm {
namespace {

TEST(Timer, FiresAfterDuration) {
  Signal fired;
  auto start = Now();
  Timer t = AfterFunc(20ms, [fired] { fired.Close(); });
  EXPECT_TRUE(t.Valid());
  ASSERT_TRUE(fired.WaitFor(5s));
  EXPECT_GE(Now() - start, 20ms);
  EXPECT_FALSE(t.Stop());  // already ran
  EXPECT_FALSE(Timer().Stop());
  EXPECT_FALSE(Timer().Reset(1ms));
}

TEST(Timer, StopPreventsAndReportsOnce) {
  std::atomic<int> calls{0};
  Timer t = AfterFunc(1h, [&] { calls++; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  // A stopped timer whose time has passed stays silent: a later timer has
  // fired by then, and timers fire in deadline order. Whether Stop came in
  // time depends on scheduling, so the outcome is checked against its answer.
  Timer soon = AfterFunc(1ms, [&] { calls++; });
  bool stopped = soon.Stop();
  Signal later;
  Timer marker = AfterFunc(20ms, [later] { later.Close(); });
  ASSERT_TRUE(later.WaitFor(5s));
  EXPECT_EQ(calls.load(), stopped ? 0 : 1);
  EXPECT_FALSE(soon.Stop());
}

TEST(Timer, ResetRearmsPendingAndFiredTimers) {
  std::atomic<int> calls{0};
  Signal first, second;
  Timer t = AfterFunc(1h, [&] {
    if (++calls == 1) {
      first.Close();
    } else {
      second.Close();
    }
  });
  EXPECT_TRUE(t.Reset(5ms));  // was pending: moved from an hour to now
  ASSERT_TRUE(first.WaitFor(5s));
  EXPECT_FALSE(t.Reset(5ms));  // had fired: re-armed anyway
  ASSERT_TRUE(second.WaitFor(5s));
  EXPECT_EQ(calls.load(), 2);
  // A stopped timer can be re-armed too.
  Signal third;
  Timer u = AfterFunc(1h, [third] { third.Close(); });
  EXPECT_TRUE(u.Stop());
  EXPECT_FALSE(u.Reset(1ms));
  EXPECT_TRUE(third.WaitFor(5s));
}

TEST(Timer, ManyTimersFireInDeadlineOrder) {
  std::mutex mu;
  std::vector<int> order;
  Chan<int> done(64);
  std::vector<Timer> ts;
  // Scheduled in reverse order; equal deadlines keep scheduling order.
  auto base = Now() + 30ms;
  for (int i = 9; i >= 0; --i) {
    ts.push_back(AfterFuncAt(base + i * 2ms, [&, i] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(i);
      done.TrySend(i);
    }));
  }
  for (int i = 10; i < 13; ++i) {
    ts.push_back(AfterFuncAt(base + 40ms, [&, i] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(i);
      done.TrySend(i);
    }));
  }
  // One stopped timer in the middle must not fire.
  ts.push_back(AfterFuncAt(base + 5ms, [&] {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(-1);
  }));
  EXPECT_TRUE(ts.back().Stop());
  for (int k = 0; k < 13; ++k) ASSERT_TRUE(done.Recv(Now() + 5s).has_value());
  std::lock_guard<std::mutex> lk(mu);
  std::vector<int> want = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(order, want);
}

TEST(Timer, CallbackMayResetItselfAndThrowingKeepsTimersAlive) {
  std::atomic<int> calls{0};
  Signal done;
  auto holder = std::make_shared<Timer>();
  // Armed far away and reset once the handle is stored, so the callback
  // never sees a half-assigned handle.
  *holder = AfterFunc(1h, [&, holder] {
    if (++calls < 3) {
      holder->Reset(1ms);
    } else {
      done.Close();
    }
  });
  holder->Reset(1ms);
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_EQ(calls.load(), 3);

  AfterFunc(0ms, [] { throw std::runtime_error("boom"); });
  Signal after;
  AfterFunc(5ms, [after] { after.Close(); });
  EXPECT_TRUE(after.WaitFor(5s));
  holder->Stop();
  *holder = Timer();  // break the cycle through the callback
}

TEST(Timer, ConcurrentStopAndFireDecideOnce) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> calls{0};
    Timer t = AfterFunc(Duration(round % 3 * 1000), [&] { calls++; });
    bool stopped = t.Stop();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    auto deadline = Now() + 5s;
    while (!stopped && calls.load() == 0 && Now() < deadline) std::this_thread::yield();
    ASSERT_EQ(calls.load() + (stopped ? 1 : 0), 1);
  }
}

TEST(Go, RunsTaskAndCountsLiveTasks) {
  int64_t before = LiveTasks();
  Signal release;
  Signal done = Go("test.task", [release] { release.Wait(); });
  EXPECT_GE(LiveTasks(), before + 1);
  EXPECT_FALSE(done.WaitFor(5ms));
  release.Close();
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_EQ(LiveTasks(), before);

  // An exception ends the task, not the process, and still closes its signal.
  Signal thrown = Go("test.throw", [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(thrown.WaitFor(5s));
  EXPECT_EQ(LiveTasks(), before);
}

bool WaitUntil(const std::function<bool()>& cond, Duration limit = 10s) {
  TimePoint until = Now() + limit;
  while (!cond()) {
    if (Now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPool, RunsPostedWorkOnAtMostItsThreads) {
  // Work of earlier tests may still be finishing.
  ASSERT_TRUE(WaitUntil([] { return LiveTasks() == 0; }));
  const int64_t before = 0;
  WorkerPool pool("test.pool", 3);
  Signal release;
  std::atomic<int> running{0}, ran{0};
  constexpr int kWork = 40;
  for (int i = 0; i < kWork; ++i) {
    pool.Post([&, release] {
      running++;
      release.Wait();
      running--;
      ran++;
    });
  }
  // Posted work counts as live until it has run.
  EXPECT_EQ(LiveTasks(), before + kWork);
  ASSERT_TRUE(WaitUntil([&] { return running.load() == 3; }));
  EXPECT_EQ(pool.Threads(), 3);
  release.Close();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == kWork; }));
  EXPECT_EQ(pool.Threads(), 3);
  EXPECT_TRUE(WaitUntil([&] { return LiveTasks() == before; }));
}

TEST(WorkerPool, TryPostTakesWorkOnlyWhenAThreadIsFree) {
  WorkerPool pool("test.pool", 2);
  Signal release;
  std::atomic<int> ran{0};
  auto work = [&, release] {
    release.Wait();
    ran++;
  };
  // Two threads may be started; the third piece of work finds none free and
  // stays with the caller.
  EXPECT_TRUE(pool.TryPost(work));
  EXPECT_TRUE(pool.TryPost(work));
  EXPECT_FALSE(pool.TryPost(work));
  release.Close();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 2; }));
  // Idle again, a thread takes it (counted against work already queued).
  Signal done;
  ASSERT_TRUE(WaitUntil([&] { return pool.TryPost([done] { done.Close(); }); }));
  EXPECT_TRUE(done.WaitFor(10s));
  EXPECT_EQ(pool.Threads(), 2);
}

TEST(WorkerPool, KeepsOrderAndSurvivesExceptions) {
  WorkerPool pool("test.pool", 1);
  std::mutex mu;
  std::vector<int> order;
  Signal last;
  for (int i = 0; i < 20; ++i) {
    pool.Post([&, i] {
      if (i == 5) throw std::runtime_error("boom");
      std::lock_guard lk(mu);
      order.push_back(i);
    });
  }
  pool.Post([last] { last.Close(); });
  ASSERT_TRUE(last.WaitFor(10s));
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), 19u);
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]);
  EXPECT_EQ(pool.Threads(), 1);
}

TEST(WorkerPool, DestroyedPoolStillRunsWhatWasPosted) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(WaitUntil([] { return LiveTasks() == 0; }));
  const int64_t before = 0;
  {
    WorkerPool pool("test.pool", 2);
    for (int i = 0; i < 10; ++i) pool.Post([ran] { (*ran)++; });
  }
  EXPECT_TRUE(WaitUntil([&] { return ran->load() == 10 && LiveTasks() == before; }));
}

TEST(Go, CapturedStateIsReleasedBeforeDone) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owned;
  Signal done = Go("test.owner", [owned] { (void)*owned; });
  owned.reset();
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace brm
