#include "brokerstepup/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brokerstepup/bnonce.h"
#include "brokerstepup/ticketstore.h"

namespace brm::brokerstepup {
namespace {

WallTime In(Duration d) { return WallClock::now() + d; }

TEST(StoreTest, ValidityMarginOfThirtySeconds) {
  struct Case {
    Duration ahead;
    bool valid;
  };
  for (const Case& c : {Case{31s, true}, Case{30s, false}, Case{10s, false}, Case{-5s, false}}) {
    SCOPED_TRACE(c.ahead.count());
    Store s;
    s.Set("tok", In(c.ahead), "nonce", 0);
    EXPECT_EQ(s.Get().ok, c.valid);
    EXPECT_EQ(s.Snapshot().ok, c.valid);
    auto r = s.SnapshotForRefresh();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.Token, "tok");
    EXPECT_EQ(r.BNonce, "nonce");
  }
  Store empty_nonce;
  empty_nonce.Set("tok", In(1h), "", 0);
  EXPECT_FALSE(empty_nonce.Get().ok);
  EXPECT_FALSE(empty_nonce.SnapshotForRefresh().ok);
}

TEST(StoreTest, GenerationAndRevisionRules) {
  Store s;
  EXPECT_EQ(s.Generation(), 0u);
  s.Set("a", In(1h), "n", 0);
  auto snap = s.Snapshot();
  ASSERT_TRUE(snap.ok);
  EXPECT_EQ(snap.Revision, 1u);

  // A stale generation changes nothing, revision included.
  s.Set("b", In(1h), "n", 7);
  auto same = s.Snapshot();
  EXPECT_EQ(same.Token, "a");
  EXPECT_EQ(same.Revision, snap.Revision);

  // Rotation: only from the current version, with a valid new expiry.
  EXPECT_FALSE(s.RotateIfCurrent("a", "b", In(20s), snap.Generation, snap.Revision));
  EXPECT_FALSE(s.RotateIfCurrent("x", "b", In(1h), snap.Generation, snap.Revision));
  EXPECT_FALSE(s.RotateIfCurrent("a", "", In(1h), snap.Generation, snap.Revision));
  EXPECT_FALSE(s.RotateIfCurrent("a", "b", In(1h), snap.Generation, snap.Revision + 1));
  EXPECT_TRUE(s.RotateIfCurrent("a", "b", In(1h), snap.Generation, snap.Revision));
  auto rotated = s.Snapshot();
  EXPECT_EQ(rotated.Token, "b");
  EXPECT_EQ(rotated.BNonce, "n");
  EXPECT_EQ(rotated.Revision, snap.Revision + 1);

  // Another caller's ClearToken moves the revision: the old snapshot is dead
  // even with the right token, and the bnonce is gone too.
  s.ClearToken();
  EXPECT_FALSE(s.RotateIfCurrent("b", "c", In(1h), rotated.Generation, rotated.Revision));
  EXPECT_EQ(s.Generation(), 0u);
  s.Set("d", In(1h), "", 0);
  auto no_nonce = s.SnapshotForRefresh();
  EXPECT_FALSE(no_nonce.ok);
  // Even at the current numbers, a store without a bnonce does not rotate.
  EXPECT_FALSE(s.RotateIfCurrent("d", "e", In(1h), 0, rotated.Revision + 2));

  s.Set("f", In(1h), "n", 0);
  auto f = s.Snapshot();
  EXPECT_FALSE(s.ClearIfCurrent("", f.Generation, f.Revision));
  EXPECT_FALSE(s.ClearIfCurrent("g", f.Generation, f.Revision));
  EXPECT_FALSE(s.ClearIfCurrent("f", f.Generation, f.Revision - 1));
  EXPECT_TRUE(s.ClearIfCurrent("f", f.Generation, f.Revision));
  EXPECT_FALSE(s.SnapshotForRefresh().ok);

  s.Set("h", In(1h), "n", 0);
  EXPECT_EQ(s.ResetSession(), 1u);
  EXPECT_FALSE(s.SnapshotForRefresh().ok);
  s.Set("late", In(1h), "n", 0);
  EXPECT_FALSE(s.SnapshotForRefresh().ok);
}

TEST(TicketStoreTest, BindingAndGeneration) {
  TicketStore t;
  EXPECT_TRUE(t.SetIfGeneration("s1", "tick", In(1h), 0, "A"));
  EXPECT_TRUE(t.Get("s1", "A").ok);
  EXPECT_EQ(t.Get("s1", "A").Ticket, "tick");
  EXPECT_FALSE(t.Get("s1", "B").ok);
  EXPECT_FALSE(t.Get("s1", "").ok);
  EXPECT_FALSE(t.Get("s2", "A").ok);

  EXPECT_FALSE(t.SetIfGeneration("", "x", In(1h), 0, "A"));
  EXPECT_FALSE(t.SetIfGeneration("s", "", In(1h), 0, "A"));
  EXPECT_FALSE(t.SetIfGeneration("s", "x", In(1h), 0, ""));

  t.Set("soon", "x", In(30s), "A");
  EXPECT_FALSE(t.Get("soon", "A").ok);
  t.Set("later", "y", In(31s), "A");
  EXPECT_TRUE(t.Get("later", "A").ok);
  t.Clear("later");
  EXPECT_FALSE(t.Get("later", "A").ok);

  const uint64_t old = t.Generation();
  EXPECT_EQ(t.ResetSession(), old + 1);
  EXPECT_FALSE(t.SetIfGeneration("s1", "stale", In(1h), old, "A"));
  EXPECT_FALSE(t.Get("s1", "A").ok);
  t.Set("s3", "z", In(1h), "A");
  t.ClearAll();
  EXPECT_FALSE(t.Get("s3", "A").ok);
  EXPECT_EQ(t.Generation(), old + 1);
}

TEST(BNonceTest, Form) {
  auto a = GenerateBNonce();
  auto b = GenerateBNonce();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 22u);
  EXPECT_NE(*a, *b);
  for (char c : *a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

// Writers store tokens named after the generation they read before their
// "call"; a reset may run in between. A token visible in a snapshot must
// always belong to the snapshot's generation.
TEST(StoreRaceTest, ResetDuringACallDropsTheStaleToken) {
  Store s;
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        const uint64_t g = s.Generation();
        std::this_thread::yield();  // the network call
        s.Set("tok-" + std::to_string(g) + "-" + std::to_string(w), In(1h), "n", g);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      s.ResetSession();
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      auto snap = s.Snapshot();
      if (!snap.ok) continue;
      const std::string want = "tok-" + std::to_string(snap.Generation) + "-";
      if (snap.Token.rfind(want, 0) != 0) violations.fetch_add(1);
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(violations.load(), 0);
}

// Several refreshers holding the same snapshot race to rotate it: exactly
// one wins each round, and a reset between snapshot and rotation (stale
// generation) makes every one of them lose.
TEST(StoreRaceTest, OneRotationPerVersion) {
  Store s;
  for (int round = 0; round < 200; ++round) {
    const uint64_t g = s.Generation();
    s.Set("base", In(1h), "n", g);
    auto snap = s.SnapshotForRefresh();
    ASSERT_TRUE(snap.ok);
    const bool reset = round % 4 == 3;
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        if (reset && i == 0) s.ResetSession();
        if (s.RotateIfCurrent("base", "new-" + std::to_string(i), In(1h), snap.Generation, snap.Revision)) {
          wins.fetch_add(1);
        }
      });
    }
    for (auto& t : ts) t.join();
    if (reset) {
      // The reset may land before or after the winning rotation; either way
      // the store ends empty for the new generation.
      EXPECT_LE(wins.load(), 1);
      EXPECT_FALSE(s.SnapshotForRefresh().ok);
    } else {
      EXPECT_EQ(wins.load(), 1);
      EXPECT_EQ(s.SnapshotForRefresh().Revision, snap.Revision + 1);
    }
  }
}

// A clear from a snapshot whose revision has moved (another writer rotated
// in between) must not drop the newer token.
TEST(StoreRaceTest, MovedRevisionProtectsTheNewerToken) {
  Store s;
  for (int round = 0; round < 300; ++round) {
    s.Set("old", In(1h), "n", s.Generation());
    auto snap = s.SnapshotForRefresh();
    std::atomic<bool> cleared{false}, rotated{false};
    std::thread a([&] { cleared = s.ClearIfCurrent("old", snap.Generation, snap.Revision); });
    std::thread b(
        [&] { rotated = s.RotateIfCurrent("old", "fresh", In(1h), snap.Generation, snap.Revision); });
    a.join();
    b.join();
    EXPECT_NE(cleared.load(), rotated.load());
    auto after = s.SnapshotForRefresh();
    EXPECT_EQ(after.ok, rotated.load());
    if (rotated) {
      EXPECT_EQ(after.Token, "fresh");
    }
  }
}

TEST(TicketStoreRaceTest, StaleGenerationNeverVisible) {
  TicketStore t;
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const uint64_t g = t.Generation();
        std::this_thread::yield();
        t.SetIfGeneration("s", "t-" + std::to_string(g), In(1h), g, "A");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      t.ResetSession();
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      const uint64_t g1 = t.Generation();
      auto r = t.Get("s", "A");
      const uint64_t g2 = t.Generation();
      if (r.ok && g1 == g2 && r.Ticket != "t-" + std::to_string(g1)) violations.fetch_add(1);
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(violations.load(), 0);
}

}  // namespace
}  // namespace brm::brokerstepup
