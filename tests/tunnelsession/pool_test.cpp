/*
 * Checks how the pool lends, reuses, expires, retries and closes its entries, with fakes for its
 * surroundings and, in one test, real TLS over a socket pair. The fixture hands the pools it
 * builds a scripted opener, a settable connection ID, a hand-moved clock and an event recorder; a
 * test steers the pool through these, then compares Stats(), recorded events and per-connection
 * close counts. Where a caller must block, Acquire runs on its own thread, and the test polls the
 * waiter count or the opener's call count before its next step. Pools built through Make are
 * closed at teardown; a pool built directly has to be closed by its test, because teardown
 * compares live tasks with the number at the start.
 */
#include "tunnelsession/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/task.h"
#include "net/socket.h"
#include "tests/tunnelsession/testpki.h"

namespace brm::tunnelsession {
namespace {

// Moves no data: a read ends at once and a write claims the full length. What matters are the two
// counters, which are atomic because pool callers on several threads reach them.
class FakeConn : public net::Conn {
 public:
  net::IOResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
  net::IOResult Write(std::span<const uint8_t> b) override { return {b.size(), {}}; }
  Error Close() override {
    closes.fetch_add(1);
    return {};
  }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return {"test", "local"}; }
  net::Addr RemoteAddr() const override { return {"test", "remote"}; }

  // A count instead of a flag, so that a second close of the same connection shows up as 2.
  std::atomic<int> closes{0};
  // Moved by the stress test's workers, not by the connection itself, to catch two leases on one
  // connection at the same time.
  std::atomic<int> holders{0};
};

// Fails with the queued errors first, then opens fake connections; with a
// gate set, each open waits for the gate (or the context).
class FakeOpener : public EntryOpener {
 public:
  // The call is counted before its outcome is decided, so a rise in Calls() tells a test that an
  // open has begun even while it still hangs at the gate. Queued failures come first, then the
  // lasting one; neither waits for the gate.
  Result<net::ConnPtr> OpenPoolEntry(const Context& ctx) override {
    std::optional<Signal> gate;
    {
      std::lock_guard<std::mutex> lk(mu);
      ++calls;
      if (!failures.empty()) {
        Error e = failures.front();
        failures.pop_front();
        return e;
      }
      if (!fail_always.ok()) return fail_always;
      // The gate is copied under the lock and waited on without it. Waiting with mu held would
      // block Calls() and the other opens, and the tests poll Calls() during that wait.
      gate = this->gate;
    }
    if (gate) {
      Select({SelectCase::On(*gate), SelectCase::On(ctx.Done())});
      // Checked whichever case ended the wait, so an ended context wins even when the gate has
      // opened too.
      if (ctx.IsDone()) return ctx.Err();
      std::lock_guard<std::mutex> lk(mu);
      // The exchange leaves an OK error behind, so of several opens released together just one
      // fails.
      if (Error e = std::exchange(gated_failure, Error()); !e.ok()) return e;
    }
    auto c = std::make_shared<FakeConn>();
    std::lock_guard<std::mutex> lk(mu);
    // Successful opens alone are stored, in order, so Conn(0) is the first connection made and not
    // necessarily the first call. The shared pointer keeps the counters readable after the pool
    // has dropped the entry.
    conns.push_back(c);
    return net::ConnPtr(c);
  }
  int Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  std::shared_ptr<FakeConn> Conn(size_t i) {
    std::lock_guard<std::mutex> lk(mu);
    return conns.at(i);
  }
  std::vector<std::shared_ptr<FakeConn>> All() {
    std::lock_guard<std::mutex> lk(mu);
    return conns;
  }

  std::mutex mu;
  int calls = 0;
  std::deque<Error> failures;
  Error fail_always;
  std::optional<Signal> gate;
  Error gated_failure;  // returned once by the first open that passes the gate
  std::vector<std::shared_ptr<FakeConn>> conns;
};

// Time stands still until Advance is called, which lets tests expect ages and idle times exact to
// the millisecond.
class FakeClock : public PoolClock {
 public:
  TimePoint Now() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return t_;
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> lk(mu_);
    t_ += d;
  }

 private:
  mutable std::mutex mu_;
  TimePoint t_ = TimePoint{} + 1h;
};

// Changing the ID between two calls plays a redial: entries opened under the former ID no longer
// qualify for reuse.
class FakeWSS : public WSSConnIDProvider {
 public:
  std::string WSSConnID() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return id_;
  }
  void Set(std::string id) {
    std::lock_guard<std::mutex> lk(mu_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  std::string id_ = "c1";
};

class Recorder : public PoolEventEmitter {
 public:
  void Emit(const std::string& name, const JSON& args) override {
    std::lock_guard<std::mutex> lk(mu_);
    // The payload must be an array of exactly one element. A wrong shape fails the test, but the
    // event is still stored, with a null payload if there is nothing to take, so the lookup below
    // cannot run out of range.
    EXPECT_TRUE(args.is_array() && args.size() == 1) << name << " " << args.dump();
    events_.emplace_back(name, args.is_array() && !args.empty() ? args[0] : JSON());
  }
  // Returns copies in the order of emission, so the caller can inspect them while other threads go
  // on emitting.
  std::vector<JSON> Named(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<JSON> out;
    for (auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, JSON>> events_;
};

PoolConfig Cfg(int64_t size, Duration idle = 45s, Duration max_age = 10min, Duration acquire = 20s) {
  return PoolConfig{true, size, 1, idle, max_age, acquire};
}

// Polls in real time, whatever the fake clock says. The last call after the limit still counts a
// condition that came true during the final sleep.
bool WaitUntil(const std::function<bool()>& pred, Duration limit = 3s) {
  const TimePoint end = Now() + limit;
  while (Now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Every test closes its pools and must leave no task behind.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { tasks_at_start_ = LiveTasks(); }
  // Closing comes before the count is compared, since open pools may still have tasks running. The
  // comparison polls, which leaves tasks a moment to finish after Close has returned.
  void TearDown() override {
    for (auto& p : pools_) p->Close();
    pools_.clear();
    EXPECT_TRUE(WaitUntil([&] { return LiveTasks() == tasks_at_start_; }))
        << "tasks left: " << LiveTasks() - tasks_at_start_;
  }

  // Reads opener, rec and clock at the time of the call. A test that wants fresh counts replaces
  // those members first and then calls Make; pools made earlier were given the former objects.
  std::shared_ptr<Pool> Make(const PoolConfig& cfg, std::vector<PoolOption> extra = {},
                             std::optional<net::TLSConfig> tls = std::nullopt) {
    std::vector<PoolOption> opts{WithPoolEventEmitter(rec), WithPoolClock(clock)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto p = NewSessionPool(opener, wss, cfg, tls, std::move(opts));
    pools_.push_back(p);
    return p;
  }

  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeWSS> wss = std::make_shared<FakeWSS>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  const Context bg = Context::Background();

 private:
  int64_t tasks_at_start_ = 0;
  // Keeps each pool alive past the test's own pointer, so that teardown can close it even after a
  // failed assertion has left the test early.
  std::vector<std::shared_ptr<Pool>> pools_;
};

// Runs Acquire on its own thread.
struct AsyncAcquire {
  // The thread writes through this, so the object must stay where it was built; that is why a
  // vector of these holds unique pointers.
  AsyncAcquire(const std::shared_ptr<Pool>& pool, Context ctx = Context::Background()) {
    thread = std::thread([this, pool, ctx] { result.emplace(pool->Acquire(ctx)); });
  }
  // Joining first makes the read of result free of races, and it means the call blocks until
  // Acquire has returned. A later call skips the join and gives the same result.
  Result<LeaseToken>& Get() {
    if (thread.joinable()) thread.join();
    return *result;
  }
  // A failed assertion can leave a test before Get is called, and destroying a thread that is
  // still joinable would terminate the whole program.
  ~AsyncAcquire() {
    if (thread.joinable()) thread.join();
  }
  std::optional<Result<LeaseToken>> result;
  std::thread thread;
};

TEST_F(PoolTest, SizeOneHandsTheReturnedEntryToTheWaiter) {
  auto pool = Make(Cfg(1));
  auto a = pool->Acquire(bg);
  ASSERT_TRUE(a.ok()) << a.err().Text();
  auto entry = a->Entry();
  EXPECT_EQ(entry->ID(), 1u);
  EXPECT_EQ(entry->Purpose(), "session");
  EXPECT_EQ(entry->WSSConnID(), "c1");
  // Without TLS settings the lease carries the opener's connection itself, with no wrapper around
  // it.
  EXPECT_EQ(a->Conn(), opener->Conn(0));
  auto opens = rec->Named("tunnel:pool_open");
  ASSERT_EQ(opens.size(), 1u);
  // The event is sent when the entry is already lent: it counts as open and busy, and never shows
  // as idle.
  EXPECT_EQ(opens[0], (JSON{{"purpose", "session"}, {"open", 1}, {"idle", 0}, {"busy", 1}}));

  AsyncAcquire b(pool);
  // The waiter must be in line before the release. Otherwise the entry would go idle first and the
  // statistics below would show an idle count of 1.
  ASSERT_TRUE(WaitUntil([&] { return pool->Stats().Waiting == 1; }));
  rec->Clear();
  a->Release(true, "");
  auto& got = b.Get();
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(got->Entry(), entry);
  EXPECT_EQ(opener->Calls(), 1);
  EXPECT_EQ(opener->Conn(0)->closes.load(), 0);
  // Handed over without an idle phase.
  auto stats = rec->Named("tunnel:pool_stats");
  ASSERT_FALSE(stats.empty());
  for (auto& s : stats) EXPECT_EQ(s["idle"], 0) << s.dump();
  EXPECT_TRUE(rec->Named("tunnel:pool_evict").empty());
  PoolStats st = pool->Stats();
  EXPECT_EQ(st.Busy, 1);
  EXPECT_EQ(st.Idle, 0);
  EXPECT_EQ(st.Open, 1);
  EXPECT_EQ(st.Waiting, 0);

  got->Release(true, "");
  EXPECT_EQ(pool->Stats().Idle, 1);
}

TEST_F(PoolTest, EachLendAndReturnReportsThePoolAsItLeftIt) {
  Chan<TimePoint> ticks(1);  // never fed: only lends and returns report
  auto pool = Make(Cfg(2), {WithPoolStatsTicks(ticks)});
  // Builds the full expected payload. Only three counts vary here; the configured size stays 2 and
  // the totals stay 0.
  auto stats = [](int64_t open, int64_t idle, int64_t busy) {
    return JSON{{"purpose", "session"}, {"configured", 2}, {"open", open},         {"idle", idle},
                {"busy", busy},         {"opening", 0},    {"evictions_total", 0}, {"open_errors_total", 0}};
  };
  auto a = pool->Acquire(bg);
  ASSERT_TRUE(a.ok()) << a.err().Text();
  // Comparing with a one-element vector also proves that the lend reported once and not twice.
  EXPECT_EQ(rec->Named("tunnel:pool_stats"), std::vector<JSON>{stats(1, 0, 1)});
  rec->Clear();
  a->Release(true, "");
  EXPECT_EQ(rec->Named("tunnel:pool_stats"), std::vector<JSON>{stats(1, 1, 0)});
  rec->Clear();
  auto again = pool->Acquire(bg);
  ASSERT_TRUE(again.ok()) << again.err().Text();
  EXPECT_EQ(again->Entry(), a->Entry());
  EXPECT_EQ(rec->Named("tunnel:pool_stats"), std::vector<JSON>{stats(1, 0, 1)});
  EXPECT_TRUE(pool->Close().ok());
  // Cleared after Close, so that what follows judges the late release alone.
  rec->Clear();
  again->Release(true, "");
  EXPECT_TRUE(rec->Named("tunnel:pool_stats").empty());
}

TEST_F(PoolTest, DiscardedEntryIsReplacedForTheWaiterWithItsReason) {
  struct Case {
    std::string given, reported;
  };
  // An empty reason is reported as "evict"; a given one is passed on unchanged.
  for (const Case& c : {Case{"broken", "broken"}, Case{"", "evict"}}) {
    SCOPED_TRACE(c.given);
    // Fresh fakes for each case, because the checks below use absolute indexes and counts, such as
    // Conn(1) and two open events.
    opener = std::make_shared<FakeOpener>();
    rec = std::make_shared<Recorder>();
    auto pool = Make(Cfg(1));
    auto a = pool->Acquire(bg);
    ASSERT_TRUE(a.ok());
    // The entry has never been idle, yet the event expects idle_ms to equal age_ms: with no return
    // so far, both run from the opening, here 1500 ms.
    clock->Advance(1500ms);
    AsyncAcquire b(pool);
    ASSERT_TRUE(WaitUntil([&] { return pool->Stats().Waiting == 1; }));
    a->Release(false, c.given);
    auto& got = b.Get();
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(got->Entry()->ID(), 2u);
    EXPECT_EQ(opener->Conn(0)->closes.load(), 1);
    EXPECT_EQ(got->Conn(), opener->Conn(1));
    auto evicts = rec->Named("tunnel:pool_evict");
    ASSERT_EQ(evicts.size(), 1u);
    EXPECT_EQ(evicts[0],
              (JSON{{"purpose", "session"}, {"reason", c.reported}, {"age_ms", 1500}, {"idle_ms", 1500}}));
    EXPECT_EQ(rec->Named("tunnel:pool_open").size(), 2u);
    PoolStats st = pool->Stats();
    EXPECT_EQ(st.EvictionsTotal, 1u);
    EXPECT_EQ(st.Open, 1);
    EXPECT_EQ(st.Busy, 1);
    EXPECT_EQ(st.Opening, 0);
    got->Release(true, "");
  }
}

TEST_F(PoolTest, AFailedOpenLetsTheNextWaiterOpenInstead) {
  // Size 1: B queues behind A's open; when that open fails, the slot is
  // free and B must get its own open instead of waiting out its time-out.
  auto pool = Make(Cfg(1, 45s, 10min, 10s));
  // Once closed, the gate stays passable, so B's later open goes straight through it.
  opener->gate = Signal();
  opener->gated_failure = Error::New("tls: handshake failure");
  AsyncAcquire a(pool);
  // A has to be inside the opener before B starts, or B might take the single slot and the roles
  // would swap.
  ASSERT_TRUE(WaitUntil([&] { return opener->Calls() == 1; }));
  AsyncAcquire b(pool);
  ASSERT_TRUE(WaitUntil([&] { return pool->Stats().Waiting == 1; }));
  const TimePoint start = Now();
  opener->gate->Close();
  auto& ra = a.Get();
  ASSERT_FALSE(ra.ok());
  EXPECT_EQ(ra.err().Text(), "tls: handshake failure");
  auto& rb = b.Get();
  ASSERT_TRUE(rb.ok()) << rb.err().Text();
  // Far below the 10 s acquire limit, so B was woken by the failure and did not merely run into
  // its time-out.
  EXPECT_LT(Now() - start, 2s);
  EXPECT_EQ(opener->Calls(), 2);
  PoolStats st = pool->Stats();
  EXPECT_EQ(st.OpenErrorsTotal, 1u);
  EXPECT_EQ(st.Open, 1);
  EXPECT_EQ(st.Busy, 1);
  EXPECT_EQ(st.Opening, 0);
  rb->Release(true, "");
}

TEST_F(PoolTest, ExpiryByIdleTimeAndAge) {
  const Duration idle = 10s, max_age = 60s;
  struct Case {
    const char* name;
    Duration lent_for;    // before the return
    Duration idle_for;    // between the return and the next Acquire
    bool same_entry;      // the next Acquire gets the first entry again
    size_t evict_events;  // discarded at the return
    uint64_t evictions;   // discarded at the return or swept
  };
  // Both limits are inclusive. In the fourth row the entry is exactly 60 s old when returned and
  // is discarded there, with an event. In the last row it comes back at 59.999 s, is still
  // accepted, and 1 ms later reaches 60 s, so the next Acquire sweeps it. The third row is lent
  // for 20 s, twice the idle limit, and is still reused.
  const Case cases[] = {
      {"idle timeout reached: swept at the next acquire", 0s, idle, false, 0, 1},
      {"just under the idle timeout: reused", 0s, idle - 1ms, true, 0, 0},
      {"long lent time is not idle time", idle + 10s, 0s, true, 0, 0},
      {"maximum age at the return: discarded", max_age, 0s, false, 1, 1},
      {"maximum age reached while idle: swept", max_age - 1ms, 1ms, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opener = std::make_shared<FakeOpener>();
    rec = std::make_shared<Recorder>();
    auto pool = Make(Cfg(2, idle, max_age));
    auto a = pool->Acquire(bg);
    ASSERT_TRUE(a.ok());
    clock->Advance(c.lent_for);
    a->Release(true, "done");
    clock->Advance(c.idle_for);
    auto b = pool->Acquire(bg);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->Entry() == a->Entry(), c.same_entry);
    EXPECT_EQ(opener->Conn(0)->closes.load(), c.same_entry ? 0 : 1);
    auto evicts = rec->Named("tunnel:pool_evict");
    // The two counts differ on purpose: a sweep raises EvictionsTotal but sends no event, while a
    // discard at the return does both.
    ASSERT_EQ(evicts.size(), c.evict_events);
    if (!evicts.empty()) {
      // The entry was returned as healthy and dropped for its age, but the event carries the
      // caller's reason and names no expiry.
      EXPECT_EQ(evicts[0]["reason"], "done");
    }
    EXPECT_EQ(pool->Stats().EvictionsTotal, c.evictions);
    EXPECT_EQ(pool->Stats().Open, 1);
    b->Release(true, "");
  }
}

TEST_F(PoolTest, RedialSweepsIdleEntriesAndDiscardsLentOnesOnReturn) {
  auto pool = Make(Cfg(2));
  auto a = pool->Acquire(bg);
  auto b = pool->Acquire(bg);
  ASSERT_TRUE(a.ok() && b.ok());
  a->Release(true, "");
  ASSERT_EQ(pool->Stats().Idle, 1);

  // Entry 1 is idle and entry 2 is lent, both opened under "c1". The next Acquire sweeps entry 1,
  // which frees one of the two slots for entry 3.
  wss->Set("c2");
  auto c = pool->Acquire(bg);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Entry()->ID(), 3u);
  EXPECT_EQ(c->Entry()->WSSConnID(), "c2");
  EXPECT_EQ(opener->Conn(0)->closes.load(), 1);
  EXPECT_TRUE(rec->Named("tunnel:pool_evict").empty());  // sweeping is quiet

  // Returned as healthy, yet closed: its connection ID is "c1" while the current one is "c2".
  b->Release(true, "ok");
  EXPECT_EQ(opener->Conn(1)->closes.load(), 1);
  auto evicts = rec->Named("tunnel:pool_evict");
  ASSERT_EQ(evicts.size(), 1u);
  EXPECT_EQ(evicts[0]["reason"], "ok");
  PoolStats st = pool->Stats();
  EXPECT_EQ(st.Open, 1);
  EXPECT_EQ(st.Idle, 0);
  EXPECT_EQ(st.Busy, 1);
  // One entry swept while idle plus one discarded on its return.
  EXPECT_EQ(st.EvictionsTotal, 2u);

  c->Release(true, "");
  EXPECT_EQ(pool->Stats().Idle, 1);
  EXPECT_EQ(opener->Conn(2)->closes.load(), 0);
}

TEST_F(PoolTest, EndOfStreamOpensAreRetriedWithGrowingPauses) {
  std::mutex mu;
  std::vector<Duration> pauses;
  // Records the pause and returns at once with an OK error, which lets the retries go on without
  // spending real time.
  auto sleep = WithPoolSleep([&](const Context&, Duration d) {
    std::lock_guard<std::mutex> lk(mu);
    pauses.push_back(d);
    return Error();
  });

  // Four cut-short opens, then success.
  const Error cut = Error::Wrap("preface write", ErrEOF);
  for (int i = 0; i < 4; ++i) opener->failures.push_back(cut);
  auto pool = Make(Cfg(2), {sleep});
  auto a = pool->Acquire(bg);
  ASSERT_TRUE(a.ok()) << a.err().Text();
  EXPECT_EQ(opener->Calls(), 5);
  EXPECT_EQ(pauses, (std::vector<Duration>{100ms, 250ms, 500ms, 750ms}));
  auto retries = rec->Named("tunnel:pool_open_retry");
  ASSERT_EQ(retries.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(retries[i],
              (JSON{{"purpose", "session"}, {"attempt", i + 1}, {"error", "preface write: EOF"}}));
  // Failed attempts that end in success are reported as retries but do not count as open errors.
  EXPECT_EQ(pool->Stats().OpenErrorsTotal, 0u);

  // Six attempts at most; the last error is returned and counted.
  pauses.clear();
  opener->fail_always = ErrEOF;
  auto b = pool->Acquire(bg);
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.err().Is(ErrEOF));
  // Five calls from the first Acquire plus six from this one.
  EXPECT_EQ(opener->Calls(), 11);
  // Six attempts have five pauses between them; no pause follows the last failure.
  EXPECT_EQ(pauses, (std::vector<Duration>{100ms, 250ms, 500ms, 750ms, 1s}));
  EXPECT_EQ(pool->Stats().OpenErrorsTotal, 1u);
  // The first lease is still held, which is why this Acquire had to open instead of reusing an
  // entry, and why the pool has size 2.
  EXPECT_EQ(pool->Stats().Open, 1);
  EXPECT_EQ(pool->Stats().Opening, 0);
}

TEST_F(PoolTest, OtherOpenErrorsAreNotRetried) {
  // This error and the next wrap an end of stream and would match ErrEOF, but being a time-out or
  // a cancellation takes precedence and rules out the retry.
  const Error time_out = Error::Wrap("read", ErrEOF).MarkTimeout();
  const Error cancelled = Error::Wrap("read", ErrEOF).Aliasing(context::Canceled);
  for (const Error& err : {ErrUnexpectedEOF, time_out, cancelled, Error::New("streams exhausted")}) {
    SCOPED_TRACE(err.Text());
    opener = std::make_shared<FakeOpener>();
    opener->fail_always = err;
    auto pool = Make(Cfg(1));
    auto r = pool->Acquire(bg);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err().SameAs(err));
    EXPECT_EQ(opener->Calls(), 1);
  }
  // The recorder was not replaced in the loop, so this covers all four errors.
  EXPECT_TRUE(rec->Named("tunnel:pool_open_retry").empty());

  // The caller's end during a pause stops the retries with its error.
  opener = std::make_shared<FakeOpener>();
  opener->fail_always = ErrEOF;
  auto pool = Make(Cfg(1));
  // No sleep hook is set here, so the pause is real. The first one lasts 100 ms and the context
  // ends after 40 ms, which leaves exactly one open.
  auto limit = WithTimeout(bg, 40ms);
  auto r = pool->Acquire(limit.ctx);
  limit.cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().Is(context::DeadlineExceeded)) << r.err().Text();
  EXPECT_EQ(opener->Calls(), 1);
}

TEST_F(PoolTest, HandshakeRunsOverTheSubstreamWithPoolSettings) {
  net::TLSConfig given;
  given.server_name = "install.example.test";
  given.next_protos = {"h2"};
  given.client_session_cache = net::NewClientSessionCache();

  std::mutex mu;
  std::vector<net::TLSConfig> seen;
  std::vector<Duration> limits;
  // The first handshake fails and the second succeeds, one result for each Acquire.
  std::deque<Error> results{Error::New("tls: unknown certificate authority"), Error()};
  auto handshake = WithPoolHandshake(
      [&](const Context& ctx, net::ConnPtr raw, const net::TLSConfig& cfg) -> Result<net::ConnPtr> {
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(cfg);
        // The caller's context has no deadline, so the one read here was set by the pool for the
        // handshake.
        limits.push_back(*ctx.GetDeadline() - Now());
        Error e = results.front();
        results.pop_front();
        if (!e.ok()) {
          raw->Close();
          return e;
        }
        return raw;
      });
  auto pool = Make(Cfg(1), {handshake}, given);
  auto r = pool->Acquire(bg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Text(), "tls: unknown certificate authority");
  EXPECT_EQ(opener->Calls(), 1);  // not retried
  EXPECT_EQ(pool->Stats().OpenErrorsTotal, 1u);
  // The substream itself had opened; a failed handshake must still give the slot back, or a pool
  // of size 1 could not serve the next Acquire.
  EXPECT_EQ(pool->Stats().Open, 0);

  auto ok = pool->Acquire(bg);
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].server_name, "install.example.test");
  // The pool clears the protocol list and the session cache in its own copy and keeps the server
  // name.
  EXPECT_TRUE(seen[1].next_protos.empty());
  EXPECT_EQ(seen[1].client_session_cache, nullptr);
  // The limit is 5 s, less the little time that passed before the hook read it.
  EXPECT_GT(limits[1], 4s);
  EXPECT_LE(limits[1], 5s);
  EXPECT_EQ(given.next_protos.size(), 1u);  // the caller's settings stay
}

TEST_F(PoolTest, LeasesCarryARealInnerTLSConnection) {
  auto ca = testpki::Issue("installation ca");
  auto leaf = testpki::Issue("installation", testpki::CAFlag::kLeaf, &ca, {"DNS:install.example.test"});
  // The impostor's certificate carries the same host name, so a check of the name alone would
  // accept it; only its issuer gives it away.
  auto other_ca = testpki::Issue("other ca");
  auto impostor =
      testpki::Issue("installation", testpki::CAFlag::kLeaf, &other_ca, {"DNS:install.example.test"});

  std::mutex mu;
  std::vector<std::thread> servers;
  std::vector<std::string> alpn;
  const testpki::Issued* serve_with = &leaf;
  auto tls_opener = EntryOpenerFunc([&](const Context&) -> Result<net::ConnPtr> {
    auto pair = net::SocketPair();
    if (!pair.ok()) return pair.err();
    net::TLSConfig scfg;
    scfg.certificates.push_back(net::Certificate{{serve_with->cert}, serve_with->key});
    scfg.next_protos = {"h2"};
    std::lock_guard<std::mutex> lk(mu);
    // The socket and the settings are captured by value because they end with the opener call. The
    // mutex and the list are captured by reference, so the threads must be joined before the test
    // returns.
    servers.emplace_back([&, raw = pair->b, scfg] {
      auto s = net::TLSConn::Server(raw, scfg);
      if (s->Handshake().ok()) {
        {
          std::lock_guard<std::mutex> lk2(mu);
          alpn.push_back(s->State().negotiated_protocol);
        }
        std::string buf;
        net::ReadSome(*s, buf, 4);
        net::WriteString(*s, "pong");
      }
      s->Close();
    });
    return pair->a;
  });

  net::TLSConfig client;
  client.root_cas = std::make_shared<net::CertPool>();
  client.root_cas->AddCert(ca.cert);
  client.server_name = "install.example.test";
  client.min_version = TLS1_3_VERSION;
  // Both sides ask for "h2". An empty negotiated protocol at the end therefore shows that the pool
  // took it out.
  client.next_protos = {"h2"};
  auto pool = NewSessionPool(tls_opener, wss, Cfg(1), client, {});
  auto lease = pool->Acquire(bg);
  ASSERT_TRUE(lease.ok()) << lease.err().Text();
  ASSERT_TRUE(net::WriteString(*lease->Conn(), "ping").err.ok());
  std::string answer;
  net::ReadSome(*lease->Conn(), answer, 4);
  EXPECT_EQ(answer, "pong");
  // Returned as unusable, so that the next Acquire has to open and shake hands again, this time
  // with the impostor.
  lease->Release(false, "done");

  serve_with = &impostor;
  auto refused = pool->Acquire(bg);
  EXPECT_FALSE(refused.ok());
  pool->Close();
  for (auto& t : servers) t.join();
  // One entry, not two: the server's handshake with the refusing client did not complete.
  ASSERT_EQ(alpn.size(), 1u);
  EXPECT_EQ(alpn[0], "");  // the pool offers no ALPN
}

TEST_F(PoolTest, AcquireTimesOutWhileEverythingIsLent) {
  // The real clock: the wait is measured as it really passed.
  auto pool =
      NewSessionPool(opener, wss, Cfg(1, 45s, 10min, 300ms), std::nullopt, {WithPoolEventEmitter(rec)});
  auto held = pool->Acquire(bg);
  ASSERT_TRUE(held.ok());

  const TimePoint start = Now();
  auto r = pool->Acquire(bg);
  const Duration waited = Now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().Is(ErrPoolAcquireTimeout));
  EXPECT_EQ(r.err().Text(), "tunnel: substream pool acquire timeout");
  EXPECT_TRUE(Error::Wrap("forward", r.err()).Is(ErrPoolAcquireTimeout));
  EXPECT_GE(waited, 300ms);
  auto timeouts = rec->Named("tunnel:pool_acquire_timeout");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0]["purpose"], "session");
  EXPECT_EQ(timeouts[0]["busy"], 1);
  EXPECT_EQ(timeouts[0]["open"], 1);
  int64_t wait_ms = timeouts[0]["wait_ms"].get<int64_t>();
  EXPECT_GE(wait_ms, 300);
  // The limit is 300 ms; the wide upper bound leaves room for a slow machine.
  EXPECT_LT(wait_ms, 1500);
  EXPECT_EQ(pool->Stats().Waiting, 0);

  // The caller's own earlier end is reported as such, without the event.
  auto shorter = WithTimeout(bg, 50ms);
  // The context ends after 50 ms, ahead of the pool's 300 ms, so its own error comes back.
  auto own = pool->Acquire(shorter.ctx);
  shorter.cancel();
  ASSERT_FALSE(own.ok());
  EXPECT_TRUE(own.err().Is(context::DeadlineExceeded));
  auto cancelled = WithCancel(bg);
  auto canceller = Go("test cancel", [c = cancelled.cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto gone = pool->Acquire(cancelled.ctx);
  // Waited for so that this task has ended before teardown counts the live ones.
  canceller.Wait();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.err().Is(context::Canceled));
  EXPECT_EQ(rec->Named("tunnel:pool_acquire_timeout").size(), 1u);
  EXPECT_EQ(pool->Stats().Waiting, 0);
  held->Release(true, "");
  pool->Close();
}

TEST_F(PoolTest, CloseWakesWaitersAndClosesLentConnections) {
  Chan<TimePoint> ticks(1);
  auto pool = Make(Cfg(2), {WithPoolStatsTicks(ticks)});
  auto held = pool->Acquire(bg);
  ASSERT_TRUE(held.ok());

  // One open in flight, three callers in line behind it.
  opener->gate = Signal();
  AsyncAcquire opening(pool);
  // The held lease made the first call. With the second under way both slots are taken, so the
  // callers started next have to queue.
  ASSERT_TRUE(WaitUntil([&] { return opener->Calls() == 2; }));
  std::vector<std::unique_ptr<AsyncAcquire>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(std::make_unique<AsyncAcquire>(pool));
  ASSERT_TRUE(WaitUntil([&] { return pool->Stats().Waiting == 3; }));

  // The statistics task reports on each tick.
  rec->Clear();
  ticks.Send(Now());
  ASSERT_TRUE(WaitUntil([&] { return !rec->Named("tunnel:pool_stats").empty(); }));
  // An open in flight already counts as open: 2 is one lent entry plus one still opening.
  EXPECT_EQ(rec->Named("tunnel:pool_stats")[0], (JSON{{"purpose", "session"},
                                                      {"configured", 2},
                                                      {"open", 2},
                                                      {"idle", 0},
                                                      {"busy", 1},
                                                      {"opening", 1},
                                                      {"evictions_total", 0},
                                                      {"open_errors_total", 0}}));

  EXPECT_TRUE(pool->Close().ok());
  // Callers waiting in line see a cancellation, whereas the caller whose open was in flight, and
  // those who come after Close, get ErrPoolClosed.
  for (auto& w : waiters) {
    auto& r = w->Get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err().Is(context::Canceled)) << r.err().Text();
  }
  // Close does not wait for the lease to come back; the connection is closed under its holder.
  EXPECT_EQ(opener->Conn(0)->closes.load(), 1);
  // The open finishes only after the pool has closed. Its connection has no owner then, so the
  // pool must close it itself or it would leak.
  opener->gate->Close();
  auto& late = opening.Get();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.err().Is(ErrPoolClosed));
  EXPECT_EQ(opener->Conn(1)->closes.load(), 1);

  PoolStats st = pool->Stats();
  EXPECT_TRUE(st.Closed);
  EXPECT_EQ(st.Open, 0);
  EXPECT_EQ(st.Busy, 0);
  EXPECT_EQ(st.Waiting, 0);

  // Nothing visible afterwards: no events, no second close, no statistics.
  rec->Clear();
  held->Release(true, "");
  ticks.TrySend(Now());
  // Gives a statistics task that had survived Close the time to answer the tick.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec->Size(), 0u);
  EXPECT_EQ(opener->Conn(0)->closes.load(), 1);
  auto after = pool->Acquire(bg);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.err().Is(ErrPoolClosed));
  EXPECT_EQ(after.err().Text(), "tunnel: substream pool closed");
  // Closing again is allowed and reports success.
  EXPECT_TRUE(pool->Close().ok());
}

TEST_F(PoolTest, ALeaseIsReturnedOnlyOnce) {
  auto pool = Make(Cfg(3));
  auto a = pool->Acquire(bg);
  ASSERT_TRUE(a.ok());
  // The copy shares the returned state with its original, so one release uses up both.
  LeaseToken copy = *a;
  a->Release(true, "");
  a->Release(false, "again");
  copy.Release(false, "copy");
  PoolStats st = pool->Stats();
  EXPECT_EQ(st.Idle, 1);
  EXPECT_EQ(st.Open, 1);
  EXPECT_EQ(st.EvictionsTotal, 0u);
  EXPECT_TRUE(rec->Named("tunnel:pool_evict").empty());
  EXPECT_EQ(opener->Conn(0)->closes.load(), 0);

  // Idle entries are lent most recently idled first.
  auto b = pool->Acquire(bg);
  auto c = pool->Acquire(bg);
  ASSERT_TRUE(b.ok() && c.ok());
  // Only entry 1 was idle; c found nothing left and had entry 2 opened.
  EXPECT_EQ(b->Entry()->ID(), 1u);
  // A stale second release must not take the entry from its new holder.
  a->Release(false, "stale");
  EXPECT_EQ(pool->Stats().Busy, 2);
  EXPECT_EQ(opener->Conn(0)->closes.load(), 0);
  EXPECT_EQ(c->Entry()->ID(), 2u);
  // Entry 1 is returned first and entry 2 last, so the next Acquire gets entry 2.
  b->Release(true, "");
  c->Release(true, "");
  auto d = pool->Acquire(bg);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Entry()->ID(), 2u);
  d->Release(true, "");
  EXPECT_EQ(pool->Stats().Idle, 2);
  LeaseToken().Release(true, "");  // an empty token is harmless
}

TEST_F(PoolTest, PurposeSizeAndIdentity) {
  auto s = NewSessionPool(opener, wss, PoolConfig{}, std::nullopt);
  // This pool takes no connection ID provider; a null one must still let it lend and take back.
  auto g = NewCredentialGradePool(opener, nullptr, PoolConfig{}, std::nullopt);
  EXPECT_EQ(s->Purpose(), "session");
  EXPECT_EQ(g->Purpose(), "credential_grade");
  EXPECT_EQ(s->Stats().Configured, 6);  // an all-zero configuration means the defaults
  EXPECT_EQ(g->Stats().Configured, 1);
  // Pool IDs grow in order of creation, across both kinds of pool.
  EXPECT_GT(g->ID(), s->ID());
  auto lease = g->Acquire(bg);
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->Entry()->Purpose(), "credential_grade");
  EXPECT_EQ(lease->Entry()->ID(), 1u);
  lease->Release(true, "");
  EXPECT_EQ(g->Stats().Idle, 1);
  EXPECT_EQ(s->Stats().Idle, 0);
  // Neither pool went through Make, so teardown would not close them.
  s->Close();
  g->Close();
}

TEST_F(PoolTest, ManyAcquirersShareFewEntries) {
  constexpr int kThreads = 24, kRounds = 60, kSize = 4;
  // Makes two opens fail with an end of stream, so that retries happen under load as well; the
  // sleep hook below takes their pauses away.
  opener->failures = {ErrEOF, ErrEOF};
  auto pool =
      Make(Cfg(kSize, 45s, 10min, 10s), {WithPoolSleep([](const Context&, Duration) { return Error(); }),
                                         WithPoolClock(std::make_shared<FakeClock>())});
  std::atomic<int> leased{0}, failed{0}, overlap{0}, closed_while_held{0};
  std::atomic<bool> stop{false};
  // Switches the ID every few milliseconds in the pattern c1, c2, c2, c2, so that entries go stale
  // both while idle and while lent.
  std::thread redialer([&] {
    for (int i = 0; !stop.load(); ++i) {
      wss->Set(i % 4 == 0 ? "c1" : "c2");
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Seeded by thread number: each worker draws the same sequence in every run, although the
      // scheduling still differs.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kRounds; ++i) {
        auto r = pool->Acquire(Context::Background());
        if (!r.ok()) {
          failed.fetch_add(1);
          continue;
        }
        leased.fetch_add(1);
        // Valid because this pool has no TLS settings, so leases carry the opener's own fake
        // connections.
        auto* conn = static_cast<FakeConn*>(r->Conn().get());
        if (conn->holders.fetch_add(1) != 0) overlap.fetch_add(1);
        if (conn->closes.load() != 0) closed_while_held.fetch_add(1);
        if (rng() % 4 == 0) std::this_thread::yield();
        // Must come before the release. Afterwards another worker may already hold the connection,
        // would find the count at 1 and would record an overlap that never was.
        conn->holders.fetch_sub(1);
        r->Release(rng() % 5 != 0, "stress");
        // A stale second release, aimed at an entry that may already be lent to another worker.
        if (rng() % 3 == 0) r->Release(true, "twice");
      }
    });
  }
  for (auto& w : workers) w.join();
  // The redialer runs until the last worker is done, so that the ID keeps changing during the
  // whole load.
  stop = true;
  redialer.join();

  EXPECT_EQ(leased.load() + failed.load(), kThreads * kRounds);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(closed_while_held.load(), 0);
  PoolStats st = pool->Stats();
  EXPECT_EQ(st.Busy, 0);
  EXPECT_EQ(st.Opening, 0);
  EXPECT_EQ(st.Waiting, 0);
  EXPECT_EQ(st.Open, st.Idle);
  EXPECT_LE(st.Open, kSize);
  auto conns = opener->All();
  int still_open = 0;
  for (auto& c : conns) {
    EXPECT_LE(c->closes.load(), 1);
    still_open += c->closes.load() == 0;
  }
  EXPECT_EQ(still_open, st.Idle);
  // Every connection made is either idle now or was evicted once. Failed opens made none and so do
  // not disturb the sum.
  EXPECT_EQ(st.EvictionsTotal, conns.size() - static_cast<size_t>(st.Idle));
  pool->Close();
  // Close shuts the idle rest and must not touch the evicted ones again.
  for (auto& c : conns) EXPECT_EQ(c->closes.load(), 1);
}

}  // namespace
}  // namespace brm::tunnelsession
