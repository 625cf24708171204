#include "tunnelproxy/activity_tracker.h"

#include <gtest/gtest.h>

#include <memory>

namespace brm::tunnelproxy {
namespace {

// A tracker on a clock the test moves, with a jitter the test sets.
struct Fixture {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint{} + std::chrono::hours(1));
  std::shared_ptr<Duration> jitter = std::make_shared<Duration>(0);
  ActivityTracker t{[now = now] { return *now; }, [jitter = jitter](Duration) { return *jitter; }};
  void advance(Duration d) { *now += d; }
};

TEST(ActivityTrackerTest, NewTracker) {
  Fixture f;
  EXPECT_FALSE(f.t.ShouldTick());
  EXPECT_EQ(f.t.TickInterval(), 60s);
  EXPECT_EQ(f.t.StopIdleWindow(), Duration::zero());
  Signal wake = f.t.WakeChan();
  EXPECT_FALSE(wake.IsClosed());
  f.t.RecordHTTPActivity();
  EXPECT_TRUE(wake.IsClosed());
  // The real jitter source keeps a new tracker's interval within 60 s to 66 s.
  auto real = NewActivityTracker();
  for (int i = 0; i < 200; ++i) {
    Duration d = real->TickInterval();
    EXPECT_GE(d, 60s);
    EXPECT_LE(d, 66s);
  }
}

TEST(ActivityTrackerTest, ActivityAndRefreshOrderDecideTheTick) {
  Fixture f;
  f.t.RecordHTTPActivity();
  EXPECT_TRUE(f.t.ShouldTick());
  EXPECT_TRUE(f.t.WakeChan().IsClosed());
  f.advance(1s);
  f.t.MarkRefreshed();
  EXPECT_FALSE(f.t.ShouldTick());
  EXPECT_FALSE(f.t.WakeChan().IsClosed());
  // Activity at the same instant as the refresh is not later than it.
  f.t.RecordHTTPActivity();
  EXPECT_FALSE(f.t.ShouldTick());
  f.advance(1ns);
  f.t.RecordHTTPActivity();
  EXPECT_TRUE(f.t.ShouldTick());
}

TEST(ActivityTrackerTest, OpenWebSocketsKeepTicking) {
  Fixture f;
  f.t.DecOpenWS();
  EXPECT_FALSE(f.t.ShouldTick());
  Signal wake = f.t.WakeChan();
  f.t.IncOpenWS();
  EXPECT_TRUE(wake.IsClosed());
  f.t.MarkRefreshed();
  EXPECT_TRUE(f.t.ShouldTick());
  f.t.DecOpenWS();
  EXPECT_FALSE(f.t.ShouldTick());
  // The count never goes below zero: one Inc after two Decs ticks again.
  f.t.DecOpenWS();
  f.t.IncOpenWS();
  EXPECT_TRUE(f.t.ShouldTick());
}

TEST(ActivityTrackerTest, IdleTTLShapesTheIntervals) {
  Fixture f;
  f.t.UpdateIdleTTL(-5s);
  EXPECT_EQ(f.t.StopIdleWindow(), Duration::zero());
  f.t.UpdateIdleTTL(3min);
  EXPECT_EQ(f.t.TickInterval(), 90s);
  EXPECT_EQ(f.t.StopIdleWindow(), 6min);
  f.t.UpdateIdleTTL(10min);
  *f.jitter = -1h;  // cut back to the bound
  EXPECT_EQ(f.t.TickInterval(), 270s);
  *f.jitter = 1h;
  EXPECT_EQ(f.t.TickInterval(), 330s);
  *f.jitter = 7s;
  EXPECT_EQ(f.t.TickInterval(), 307s);
  f.t.UpdateIdleTTL(1min);
  *f.jitter = -1h;
  EXPECT_EQ(f.t.TickInterval(), 60s);  // never below the floor
  f.t.UpdateIdleTTL(Duration::max());
  EXPECT_EQ(f.t.StopIdleWindow(), Duration::max());
}

TEST(ActivityTrackerTest, UpdateIdleTTLWakes) {
  Fixture f;
  Signal wake = f.t.WakeChan();
  f.t.UpdateIdleTTL(1min);
  EXPECT_TRUE(wake.IsClosed());
  Signal next = f.t.WakeChan();
  EXPECT_FALSE(next.IsClosed());
  f.t.MarkRefreshed();
  f.t.DecOpenWS();
  EXPECT_FALSE(next.IsClosed());
  f.t.Wake();
  EXPECT_TRUE(next.IsClosed());
}

TEST(ActivityTrackerTest, StopFreezesTheTracker) {
  Fixture f;
  f.t.UpdateIdleTTL(3min);
  Signal wake = f.t.WakeChan();
  f.t.Stop();
  EXPECT_TRUE(wake.IsClosed());
  EXPECT_TRUE(f.t.Stopped());
  f.t.RecordHTTPActivity();
  f.t.IncOpenWS();
  f.t.MarkRefreshed();
  f.t.UpdateIdleTTL(10min);
  EXPECT_FALSE(f.t.ShouldTick());
  EXPECT_EQ(f.t.StopIdleWindow(), 6min);
  EXPECT_TRUE(f.t.WakeChan().IsClosed());
  f.t.Stop();
  EXPECT_TRUE(f.t.Stopped());
}

}  // namespace
}  // namespace brm::tunnelproxy
