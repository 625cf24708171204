// The installation probe: what it reports, how often, and how failures are
// named.
#include "connectcore/installation_probe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace brm::connectcore {
namespace {

// Answers with queued results; the loop's pauses are recorded and each one
// waits until the test lets the loop go on.
struct Scripted : HealthClient {
  // One lock covers the queue, the pauses, the counter and the events that the test's emit
  // callback appends, since the probe loop and the test thread both touch them.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<installationProbeResult> answers;
  std::vector<Duration> pauses;
  std::vector<std::string> events;
  // A count rather than a flag: pause k ends once this reaches k, so a release that arrives early
  // is not lost.
  int released = 0;

  installationProbeResult Probe(const Context&) override {
    std::lock_guard<std::mutex> lk(mu);
    // An empty queue answers "reachable", so a loop that probes more often than the test scripted
    // still gets a result.
    installationProbeResult r = answers.empty() ? installationProbeResult{true, "", 0, {}} : answers.front();
    if (!answers.empty()) answers.pop_front();
    return r;
  }
  bool sleep(const Context& ctx, Duration d) {
    std::unique_lock<std::mutex> lk(mu);
    pauses.push_back(d);
    cv.notify_all();
    // The 1-based number of this pause, taken under the lock. The third pause therefore waits
    // until three releases have been given.
    const size_t mine = pauses.size();
    // Cancelling the context does not notify this condition variable, so whoever cancels must also
    // call Release to have the context looked at again.
    cv.wait(lk, [&] { return released >= static_cast<int>(mine) || ctx.IsDone(); });
    return !ctx.IsDone();
  }
  void WaitPauses(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    // Gives up silently after 10 seconds; a missing pause then shows up in the caller's later
    // comparisons.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return pauses.size() >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    ++released;
    cv.notify_all();
  }
};

installationProbeResult status(int code) { return {false, "http_status", code, {}}; }

TEST(InstallationProbe, ReportsOnlyChangesAtTheFastAndTheSlowPace) {
  auto client = std::make_shared<Scripted>();
  client->answers = {status(503), status(503), status(503), {true, "", 0, {}}, {true, "", 0, {}}};
  installationProbeConfig cfg;
  TimePoint fixed = Now();
  cfg.Now = [fixed] { return fixed; };
  cfg.Sleep = [client](const Context& ctx, Duration d) { return client->sleep(ctx, d); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal done = startInstallationProbe(
      ctx, 4, 1, client, nullptr, [](uint64_t, uint64_t) { return true; }, {},
      [client](uint64_t g, const std::string& name, const JSON& args) {
        std::lock_guard<std::mutex> lk(client->mu);
        client->events.push_back(std::to_string(g) + " " + name + " " + args.dump());
      },
      cfg);
  // Waiting for pause i before releasing it keeps the test in step with the loop: each round is
  // one probe followed by one pause.
  for (size_t i = 1; i <= 5; ++i) {
    client->WaitPauses(i);
    client->Release();
  }
  client->WaitPauses(6);
  // Cancel comes before the last Release. The other way round, the sixth pause could return true
  // and the loop could probe again and record a seventh pause.
  cancel();
  client->Release();
  ASSERT_TRUE(done.WaitFor(10s));
  std::lock_guard<std::mutex> lk(client->mu);
  // Six probes give two events: three equal failures make one, and the three successes after them
  // (two queued, one from the empty queue) make the other.
  EXPECT_EQ(
      client->events,
      (std::vector<std::string>{
          R"(4 tunnel:installation_unreachable [{"reachable":false,"endpoint":"/api/health","reason":"http_status","status":503}])",
          R"(4 tunnel:installation_ready [{"reachable":true,"endpoint":"/api/health"}])"}));
  // The pause follows the latest answer: 3 s after each of the three failures, 10 s after each
  // success.
  EXPECT_EQ(client->pauses, (std::vector<Duration>{3s, 3s, 3s, 10s, 10s, 10s}));
}

TEST(InstallationProbe, AProbeThatIsNoLongerCurrentReportsNothing) {
  auto client = std::make_shared<Scripted>();
  std::atomic<bool> current{true};
  std::atomic<int> sent{0};
  installationProbeConfig cfg;
  // Returns at once, so the pace plays no part here and the loop runs on until something ends it.
  cfg.Sleep = [](const Context& ctx, Duration) { return !ctx.IsDone(); };
  client->answers = {status(503)};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Superseded before the first answer: the result is dropped.
  current = false;
  Signal done = startInstallationProbe(
      ctx, 4, 1, client, nullptr, [&](uint64_t, uint64_t) { return current.load(); }, {},
      [&](uint64_t, const std::string&, const JSON&) { ++sent; }, cfg);
  // Waiting before cancel proves that the loop ends because the callback says it is no longer
  // current, not because its context was cancelled.
  ASSERT_TRUE(done.WaitFor(10s));
  cancel();
  EXPECT_EQ(sent.load(), 0);
}

TEST(InstallationProbe, FailuresAreNamedTimeoutOrTransport) {
  // An opener that hangs until the probe's limit.
  sessionOpenerHealthClient hanging(
      [](const Context& ctx) -> Result<mux::StreamPtr> {
        // Returns only when the 50 ms limit set below expires, so the error handed back is the
        // context's own.
        ctx.Done().Wait();
        return ctx.Err();
      },
      std::nullopt, "installation.test");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  installationProbeResult r = hanging.Probe(ctx).normalized();
  cancel();
  EXPECT_FALSE(r.reachable);
  EXPECT_EQ(r.reason, "timeout");

  sessionOpenerHealthClient refused(
      [](const Context&) -> Result<mux::StreamPtr> {
        // An error that is not a timeout becomes "transport", and its text must survive
        // normalized() unchanged.
        return Error::New("tunnel: persistent broker session closed");
      },
      std::nullopt, "installation.test");
  r = refused.Probe(Context::Background()).normalized();
  EXPECT_EQ(r.reason, "transport");
  EXPECT_EQ(r.err.Text(), "tunnel: persistent broker session closed");

  // With an empty opener Probe must report an error instead of calling it. The result is checked
  // without normalized(), so Probe itself sets the reason.
  sessionOpenerHealthClient none({}, std::nullopt, "installation.test");
  r = none.Probe(Context::Background());
  EXPECT_EQ(r.reason, "transport");
  EXPECT_EQ(r.err.Text(), "installation probe opener unavailable");

  // A contradictory result: reachable, yet with a reason, a status and an error. Once normalized,
  // only the two fields of a success reach the payload.
  installationProbeResult odd{true, "timeout", 503, Error::New("x")};
  EXPECT_EQ(installationProbePayload(odd.normalized()),
            (JSON{{"reachable", true}, {"endpoint", "/api/health"}}));
  installationProbeResult bare;
  EXPECT_EQ(bare.normalized().reason, "transport");
}

}  // namespace
}  // namespace brm::connectcore
