/*
 * Exercises the blocking primitives under real threads: a one-shot signal, a bounded queue that
 * can be closed, and a select that waits on several of them at once. Signals and queues are shared
 * by reference between threads, and closing is what releases blocked callers. Select returns the
 * index of the case that fired, or -1 once its deadline passes. Short sleeps only make it likely
 * that threads are already blocked; the expected results hold in either order.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brm {
namespace {

TEST(Signal, ClosesOnceAndWakesEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.IsClosed());
  // False reports that the time ran out with the signal still open.
  EXPECT_FALSE(s.WaitFor(2ms));
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      // Odd threads wait without a deadline argument and even ones pass an empty deadline, which
      // also means forever. Both must be released by the one close.
      if (i % 2) {
        s.Wait();
      } else {
        ASSERT_TRUE(s.WaitUntil(std::nullopt));
      }
      woke++;
    });
  }
  std::this_thread::sleep_for(5ms);
  std::atomic<int> closers{0};
  std::vector<std::thread> cs;
  // Four threads race to close. Close returns true only to the call that changed the state, so the
  // sum must be 1.
  for (int i = 0; i < 4; ++i) cs.emplace_back([&] { closers += s.Close() ? 1 : 0; });
  for (auto& t : cs) t.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(closers.load(), 1);
  EXPECT_EQ(woke.load(), 16);
  EXPECT_TRUE(s.IsClosed());
  EXPECT_TRUE(s.WaitFor(0ms));
  // A copy refers to the same underlying signal, while a newly built one is distinct.
  Signal copy = s;
  EXPECT_TRUE(copy.SameAs(s));
  EXPECT_FALSE(copy.SameAs(Signal()));
}

TEST(Signal, WaitUntilHonoursDeadline) {
  Signal s;
  auto start = Now();
  EXPECT_FALSE(s.WaitUntil(start + 20ms));
  EXPECT_GE(Now() - start, 20ms);
  // A deadline in the past turns the wait into a plain check of the state.
  EXPECT_FALSE(s.WaitUntil(start - 1s));  // already passed
}

TEST(Chan, FifoBoundedAndCloseDrains) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_FALSE(ch.Send(3, Now() + 5ms));  // full until the deadline
  // Closing refuses new values at once but keeps the two already queued. Receivers get 1 and 2
  // first, and only then the empty result.
  ch.Close();
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  // A capacity of 0 is raised to 1, so such a queue buffers one value and is not a direct
  // hand-over.
  Chan<int> zero(0);
  EXPECT_EQ(zero.Cap(), 1u);
}

TEST(Chan, RecvDeadlineAndMoveOnlyValues) {
  // unique_ptr cannot be copied, so this compiles only if values are moved on the whole way
  // through the queue.
  Chan<std::unique_ptr<int>> ch(1);
  auto start = Now();
  EXPECT_FALSE(ch.Recv(start + 15ms).has_value());
  EXPECT_GE(Now() - start, 15ms);
  EXPECT_TRUE(ch.Send(std::make_unique<int>(7)));
  auto v = ch.Recv();
  // Checks both layers: a value arrived, and the pointer in it is not null.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
}

TEST(Chan, BlockedCallsWakeOnClose) {
  Chan<int> empty(1), full(1);
  ASSERT_TRUE(full.TrySend(0));
  // Both results start with values that differ from the expected ones, so the checks at the end
  // prove that the threads wrote them.
  std::optional<int> got = 5;
  bool sent = true;
  std::thread r([&] { got = empty.Recv(); });
  std::thread w([&] { sent = full.Send(1); });
  std::this_thread::sleep_for(10ms);
  empty.Close();
  full.Close();
  r.join();
  w.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sent);
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  Chan<int> ch(4);
  constexpr int kProducers = 4, kPer = 2000;
  std::vector<std::thread> ps, cs;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  for (int p = 0; p < kProducers; ++p) {
    ps.emplace_back([&, p] {
      // Each value is unique: producer 0 sends 0 to 1999, producer 1 sends 2000 to 3999, and so on
      // up to 7999.
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.Send(p * kPer + i));
    });
  }
  for (int c = 0; c < 3; ++c) {
    cs.emplace_back([&] {
      // The loop tests whether a value is present and not whether it is non-zero, so the value 0
      // does not end it. It ends once the queue is closed and drained.
      while (auto v = ch.Recv()) {
        sum += *v;
        count++;
      }
    });
  }
  // The producers must finish before the close, or their remaining sends would be refused and the
  // assertion in them would fail.
  for (auto& t : ps) t.join();
  ch.Close();
  for (auto& t : cs) t.join();
  const long n = kProducers * kPer;
  EXPECT_EQ(count.load(), n);
  // The values 0 to 7999 add up to 8000 * 7999 / 2 = 31996000. Together with the count this shows
  // up a lost or repeated value.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Select, ReadyCasesEarliestWinsAndDeadline) {
  Signal a, b;
  b.Close();
  // Only the second case is ready, so index 1 wins. Once both are closed, the earlier position in
  // the list decides.
  EXPECT_EQ(Select({SelectCase::On(a), SelectCase::On(b)}), 1);
  a.Close();
  EXPECT_EQ(Select({SelectCase::On(a), SelectCase::On(b)}), 0);

  Signal never;
  auto start = Now();
  EXPECT_EQ(Select({SelectCase::On(never)}, start + 15ms), -1);
  EXPECT_GE(Now() - start, 15ms);
  EXPECT_EQ(Select({SelectCase::On(never)}, start - 1s), -1);
  // A ready case wins over a deadline that has already passed.
  EXPECT_EQ(Select({SelectCase::On(never), SelectCase::On(a)}, start - 1s), 1);
}

TEST(Select, WakesOnSignalClosedLater) {
  Signal a, b;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    b.Close();
  });
  // The five seconds only keep a broken wake-up from hanging the test; the close is expected after
  // about ten milliseconds.
  EXPECT_EQ(Select({SelectCase::On(a), SelectCase::On(b)}, Now() + 5s), 1);
  t.join();
}

TEST(Select, ReceiveTakesOnlyFromTheChosenQueue) {
  Chan<int> x(2), y(2);
  ASSERT_TRUE(x.TrySend(1));
  ASSERT_TRUE(y.TrySend(2));
  std::optional<int> gx, gy;
  // Both queues have a value, but only the chosen case may take one. The other output stays empty
  // and its queue keeps its length.
  EXPECT_EQ(Select({SelectCase::Recv(x, &gx), SelectCase::Recv(y, &gy)}), 0);
  EXPECT_EQ(gx, 1);
  EXPECT_EQ(gy, std::nullopt);
  EXPECT_EQ(y.Len(), 1u);  // untouched
  // Closed and drained: fires with an empty value.
  x.Close();
  // Set to a value first, so the check shows that a closed, drained queue clears the output.
  gx = 9;
  EXPECT_EQ(Select({SelectCase::Recv(x, &gx)}), 0);
  EXPECT_EQ(gx, std::nullopt);
}

TEST(Select, SendWaitsForRoomAndReportsClosed) {
  Chan<std::string> ch(1);
  ASSERT_TRUE(ch.TrySend("first"));
  std::string value = "second";
  bool sent = false;
  Signal stop;
  // The queue is full, so the send case below can fire only after this thread has taken "first".
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ch.Recv(), "first");
  });
  EXPECT_EQ(Select({SelectCase::On(stop), SelectCase::Send(ch, &value, &sent)}, Now() + 5s), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(), "second");

  // A send that is not chosen keeps its value.
  ASSERT_TRUE(ch.TrySend("fill"));
  std::string kept = "kept";
  stop.Close();
  // The queue is full again and the signal is closed, so case 0 wins. The string must not have
  // been moved from, as the caller may still want to send it.
  EXPECT_EQ(Select({SelectCase::On(stop), SelectCase::Send(ch, &kept, &sent)}), 0);
  EXPECT_EQ(kept, "kept");
  ch.Close();
  // A closed queue makes the send case fire instead of blocking forever. The index alone therefore
  // does not prove delivery; the flag does.
  EXPECT_EQ(Select({SelectCase::Send(ch, &kept, &sent)}), 0);
  EXPECT_FALSE(sent);
}

// Several selects compete for values from one queue: every value is taken by
// exactly one of them, none is lost or duplicated.
TEST(Select, CompetingReceiversTakeEachValueOnce) {
  Chan<int> ch(8);
  Signal stop;
  constexpr int kValues = 3000, kReceivers = 4;
  // Each receiver writes to its own vector, so no lock is needed, and the vectors are read only
  // after the joins.
  std::vector<std::vector<int>> got(kReceivers);
  std::vector<std::thread> rs;
  for (int r = 0; r < kReceivers; ++r) {
    rs.emplace_back([&, r] {
      for (;;) {
        std::optional<int> v;
        int i = Select({SelectCase::Recv(ch, &v), SelectCase::On(stop)});
        // The stop signal stays open here, so the receivers leave through the empty value that a
        // closed, drained queue delivers.
        if (i == 1 || !v) return;
        got[r].push_back(*v);
      }
    });
  }
  for (int i = 0; i < kValues; ++i) ASSERT_TRUE(ch.Send(i));
  ch.Close();
  for (auto& t : rs) t.join();
  std::set<int> all;
  size_t n = 0;
  for (auto& g : got) {
    n += g.size();
    all.insert(g.begin(), g.end());
  }
  // The two checks complement each other. One lost value and one taken twice would still give 3000
  // in total, but only 2999 distinct ones.
  EXPECT_EQ(n, static_cast<size_t>(kValues));
  EXPECT_EQ(all.size(), static_cast<size_t>(kValues));
}

TEST(Select, ManySelectsOnOneSignal) {
  Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; ++i) {
    ts.emplace_back([&] {
      // Each thread has a private signal that never closes, so it waits on two sources and can be
      // released only by the shared one at index 1.
      Signal other;
      if (Select({SelectCase::On(other), SelectCase::On(s)}) == 1) woke++;
    });
  }
  std::this_thread::sleep_for(5ms);
  s.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 32);
}

}  // namespace
}  // namespace brm
