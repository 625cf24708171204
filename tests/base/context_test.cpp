/*
 * Exercises the cancellation tree behind Context and the callbacks hung on it with AfterFunc. The
 * first tests build parents and children, end one of them, and check which others become done and
 * with which error. The AfterFunc tests then check that a callback runs away from the cancelling
 * thread, and that Stop and the end of the context agree on a single winner. Callback tasks can
 * outlive the test that started them, so the tests that count threads or race Stop wait for
 * LiveTasks to drop to zero.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/task.h"

namespace brm {
namespace {

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.GetDeadline().has_value());
  // A short wait that must time out, since nothing can close this signal.
  EXPECT_FALSE(bg.Done().WaitFor(5ms));
}

TEST(Context, CancelIsIdempotentAndReportsCanceled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_TRUE(ctx.Err().ok());
  std::vector<std::thread> ts;
  // The init-capture gives each thread its own copy of the cancel function, and all eight copies
  // end the same context. A structured binding cannot be captured by its plain name before C++20.
  for (int i = 0; i < 8; ++i) ts.emplace_back([c = cancel] { c(); });
  for (auto& t : ts) t.join();
  cancel();
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(ctx.Err().Is(context::Canceled));
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
  EXPECT_FALSE(ctx.Err().Timeout());
}

TEST(Context, ParentCancelReachesDescendantsButNotTheOtherWay) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithTimeout(child.ctx, 1h);
  auto sibling = WithCancel(parent.ctx);

  // Cancelling one child must leave both its parent and the parent's other child running.
  sibling.cancel();
  EXPECT_TRUE(sibling.ctx.IsDone());
  EXPECT_FALSE(parent.ctx.IsDone());
  EXPECT_FALSE(child.ctx.IsDone());

  parent.cancel();
  EXPECT_TRUE(child.ctx.IsDone());
  EXPECT_TRUE(grandchild.ctx.IsDone());
  // The grandchild has a one-hour deadline of its own, yet it reports the error of the ancestor
  // that ended it, not DeadlineExceeded.
  EXPECT_TRUE(grandchild.ctx.Err().Is(context::Canceled));

  // A child made after the parent is done is done at once with its error.
  auto late = WithCancel(parent.ctx);
  EXPECT_TRUE(late.ctx.IsDone());
  EXPECT_TRUE(late.ctx.Err().Is(context::Canceled));
}

TEST(Context, CancelReachesChildrenWhenOnlyTheCancelFunctionIsKept) {
  CancelFunc cancel;
  Context grandchild;
  {
    auto r = WithCancel(Context::Background());
    cancel = r.cancel;
    // The middle context is a temporary, and its cancel function is dropped with it. After this
    // block the test holds only the root's cancel function and the grandchild, and the cancel must
    // still get from one to the other.
    grandchild = WithCancel(WithCancel(r.ctx).ctx).ctx;
  }
  EXPECT_FALSE(grandchild.IsDone());
  cancel();
  EXPECT_TRUE(grandchild.IsDone());
}

TEST(Context, TimeoutFiresWithDeadlineExceeded) {
  // Taken before the context is made, so that the deadline can never be less than start + 30ms,
  // however slowly the next line runs.
  auto start = Now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.GetDeadline().has_value());
  EXPECT_GE(*ctx.GetDeadline(), start + 30ms);
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_TRUE(ctx.Done().WaitFor(5s));
  // Only the lower bound is strict: the timer must not fire early, while a loaded machine may take
  // up to the 5 s allowed above.
  EXPECT_GE(Now() - start, 30ms);
  EXPECT_TRUE(ctx.Err().Is(context::DeadlineExceeded));
  EXPECT_TRUE(ctx.Err().Timeout());
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();  // later cancel changes nothing
  EXPECT_TRUE(ctx.Err().Is(context::DeadlineExceeded));
}

TEST(Context, DeadlineInThePastIsDoneAtOnce) {
  // Zero counts as already expired, just like a negative duration. The context must be done when
  // WithTimeout returns, so there is no wait before the checks.
  for (Duration d : {Duration(0), Duration(-1s)}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    EXPECT_TRUE(ctx.IsDone());
    EXPECT_TRUE(ctx.Err().Is(context::DeadlineExceeded));
  }
  auto [ctx, cancel] = WithDeadline(Context::Background(), Now() - 1h);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(ctx.Err().Timeout());
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto parent = WithTimeout(Context::Background(), 1s);
  auto longer = WithTimeout(parent.ctx, 1h);
  auto shorter = WithTimeout(parent.ctx, 1ms);
  // One hour is cut down to the parent's one second, and the two deadlines must be equal, not
  // merely close.
  EXPECT_EQ(*longer.ctx.GetDeadline(), *parent.ctx.GetDeadline());
  EXPECT_LT(*shorter.ctx.GetDeadline(), *parent.ctx.GetDeadline());
  EXPECT_TRUE(shorter.ctx.Done().WaitFor(5s));
  EXPECT_FALSE(parent.ctx.IsDone());
  // The hour asked for does not count: this child ends with its parent after about 1 s, well
  // inside the 5 s wait.
  EXPECT_TRUE(longer.ctx.Done().WaitFor(5s));
  EXPECT_TRUE(longer.ctx.Err().Is(context::DeadlineExceeded));
  EXPECT_TRUE(parent.ctx.IsDone());
}

TEST(Context, WithoutCancelIgnoresParent) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  // Detaching drops the deadline as well as the cancellation.
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.IsDone());
  EXPECT_FALSE(detached.GetDeadline().has_value());
}

TEST(Context, ConcurrentChildrenAndCancel) {
  auto parent = WithCancel(Context::Background());
  // One list per thread, so the threads share only the parent context and the lists need no lock.
  std::vector<Context> kids[4];
  std::vector<std::thread> ts;
  for (auto& list : kids) {
    ts.emplace_back([&list, p = parent.ctx] {
      for (int i = 0; i < 200; ++i) list.push_back(WithCancel(p).ctx);
    });
  }
  // Lets the cancel land while children are probably still being added. Those made before it must
  // be reached by it, and those made after it must start out done, so all 800 (4 x 200) are done
  // whatever the timing.
  std::this_thread::sleep_for(1ms);
  parent.cancel();
  for (auto& t : ts) t.join();
  for (auto& list : kids) {
    for (auto& k : list) EXPECT_TRUE(k.IsDone());
  }
}

TEST(AfterFunc, RunsInItsOwnTaskWhenDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The callback holds copies of these signals, and closing or waiting on a copy acts on the same
  // signal.
  Signal release, ran;
  auto runner = std::make_shared<std::thread::id>();
  auto h = AfterFunc(ctx, [release, ran, runner] {
    *runner = std::this_thread::get_id();
    release.Wait();  // would hang cancel() if run inline
    ran.Close();
  });
  EXPECT_FALSE(ran.WaitFor(10ms));
  cancel();
  release.Close();
  ASSERT_TRUE(ran.WaitFor(5s));
  // The callback stores its id before it closes ran, so after the wait above this read cannot race
  // with the write.
  EXPECT_NE(*runner, std::this_thread::get_id());
  EXPECT_FALSE(h.Stop());  // already started
}

TEST(AfterFunc, StopPreventsTheCallOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto h = AfterFunc(ctx, [&] { calls++; });
  EXPECT_TRUE(h.Stop());
  // Only the call that really prevented the callback returns true; a repeat has nothing left to
  // stop.
  EXPECT_FALSE(h.Stop());
  cancel();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 0);
  // A handle that was never tied to a context has nothing to stop either.
  EXPECT_FALSE(AfterFuncHandle().Stop());
}

TEST(AfterFunc, RegisteredOnDoneContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Signal release, ran;
  auto h = AfterFunc(ctx, [release, ran] {
    release.Wait();
    ran.Close();
  });
  // AfterFunc returned although fn is still blocked: it runs in a task.
  release.Close();
  EXPECT_TRUE(ran.WaitFor(5s));
  EXPECT_FALSE(h.Stop());
}

TEST(AfterFunc, BackgroundNeverRuns) {
  std::atomic<bool> ran{false};
  auto h = AfterFunc(Context::Background(), [&] { ran = true; });
  // The callback is still pending on a context that never ends, so Stop succeeds.
  EXPECT_TRUE(h.Stop());
  EXPECT_FALSE(ran.load());
}

TEST(AfterFunc, ManyFiredCallbacksShareAFewThreads) {
  // Contexts end on outside events; their callbacks must not cost a thread
  // each. Callbacks that wait here show how many run at once.
  // Callbacks of earlier tests may still be finishing.
  auto deadline = Now() + 10s;
  while (LiveTasks() != 0 && Now() < deadline) std::this_thread::sleep_for(1ms);
  // The thread limit below can only be measured from an idle start, without leftover tasks taking
  // up places.
  ASSERT_EQ(LiveTasks(), 0);
  const int64_t before = 0;
  constexpr int kContexts = 64;
  Signal release;
  std::atomic<int> running{0}, ran{0};
  std::vector<CancelFunc> cancels;
  std::vector<AfterFuncHandle> handles;
  for (int i = 0; i < kContexts; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The counters are captured by reference, which is why the test must not return before every
    // callback has finished.
    handles.push_back(AfterFunc(ctx, [&, release] {
      running++;
      release.Wait();
      running--;
      ran++;
    }));
    cancels.push_back(cancel);
  }
  // This loop finishes although the callbacks block on release, so cancel does not wait for them.
  for (auto& cancel : cancels) cancel();
  deadline = Now() + 10s;
  while (running.load() == 0 && Now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_GT(running.load(), 0);
  // More would have started by now if each had a thread of its own.
  std::this_thread::sleep_for(200ms);
  // With 64 callbacks ready and all of them blocking, a thread for each would show 64 here.
  EXPECT_LE(running.load(), 4);
  // Every callback was claimed by its context: too late to stop any.
  for (auto& h : handles) EXPECT_FALSE(h.Stop());
  release.Close();
  deadline = Now() + 10s;
  // Waiting for ran alone is not enough: a task may still be winding down after its callback has
  // counted itself.
  while ((ran.load() < kContexts || LiveTasks() != before) && Now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), kContexts);
  EXPECT_EQ(LiveTasks(), before);
}

TEST(AfterFunc, StopRacingCancelDecidesExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    constexpr int kN = 16;
    std::atomic<int> ran{0};
    std::vector<AfterFuncHandle> hs;
    for (int i = 0; i < kN; ++i) hs.push_back(AfterFunc(ctx, [&ran] { ran++; }));
    std::atomic<int> stopped{0};
    std::thread stopper([&] {
      // Runs against the cancel below, so each handle is either stopped here or fired there.
      for (auto& h : hs) stopped += h.Stop() ? 1 : 0;
    });
    cancel();
    stopper.join();
    auto deadline = Now() + 5s;
    while (ran.load() + stopped.load() < kN && Now() < deadline) std::this_thread::sleep_for(1ms);
    // Gives a callback that runs despite a successful Stop time to show up, which would push the
    // sum above 16.
    std::this_thread::sleep_for(1ms);
    // For example, 5 stopped and 11 run make 16. A lower sum means a lost callback, a higher one a
    // callback both stopped and run.
    ASSERT_EQ(ran.load() + stopped.load(), kN);
  }
  // Let the callback tasks finish before their captured counters go away.
  auto deadline = Now() + 5s;
  while (LiveTasks() > 0 && Now() < deadline) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace brm
