/*
 * Runs the broker auth client against a scripted HTTP peer and checks the requests it writes, how
 * it reads replies, and which failures it retries. A test hands its reply handler to Fixture,
 * which opens pool connections through the peer and builds clients that lease from that pool.
 * Retry sleeps go through a callback that records the delay, so backoff is checked without waiting
 * for it. After a call, tests compare the result with what the peer received, which waits were
 * asked for and why connections were evicted. Those records separate a request that was retried,
 * one sent once, and one that cost its connection.
 */
#include "brokerauth/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/strings.h"
#include "tests/testing/http_peer.h"

namespace brm::brokerauth {
namespace {

using testing::HTTPPeer;
using testing::JSONResponse;
using testing::PeerRequest;
using testing::RawResponse;
namespace ts = tunnelsession;

// The idle and age limits are far longer than a test takes, so an eviction recorded here points to
// how a lease was given back, not to ageing.
ts::PoolConfig Cfg() {
  ts::PoolConfig c;
  c.Enabled = true;
  c.SessionSize = 2;
  c.CredentialGradeSize = 1;
  c.IdleTimeout = 55s;
  c.MaxAge = 15min;
  c.AcquireTimeout = 2s;
  return c;
}

// The same instant in two forms, to be changed together: reply bodies carry the text and rotation
// headers the seconds, and a mismatch is a protocol error. 2030-01-01 at midnight is 1893456000;
// one day (86400) and 03:04:05 (11045) more give 1893553445.
const std::string kExp = "2030-01-02T03:04:05Z";
const int64_t kExpUnix = 1893553445;

// Fails the first `failures` acquisitions with `err`, then leases from the pool.
class flakyLeases : public ts::LeaseProvider {
 public:
  flakyLeases(std::shared_ptr<ts::Pool> pool, int failures, Error err)
      : pool_(std::move(pool)), failures_(failures), err_(std::move(err)) {}
  Result<ts::LeaseToken> Acquire(const Context& ctx) override {
    // Counted before the outcome is known, so failed acquisitions are included and the total
    // equals the number of attempts.
    ++calls;
    // The old value is tested, so with failures = 2 the calls see 2, 1 and 0: two fail and the
    // third reaches the pool. Later calls see negative values and pass through as well.
    if (failures_-- > 0) return err_;
    return pool_->Acquire(ctx);
  }
  ts::PoolPurpose Purpose() const override { return ts::kPoolPurposeSession; }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<ts::Pool> pool_;
  std::atomic<int> failures_;
  Error err_;
};

// Member order matters. The pool is built in the constructor body because it needs both the peer
// and the evict recorder, and it is declared after them so that its reference is dropped before
// they are destroyed.
struct Fixture {
  explicit Fixture(testing::PeerHandler h) : peer(std::move(h)) {
    pool = ts::NewSessionPool(peer.Opener(), ts::WSSConnIDFunc([] { return std::string("wss-1"); }), Cfg(),
                              std::nullopt, {ts::WithPoolEventEmitter(evicts.Emitter())});
  }
  // Closes the pool while the peer and the recorder still exist, since the destructor body runs
  // before any member is destroyed.
  ~Fixture() { pool->Close(); }
  // Without an argument the client leases from the fixture's own pool. The retry callback keeps a
  // pointer to the fixture, so the client must not make calls after the fixture is gone.
  Client NewClient(std::shared_ptr<ts::LeaseProvider> leases = nullptr) {
    Client c(leases ? leases : pool, "installation.test");
    c.SetRetryForTest(kRetryDelays, [this](const Context&, Duration d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      // An empty error tells the client that the wait ended normally, so the next attempt starts
      // at once.
      return Error();
    });
    return c;
  }
  // Returns a copy taken under the lock, so a test can compare it without holding the mutex.
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
  HTTPPeer peer;
  testing::EvictRecorder evicts;
  std::shared_ptr<ts::Pool> pool;
  std::mutex mu;
  std::vector<Duration> waits;
};

JSON TokenBody(const std::string& token) { return JSON{{"token", token}, {"expires_at", kExp}}; }

// The numbers are passed as text so that tests can also send malformed values such as "soon" or
// "0".
std::vector<std::pair<std::string, std::string>> Rotation(const std::string& token, const std::string& abs,
                                                          const std::string& idle) {
  return {{"X-BM-Broker-StepUp-Rotated", token},
          {"X-BM-Broker-StepUp-AbsExp", abs},
          {"X-BM-Broker-StepUp-IdleSeconds", idle}};
}

TEST(ClientTest, OperationsOnTheWire) {
  Fixture f([](const PeerRequest& r) -> std::string {
    const std::string& p = r.req.url.path;
    if (p == kPathTOTPStatus) return JSONResponse(200, {{"totp_enabled", true}, {"totp_required", false}});
    if (p == kPathStepUp)
      return JSONResponse(200, TokenBody("tok-1"), Rotation("tok-1", std::to_string(kExpUnix), "300"));
    if (p == kPathStepUpRefresh) {
      // A refresh reply states the idle time twice, in the body and in the rotation headers, and
      // both must agree; here both say 240.
      JSON b = TokenBody("tok-2");
      b["idle_ttl_seconds"] = 240;
      return JSONResponse(200, b, Rotation("tok-2", std::to_string(kExpUnix), "240"));
    }
    if (p == kPathSessionTicket) return JSONResponse(200, {{"ticket", "tick-1"}, {"expires_at", kExp}});
    // A request to an unexpected path gets a 404, which makes the call under test fail instead of
    // passing unnoticed.
    return JSONResponse(404, {{"reason", "not_found"}});
  });
  Client c = f.NewClient();
  auto st = c.Status(Context::Background());
  ASSERT_TRUE(st.ok()) << st.err().Text();
  EXPECT_TRUE(st->TOTPEnabled);
  EXPECT_FALSE(st->TOTPRequired);

  auto su = c.StepUp(Context::Background(), "123456", "nonce-1");
  ASSERT_TRUE(su.ok()) << su.err().Text();
  EXPECT_EQ(su->Token, "tok-1");
  EXPECT_EQ(FormatRFC3339(su->ExpiresAt), kExp);
  // The step-up body has no idle time, so these 300 seconds can only have come from the rotation
  // header.
  EXPECT_EQ(su->IdleTTL, 300s);
  // The public form holds the expiry alone; the token must not appear in it.
  EXPECT_EQ(su->Public().ToJSON().dump(), "{\"expires_at\":\"" + kExp + "\"}");

  auto rf = c.Refresh(Context::Background(), "tok-1", "nonce-1");
  ASSERT_TRUE(rf.ok()) << rf.err().Text();
  EXPECT_EQ(rf->Token, "tok-2");
  // The peer never sends the nonce back, so this value is the caller's argument carried into the
  // result.
  EXPECT_EQ(rf->BNonce, "nonce-1");
  EXPECT_EQ(FormatRFC3339(rf->AbsExp), kExp);
  EXPECT_EQ(rf->IdleTTL, 240s);

  auto tk = c.SessionTicket(Context::Background(), "sess-9", "tok-2", "nonce-1");
  ASSERT_TRUE(tk.ok()) << tk.err().Text();
  EXPECT_EQ(tk->Ticket, "tick-1");
  EXPECT_EQ(tk->Public().ToJSON().dump(), "{\"expires_at\":\"" + kExp + "\"}");

  auto reqs = f.peer.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].req.method, "GET");
  EXPECT_EQ(reqs[0].req.content_length, 0);
  EXPECT_EQ(reqs[0].req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].req.method, "POST");
  EXPECT_EQ(reqs[1].body, "{\"totp_code\":\"123456\"}");
  EXPECT_EQ(reqs[1].req.header.Get("X-BM-Broker-StepUp-BNonce"), "nonce-1");
  // The first step-up has no earlier token to present, so the header must be absent, not empty.
  EXPECT_FALSE(reqs[1].req.header.Has("X-BM-Broker-StepUp"));
  EXPECT_EQ(reqs[2].body, "");
  // Refresh presents the old token in a header and sends no body, while the session ticket call
  // below puts its token in the JSON body.
  EXPECT_EQ(reqs[2].req.header.Get("X-BM-Broker-StepUp"), "tok-1");
  EXPECT_EQ(reqs[2].req.header.Get("X-BM-Broker-StepUp-BNonce"), "nonce-1");
  EXPECT_EQ(reqs[2].req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[3].body, "{\"session_id\":\"sess-9\",\"step_up_token\":\"tok-2\"}");
  EXPECT_EQ(reqs[3].req.header.Get("X-BM-Broker-StepUp-BNonce"), "nonce-1");
  for (const auto& r : reqs) EXPECT_EQ(r.req.host, "installation.test");
  // The raw bytes are needed because a parsed length of 0 looks the same whether the header was
  // missing or said 0.
  const std::string raw = f.peer.Raw();
  EXPECT_NE(raw.find("GET /api/me/totp/status HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(raw.find("POST /api/me/broker-stepup/refresh HTTP/1.1\r\n"), std::string::npos);
  // The GET carries no length, the bodiless POST a length of 0.
  const size_t get_end = raw.find("\r\n\r\n");
  // The GET was the first request on the connection, so the first blank line ends its header block
  // and the search cannot run into a later request.
  EXPECT_EQ(raw.substr(0, get_end).find("Content-Length"), std::string::npos);
  const size_t refresh = raw.find("POST /api/me/broker-stepup/refresh");
  EXPECT_NE(raw.substr(refresh, raw.find("\r\n\r\n", refresh) - refresh).find("Content-Length: 0"),
            std::string::npos);
  // One connection carried all four exchanges.
  EXPECT_EQ(f.peer.Opens(), 1);
}

// The lone byte 0xff is not valid UTF-8. It goes out as EF BF BD, the encoding of the replacement
// character U+FFFD, and the call still succeeds.
TEST(ClientTest, InvalidUTF8InAnArgumentIsReplacedNotFatal) {
  Fixture f([](const PeerRequest&) { return JSONResponse(200, {{"ticket", "t"}, {"expires_at", kExp}}); });
  auto tk = f.NewClient().SessionTicket(Context::Background(), "s\xff", "tok", "n");
  ASSERT_TRUE(tk.ok()) << tk.err().Text();
  ASSERT_EQ(f.peer.Requests().size(), 1u);
  EXPECT_EQ(f.peer.Requests()[0].body, "{\"session_id\":\"s\xef\xbf\xbd\",\"step_up_token\":\"tok\"}");
}

// Rotation headers are optional as a group on step-up, and without them the idle time stays zero.
// On refresh the same absence is a protocol error.
TEST(ClientTest, StepUpWithoutRotationHeadersKeepsTheBody) {
  Fixture f([](const PeerRequest&) { return JSONResponse(200, TokenBody("plain")); });
  auto su = f.NewClient().StepUp(Context::Background(), "1", "n");
  ASSERT_TRUE(su.ok()) << su.err().Text();
  EXPECT_EQ(su->Token, "plain");
  EXPECT_EQ(su->IdleTTL, Duration::zero());
}

TEST(ClientTest, RetriesOnlyBeforeAnythingWasSent) {
  {
    Fixture f([](const PeerRequest&) { return JSONResponse(200, {{"totp_enabled", false}}); });
    // Two failures use up the first two delays, 100ms and 250ms, and the third acquisition
    // succeeds.
    auto leases = std::make_shared<flakyLeases>(f.pool, 2, Error::New("stream reset"));
    auto st = f.NewClient(leases).Status(Context::Background());
    ASSERT_TRUE(st.ok()) << st.err().Text();
    EXPECT_EQ(f.Waits(), (std::vector<Duration>{100ms, 250ms}));
  }
  {
    Fixture f([](const PeerRequest&) { return JSONResponse(200, {}); });
    auto leases = std::make_shared<flakyLeases>(f.pool, 100, Error::New("stream reset"));
    auto st = f.NewClient(leases).Status(Context::Background());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.err().Text(), "pool_acquire: stream reset");
    // Five delays allow six attempts: the first one plus one after each wait. The provider would
    // fail 100 times, so the client is what stops. The last error is returned with the step as its
    // prefix.
    EXPECT_EQ(leases->calls.load(), 6);
    Duration total{0};
    for (auto d : f.Waits()) total += d;
    EXPECT_EQ(total, 2600ms);
  }
  {
    Fixture f([](const PeerRequest&) { return JSONResponse(200, {}); });
    // A pool timeout ends the call after one attempt, unlike the stream reset above. It is wrapped
    // here to show that it is recognised inside an error chain.
    auto leases =
        std::make_shared<flakyLeases>(f.pool, 100, Error::Wrap("acquire", ts::ErrPoolAcquireTimeout));
    auto st = f.NewClient(leases).Status(Context::Background());
    EXPECT_EQ(st.err().Text(), "pool_acquire: acquire: tunnel: substream pool acquire timeout");
    EXPECT_TRUE(st.err().Is(ts::ErrPoolAcquireTimeout));
    EXPECT_EQ(leases->calls.load(), 1);
  }
  {
    Fixture f([](const PeerRequest&) { return JSONResponse(200, {}); });
    // A missing provider is treated as a failed acquisition and goes through the same retries,
    // hence five sleeps.
    Client c(nullptr, "installation.test");
    std::atomic<int> sleeps{0};
    c.SetRetryForTest(kRetryDelays, [&](const Context&, Duration) {
      ++sleeps;
      return Error();
    });
    auto st = c.Status(Context::Background());
    EXPECT_EQ(st.err().Text(), "pool_acquire: broker auth session pool unavailable");
    EXPECT_EQ(sleeps.load(), 5);
  }
  {
    // A request that may have reached the backend is never sent again.
    Fixture f([](const PeerRequest&) { return std::string(); });
    auto su = f.NewClient().StepUp(Context::Background(), "1", "n");
    ASSERT_FALSE(su.ok());
    EXPECT_EQ(su.err().As<substreamhttp::Error>(), nullptr) << su.err().Text();
    EXPECT_EQ(f.peer.Requests().size(), 1u);
    // The peer did receive the request, so no wait may be recorded, and the connection is evicted
    // because its response could not be read.
    EXPECT_TRUE(f.Waits().empty());
    EXPECT_EQ(f.evicts.Reasons(), (std::vector<std::string>{"response_error"}));
  }
  {
    // The retry wait ends with the context.
    Fixture f([](const PeerRequest&) { return JSONResponse(200, {}); });
    auto leases = std::make_shared<flakyLeases>(f.pool, 100, Error::New("stream reset"));
    Client c(leases, "installation.test");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelling first makes Done ready at once, so the 10s delay is not waited out. The init
    // capture is needed because C++17 lambdas cannot capture a structured binding directly.
    c.SetRetryForTest({10s}, [cancel = cancel](const Context& ctx, Duration d) {
      cancel();
      return ctx.Done().WaitFor(d) ? ctx.Err() : Error();
    });
    auto st = c.Status(ctx);
    // The error from the interrupted wait is what the caller gets, not the stream reset that led
    // to the retry.
    EXPECT_TRUE(st.err().SameAs(context::Canceled)) << st.err().Text();
  }
}

// The space in the host makes building the request fail after a lease was taken but before
// anything was written, so trying again cannot repeat an operation.
TEST(ClientTest, ARequestThatCannotBeBuiltIsTriedAgain) {
  Fixture f([](const PeerRequest&) { return JSONResponse(200, {}); });
  Client c(f.pool, "bad host");
  std::vector<Duration> waits;
  c.SetRetryForTest(kRetryDelays, [&](const Context&, Duration d) {
    waits.push_back(d);
    return Error();
  });
  auto st = c.Status(Context::Background());
  ASSERT_FALSE(st.ok());
  // A match at position 0 makes this a prefix check, leaving the detail after it free to vary.
  EXPECT_EQ(st.err().Text().rfind("new_request: substreamhttp: build_request: ", 0), 0u) << st.err().Text();
  ASSERT_NE(st.err().As<substreamhttp::Error>(), nullptr);
  EXPECT_EQ(waits.size(), 5u);
  EXPECT_TRUE(f.peer.Requests().empty());
  // Each attempt gave its lease back as spent.
  EXPECT_EQ(f.evicts.Reasons(), std::vector<std::string>(6, "error"));
}

TEST(ClientTest, BackendErrors) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string text;
    std::string reason;
    Duration retry_after;
    std::string message;
  };
  // The reason is the first usable one of a non-empty text "reason", then "error", then the status
  // phrase, then the bare number, as with 599. Only a positive count of seconds in Retry-After is
  // kept: 90 prints as 1m30s, while 0, -5 and a date all give zero and drop the retry note from
  // the text.
  const std::vector<Case> cases = {
      {"reason and retry",
       429,
       R"({"reason":"rate_limited","message":"slow down"})",
       {{"Retry-After", "30"}},
       "brokerauth: HTTP 429 rate_limited (retry after 30s)",
       "rate_limited",
       30s,
       "slow down"},
      {"minutes",
       429,
       R"({"reason":"rate_limited"})",
       {{"Retry-After", "90"}},
       "brokerauth: HTTP 429 rate_limited (retry after 1m30s)",
       "rate_limited",
       90s,
       ""},
      {"zero retry",
       429,
       R"({"reason":"rate_limited"})",
       {{"Retry-After", "0"}},
       "brokerauth: HTTP 429 rate_limited",
       "rate_limited",
       0s,
       ""},
      {"negative retry",
       429,
       R"({"reason":"rate_limited"})",
       {{"Retry-After", "-5"}},
       "brokerauth: HTTP 429 rate_limited",
       "rate_limited",
       0s,
       ""},
      {"date retry",
       503,
       R"({"reason":"maintenance"})",
       {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}},
       "brokerauth: HTTP 503 maintenance",
       "maintenance",
       0s,
       ""},
      {"error member",
       403,
       R"({"error":"totp_not_enabled"})",
       {},
       "brokerauth: HTTP 403 totp_not_enabled",
       "totp_not_enabled",
       0s,
       ""},
      {"empty reason",
       403,
       R"({"reason":"","error":"denied"})",
       {},
       "brokerauth: HTTP 403 denied",
       "denied",
       0s,
       ""},
      {"reason not text",
       401,
       R"({"reason":7})",
       {},
       "brokerauth: HTTP 401 Unauthorized",
       "Unauthorized",
       0s,
       ""},
      {"not JSON", 403, "<html>no</html>", {}, "brokerauth: HTTP 403 Forbidden", "Forbidden", 0s, ""},
      {"no phrase", 599, "", {}, "brokerauth: HTTP 599 599", "599", 0s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&](const PeerRequest&) { return RawResponse(c.status, c.body, c.fields); });
    auto st = f.NewClient().Status(Context::Background());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.err().Text(), c.text);
    const auto* be = st.err().As<BackendError>();
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->Status, c.status);
    EXPECT_EQ(be->Reason, c.reason);
    EXPECT_EQ(be->RetryAfter, c.retry_after);
    EXPECT_EQ(be->Message, c.message);
    // A complete exchange leaves the connection reusable.
    EXPECT_TRUE(f.evicts.Reasons().empty());
    // Even 429 and 503 are not retried here: the backend has answered, so the request was sent,
    // and the caller decides what to do with RetryAfter.
    EXPECT_TRUE(f.Waits().empty());
  }
}

TEST(ClientTest, ProtocolErrors) {
  const std::string abs = std::to_string(kExpUnix);
  JSON refresh_body = TokenBody("tok");
  refresh_body["idle_ttl_seconds"] = 300;
  // The idle time belongs in a refresh body, but step-up decoding rejects unknown fields, so the
  // same member is an error there.
  JSON stepup_with_idle = TokenBody("tok");
  stepup_with_idle["idle_ttl_seconds"] = 300;
  struct Case {
    std::string name;
    bool refresh;
    JSON body;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string text;
  };
  // Each case spoils one thing in a 200 reply. Comparisons are exact: an expiry one second later,
  // or an idle time of 299 against 300, is enough to fail.
  const std::vector<Case> cases = {
      {"rotated token mismatch", false, TokenBody("tok"), Rotation("other", abs, "300"),
       "POST /api/me/broker-stepup: backend protocol error: broker step-up rotated token mismatch"},
      {"expiry mismatch", false, TokenBody("tok"), Rotation("tok", std::to_string(kExpUnix + 1), "300"),
       "POST /api/me/broker-stepup: backend protocol error: broker step-up absolute expiry mismatch"},
      {"abs zero", false, TokenBody("tok"), Rotation("tok", "0", "300"),
       "POST /api/me/broker-stepup: backend protocol error: invalid X-BM-Broker-StepUp-AbsExp header"},
      {"abs letters", false, TokenBody("tok"), Rotation("tok", "soon", "300"),
       "POST /api/me/broker-stepup: backend protocol error: invalid X-BM-Broker-StepUp-AbsExp header"},
      {"idle zero", false, TokenBody("tok"), Rotation("tok", abs, "0"),
       "POST /api/me/broker-stepup: backend protocol error: invalid X-BM-Broker-StepUp-IdleSeconds header"},
      {"incomplete",
       false,
       TokenBody("tok"),
       {{"X-BM-Broker-StepUp-Rotated", "tok"}},
       "POST /api/me/broker-stepup: backend protocol error: incomplete broker step-up rotation headers"},
      {"unknown key",
       false,
       stepup_with_idle,
       {},
       "POST /api/me/broker-stepup: decode: json: unknown field \"idle_ttl_seconds\""},
      {"refresh without headers",
       true,
       refresh_body,
       {},
       "POST /api/me/broker-stepup/refresh: backend protocol error: missing broker step-up rotation headers"},
      {"refresh idle mismatch", true, refresh_body, Rotation("tok", abs, "299"),
       "POST /api/me/broker-stepup/refresh: backend protocol error: broker step-up idle ttl mismatch"},
      {"refresh token mismatch", true, refresh_body, Rotation("tok2", abs, "300"),
       "POST /api/me/broker-stepup/refresh: backend protocol error: broker step-up rotated token mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&](const PeerRequest&) { return JSONResponse(200, c.body, c.fields); });
    Client cl = f.NewClient();
    Error err = c.refresh ? cl.Refresh(Context::Background(), "old", "n").err()
                          : cl.StepUp(Context::Background(), "1", "n").err();
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(f.peer.Requests().size(), 1u);
    // The reply was read to its end before being rejected, so the connection stays usable although
    // the call failed.
    EXPECT_TRUE(f.evicts.Reasons().empty());
  }
}

TEST(ClientTest, BodyOverTheLimit) {
  Fixture f([](const PeerRequest&) {
    // The body is well-formed JSON, and the expected text names the read step, so the size has to
    // stop the call before decoding starts.
    std::string big = "{\"token\":\"" + std::string(70000, 'a') + "\"}";
    return RawResponse(200, big, {{"Content-Type", "application/json"}});
  });
  auto su = f.NewClient().StepUp(Context::Background(), "1", "n");
  ASSERT_FALSE(su.ok());
  EXPECT_EQ(su.err().Text(),
            "POST /api/me/broker-stepup: read response body: substreamhttp: response body exceeds limit");
  EXPECT_TRUE(su.err().Is(substreamhttp::ErrBodyExceedsLimit));
  EXPECT_EQ(f.peer.Requests().size(), 1u);
  // Reading stopped partway through the body, so this connection is evicted, unlike the protocol
  // errors above where the whole body was consumed.
  EXPECT_EQ(f.evicts.Reasons(), (std::vector<std::string>{"response_body_error"}));
}

TEST(ClientTest, LeaseWithoutConnection) {
  // The opener reports success but yields a null connection, so acquiring works and the client
  // itself has to notice that the lease is empty.
  auto pool = ts::NewSessionPool(
      ts::EntryOpenerFunc([](const Context&) -> Result<net::ConnPtr> { return net::ConnPtr(); }),
      ts::WSSConnIDFunc([] { return std::string("w"); }), Cfg(), std::nullopt);
  Client c(pool, "installation.test");
  // With no delays there is a single attempt and no wait, so the null callback is not needed.
  c.SetRetryForTest({}, nullptr);
  auto st = c.Status(Context::Background());
  EXPECT_EQ(st.err().Text(), "pool_acquire: broker auth pool lease missing connection");
  // The unusable lease must still be given back, or it would keep occupying one of the pool's two
  // session slots.
  EXPECT_EQ(pool->Stats().Busy, 0);
  pool->Close();
}

}  // namespace
}  // namespace brm::brokerauth
