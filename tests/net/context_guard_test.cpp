#include "net/context_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "net/socket.h"

namespace brm::net {
namespace {

// Records which deadlines were set; optionally blocks inside the setter so a
// test can hold a wake while it is under way.
class RecordingConn : public Conn {
 public:
  IOResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
  IOResult Write(std::span<const uint8_t> b) override { return {b.size(), {}}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(Deadline t) override {
    Hold();
    if (t && *t < Now()) reads.fetch_add(1);
    return {};
  }
  Error SetWriteDeadline(Deadline t) override {
    Hold();
    if (t && *t < Now()) writes.fetch_add(1);
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }

  void Hold() {
    if (!hold) return;
    entered.Close();
    release.Wait();
  }

  std::atomic<int> reads{0}, writes{0};
  bool hold = false;
  Signal entered, release;
};

TEST(ContextGuard, CancelWakesABlockedSocketRead) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  ContextGuard guard(ctx, *pair->a);
  std::thread t([c = cancel] { c(); });
  uint8_t b[1];
  IOResult r = pair->a->Read(b);
  t.join();
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Text();
  EXPECT_TRUE(guard.Release());
  EXPECT_TRUE(guard.Release()) << "a second release keeps the first answer";
}

TEST(ContextGuard, MovesOnlyTheChosenSide) {
  struct Case {
    ContextGuard::Side side;
    int reads, writes;
  };
  for (auto c : {Case{ContextGuard::Side::kBoth, 1, 1}, Case{ContextGuard::Side::kRead, 1, 0},
                 Case{ContextGuard::Side::kWrite, 0, 1}}) {
    RecordingConn conn;
    auto [ctx, cancel] = WithCancel(Context::Background());
    ContextGuard guard(ctx, conn, c.side);
    cancel();
    // The wake runs in a task of its own; wait until it has moved a deadline.
    while (conn.reads + conn.writes == 0) std::this_thread::yield();
    EXPECT_TRUE(guard.Release());
    EXPECT_EQ(conn.reads, c.reads);
    EXPECT_EQ(conn.writes, c.writes);
  }
}

TEST(ContextGuard, NothingMovesAfterRelease) {
  RecordingConn conn;
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    ContextGuard guard(ctx, conn);
    EXPECT_FALSE(guard.Release());
  }
  cancel();
  // An already-ended context fires at once; the released guard stays silent.
  RecordingConn probe;
  {
    ContextGuard fired(ctx, probe);
    while (probe.reads == 0) std::this_thread::yield();
  }
  EXPECT_EQ(conn.reads + conn.writes, 0);
}

TEST(ContextGuard, ReleaseWaitsForAWakeUnderWay) {
  RecordingConn conn;
  conn.hold = true;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ContextGuard guard(ctx, conn, ContextGuard::Side::kRead);
  cancel();
  conn.entered.Wait();
  std::atomic<bool> released{false};
  std::thread t([&] {
    EXPECT_TRUE(guard.Release());
    released = true;
  });
  // Release cannot return while the wake still uses the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released);
  conn.release.Close();
  t.join();
  EXPECT_TRUE(released);
  EXPECT_EQ(conn.reads, 1);
}

}  // namespace
}  // namespace brm::net
