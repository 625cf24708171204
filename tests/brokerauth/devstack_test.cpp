// The broker-authentication client against the development deployment,
// through a real broker session and "session" pool.
#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "brokerauth/client.h"
#include "brokerstepup/bnonce.h"
#include "brokerstepup/store.h"
#include "brokerstepup/ticketstore.h"
#include "substreamhttp/exchange.h"
#include "tests/testing/devstack_api.h"
#include "websocket/websocket.h"

namespace brm::brokerauth {
namespace {

using testing::DevstackAPI;

// Each test runs against its own deployment, started with the flags it asks for. Secrets and the
// texts shown to the user are noted in api_ as the test goes, and TearDown compares the two sets.
class BrokerAuthDevstack : public ::testing::Test {
 protected:
  // Called first in each test rather than from SetUp, because the flags differ between tests and
  // client_ does not exist before it.
  void Start(std::vector<std::string> flags = {}) {
    ASSERT_TRUE(std::filesystem::exists(testing::kDevstackBinary))
        << testing::kDevstackBinary << " is missing: build the brm-devstack target";
    std::string err = api_.Start(std::move(flags));
    ASSERT_EQ(err, "");
    client_ = std::make_unique<Client>(api_.SessionPool(), api_.ServerName());
    // The password and the TOTP secret are noted before the client makes its first call, so the
    // leak check covers them from there on.
    api_.Secret(api_.Password());
    api_.Secret(api_.ds().Ready()["totp_secret"].get<std::string>());
  }
  void TearDown() override {
    api_.Stop();
    // With no secret noted, the leak loop below would have nothing to look for and would pass
    // without testing anything.
    EXPECT_GT(api_.SecretCount(), 0u);
    for (const auto& leak : api_.Leaks()) ADD_FAILURE() << leak;
  }
  // Gives a new value on each call, so a test passes a second call's result where it needs a
  // bnonce that does not match the token.
  std::string NewBNonce() {
    auto n = brokerstepup::GenerateBNonce();
    EXPECT_TRUE(n.ok());
    return *n;
  }
  // Steps up with the current code; the token is noted as a secret.
  BrokerStepUpResult StepUp(const std::string& bnonce) {
    // The code is read once and kept, so that the string noted as a secret is the one that is
    // sent.
    const std::string code = api_.Code();
    api_.Secret(code);
    auto r = client_->StepUp(Context::Background(), code, bnonce);
    EXPECT_TRUE(r.ok()) << r.err().Text();
    // On failure the caller gets an empty Token, which it can assert on before going further.
    if (!r.ok()) return {};
    api_.Secret(r->Token);
    return *r;
  }
  // The error text, noted so that the leak check searches it.
  std::string Text(const Error& err) {
    api_.Shown(err.Text());
    return err.Text();
  }
  // Sends a control command to the deployment and fails the test unless the answer is an "ok"
  // event. Without an answer it returns a null JSON value.
  JSON Cmd(JSON cmd) {
    auto ev = api_.ds().Command(std::move(cmd));
    EXPECT_TRUE(ev && (*ev)["event"] == "ok") << (ev ? ev->dump() : "no answer");
    return ev ? *ev : JSON();
  }
  // One exchange on a leased "session" connection, as the proxy would make it.
  substreamhttp::DoResult Browse(const std::string& target, const substreamhttp::HeaderFields& header = {}) {
    auto lease = api_.SessionPool()->Acquire(Context::Background());
    EXPECT_TRUE(lease.ok()) << lease.err().Text();
    if (!lease.ok()) return {};
    // The body limit is 1 MiB, far above the few bytes the tests ask for.
    auto r = substreamhttp::Do(Context::Background(), *lease->Conn(), 1 << 20, substreamhttp::BodyModeReject,
                               "GET", "https://" + api_.ServerName() + target, "", false, header);
    // The connection is offered for reuse only if the exchange succeeded and the result calls it
    // reusable. A complete exchange on a connection that cannot be reused still counts as
    // "complete", not as an error.
    lease->Release(r.Err.ok() && r.Result.Reusable, r.Err.ok() ? "complete" : "error");
    return r;
  }

  // Declared before client_, so client_ is destroyed first, ahead of the object its pool came
  // from.
  DevstackAPI api_;
  std::unique_ptr<Client> client_;
};

// Follows one step-up through its whole life: stored, refreshed, used to mint a ticket, presented
// on browser and WebSocket paths, rotated once more and finally expired.
TEST_F(BrokerAuthDevstack, StepUpRefreshAndTicketsThroughTheStores) {
  Start();
  auto st = client_->Status(Context::Background());
  ASSERT_TRUE(st.ok()) << Text(st.err());
  EXPECT_TRUE(st->TOTPEnabled);
  EXPECT_TRUE(st->TOTPRequired);

  brokerstepup::Store store;
  brokerstepup::TicketStore tickets;
  const std::string bnonce = NewBNonce();
  // Read before the step-up call. If the store were reset while the call was under way, Set would
  // see an old generation and drop the token.
  const uint64_t gen = store.Generation();
  BrokerStepUpResult su = StepUp(bnonce);
  ASSERT_FALSE(su.Token.empty());
  EXPECT_EQ(su.IdleTTL, 5min);
  const auto left = su.ExpiresAt - WallClock::now();
  // The lifetime is 15 minutes counted from the answer, so a little less is left by now. The lower
  // bound allows a minute for a slow run.
  EXPECT_GT(left, 14min);
  EXPECT_LE(left, 15min);
  store.Set(su.Token, su.ExpiresAt, bnonce, gen);
  ASSERT_TRUE(store.Get().ok);

  // Refresh rotates the token; the old one is spent.
  auto snap = store.SnapshotForRefresh();
  auto rf = client_->Refresh(Context::Background(), snap.Token, snap.BNonce);
  ASSERT_TRUE(rf.ok()) << Text(rf.err());
  api_.Secret(rf->Token);
  EXPECT_NE(rf->Token, su.Token);
  EXPECT_EQ(rf->BNonce, bnonce);
  EXPECT_EQ(rf->IdleTTL, 5min);
  // Rotation succeeds only while the token, generation and revision still match the snapshot, and
  // nothing has written to the store since it was taken.
  EXPECT_TRUE(store.RotateIfCurrent(snap.Token, rf->Token, rf->AbsExp, snap.Generation, snap.Revision));
  auto again = client_->Refresh(Context::Background(), su.Token, bnonce);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(Text(again.err()), "brokerauth: HTTP 401 step_up_required");
  // The typed error lets a caller act on the status without parsing the text.
  ASSERT_NE(again.err().As<BackendError>(), nullptr);
  EXPECT_EQ(again.err().As<BackendError>()->Status, 401);

  // A ticket for one installation session, bound to this broker connection.
  const std::string wss = api_.Session()->WSSConnID();
  // The ticket store refuses an empty connection id, so SetIfGeneration below needs a real one.
  ASSERT_FALSE(wss.empty());
  const uint64_t tgen = tickets.Generation();
  auto tk = client_->SessionTicket(Context::Background(), "demo", rf->Token, bnonce);
  ASSERT_TRUE(tk.ok()) << Text(tk.err());
  api_.Secret(tk->Ticket);
  // A ticket with 30 seconds or less to run is not returned by the store. More than a minute keeps
  // the Get below clear of that margin.
  EXPECT_GT(tk->ExpiresAt, WallClock::now() + 1min);
  ASSERT_TRUE(tickets.SetIfGeneration("demo", tk->Ticket, tk->ExpiresAt, tgen, wss));
  EXPECT_EQ(tickets.Get("demo", wss).Ticket, tk->Ticket);

  // Minting needs the token's own bnonce and the token.
  auto wrong = client_->SessionTicket(Context::Background(), "demo", rf->Token, NewBNonce());
  EXPECT_EQ(Text(wrong.err()), "brokerauth: HTTP 401 step_up_required");
  // The token and bnonce are good here, so the slash in the session id alone causes the 400.
  auto bad_session = client_->SessionTicket(Context::Background(), "de/mo", rf->Token, bnonce);
  EXPECT_EQ(Text(bad_session.err()), "brokerauth: HTTP 400 invalid_session_id");

  // The installation's browser paths check what the proxy injects.
  auto file = Browse("/api/sessions/demo/files/a.bin?size=10&t=" + tk->Ticket);
  ASSERT_TRUE(file.Err.ok()) << file.Err.Text();
  EXPECT_EQ(file.Result.StatusCode, 200);
  // The size parameter sets the length of the answer: size=10 gives 10 bytes.
  EXPECT_EQ(file.Result.Body.size(), 10u);
  // The same ticket with another session id in the path is refused, because it was minted for
  // "demo".
  auto other = Browse("/api/sessions/other/files/a.bin?size=10&t=" + tk->Ticket);
  EXPECT_EQ(other.Result.StatusCode, 401);
  EXPECT_EQ(other.Result.Body, "{\"reason\":\"step_up_required\"}\n");
  EXPECT_EQ(Browse("/api/me").Result.StatusCode, 401);
  auto me = Browse("/api/me", {{"X-BM-Broker-StepUp", rf->Token}, {"X-BM-Broker-StepUp-BNonce", bnonce}});
  EXPECT_EQ(me.Result.StatusCode, 200);
  // An ordinary request leaves the token as it is. Only the rotate_next command further down makes
  // this header appear.
  EXPECT_FALSE(me.Result.Header.Has("X-BM-Broker-StepUp-Rotated"));
  EXPECT_EQ(Browse("/api/me", {{"X-BM-Broker-StepUp", rf->Token}, {"X-BM-Broker-StepUp-BNonce", NewBNonce()}})
                .Result.StatusCode,
            401);

  // A rotation on a browser path hands over a new token that works.
  Cmd({{"cmd", "rotate_next"}});
  auto rot = Browse("/api/me", {{"X-BM-Broker-StepUp", rf->Token}, {"X-BM-Broker-StepUp-BNonce", bnonce}});
  ASSERT_EQ(rot.Result.StatusCode, 200);
  const std::string rotated = rot.Result.Header.Get("X-BM-Broker-StepUp-Rotated");
  api_.Secret(rotated);
  ASSERT_FALSE(rotated.empty());
  EXPECT_GT(std::stoll(rot.Result.Header.Get("X-BM-Broker-StepUp-AbsExp")), 0);
  // These 300 seconds are the same 5 minutes that StepUp and Refresh reported as IdleTTL.
  EXPECT_EQ(rot.Result.Header.Get("X-BM-Broker-StepUp-IdleSeconds"), "300");
  EXPECT_EQ(Browse("/api/me", {{"X-BM-Broker-StepUp", rotated}, {"X-BM-Broker-StepUp-BNonce", bnonce}})
                .Result.StatusCode,
            200);

  // The WebSocket echo takes the ticket in its path, on its own substream.
  auto raw = tunnelsession::NewSessionOpener(api_.Session())->OpenPoolEntry(Context::Background());
  ASSERT_TRUE(raw.ok()) << raw.err().Text();
  // The substream comes straight from the opener and not from a pool, so the test has to run the
  // TLS handshake itself.
  auto tls = tunnelsession::DefaultPoolHandshake(Context::Background(), *raw, *api_.InstallationTLS());
  ASSERT_TRUE(tls.ok()) << tls.err().Text();
  net::ConnPtr conn = *tls;
  net::WebSocketDialOptions wo;
  wo.dial = [conn](const Context&, std::string_view) -> Result<net::ConnPtr> { return conn; };
  // Base64url keeps the ticket within one path segment, since its alphabet has no slash.
  auto ws = net::DialWebSocket(Context::Background(),
                               "ws://" + api_.ServerName() + "/ws/demo/t/" + Base64URLEncode(tk->Ticket), wo);
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  const std::string hello = "hello";
  ASSERT_TRUE((*ws)
                  ->WriteMessage(
                      net::MessageType::kText,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()))
                  .ok());
  auto echo = (*ws)->ReadMessage();
  ASSERT_TRUE(echo.err.ok()) << echo.err.Text();
  EXPECT_EQ(std::string(echo.payload.begin(), echo.payload.end()), "hello");
  (*ws)->Close();

  // Expiring every token sends the next refresh back to a step-up.
  Cmd({{"cmd", "expire_tokens"}});
  // This is the newest token, not one spent by a rotation, so the refusal can only come from the
  // expiry.
  auto expired = client_->Refresh(Context::Background(), rotated, bnonce);
  EXPECT_EQ(Text(expired.err()), "brokerauth: HTTP 401 step_up_required");
  // The ticket worked earlier with the same session, so expire_tokens ends tickets as well as
  // step-up tokens.
  EXPECT_EQ(Browse("/api/sessions/demo/files/a.bin?size=1&t=" + tk->Ticket).Result.StatusCode, 401);
  auto refused = api_.ds().WaitEvent("step_up_refused");
  ASSERT_TRUE(refused);
}

TEST_F(BrokerAuthDevstack, TicketsAreBoundToTheBrokerConnection) {
  Start();
  const std::string bnonce = NewBNonce();
  BrokerStepUpResult su = StepUp(bnonce);
  // Taken before the drop, because a changed id is how the test recognises the redial.
  const std::string first = api_.Session()->WSSConnID();
  auto tk = client_->SessionTicket(Context::Background(), "demo", su.Token, bnonce);
  ASSERT_TRUE(tk.ok()) << Text(tk.err());
  api_.Secret(tk->Ticket);
  // Kept in one string so that the requests before and after the redial are identical and only the
  // connection differs.
  const std::string target = "/api/sessions/demo/files/a.bin?size=3&t=" + tk->Ticket;
  EXPECT_EQ(Browse(target).Result.StatusCode, 200);

  // After a redial the same ticket is refused: it belongs to the old
  // WebSocket connection.
  Cmd({{"cmd", "drop_connections"}});
  // Polls every 20 ms for at most 20 seconds. The assertion after the loop tells a redial from a
  // timeout.
  const auto deadline = Now() + 20s;
  while (api_.Session()->WSSConnID() == first && Now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_NE(api_.Session()->WSSConnID(), first);
  substreamhttp::DoResult r;
  // Only a transport error is tried again. A 401 is a complete answer with Err ok, so it ends the
  // loop and is checked below.
  for (int i = 0; i < 3; ++i) {  // a lease may still meet the closing connection
    r = Browse(target);
    if (r.Err.ok()) break;
  }
  ASSERT_TRUE(r.Err.ok()) << r.Err.Text();
  EXPECT_EQ(r.Result.StatusCode, 401);
  auto refused = api_.ds().WaitEvent("step_up_refused");
  ASSERT_TRUE(refused);
  // The reason shows that the connection binding caused the 401, and not an expired ticket or a
  // wrong session.
  EXPECT_EQ((*refused)["why"], "ticket_for_another_connection");
  // The reported path stops before the query, so the ticket in t= is not part of it.
  EXPECT_EQ((*refused)["path"], "/api/sessions/demo/files/a.bin");

  // A ticket minted over the new connection works there.
  auto fresh = client_->SessionTicket(Context::Background(), "demo", su.Token, bnonce);
  // The step-up token from before the drop still mints, so only tickets are tied to the
  // connection.
  ASSERT_TRUE(fresh.ok()) << Text(fresh.err());
  api_.Secret(fresh->Ticket);
  EXPECT_EQ(Browse("/api/sessions/demo/files/a.bin?size=3&t=" + fresh->Ticket).Result.StatusCode, 200);
}

// The error text is the HTTP status followed by the reason the backend gave, with the retry delay
// added when there is one.
TEST_F(BrokerAuthDevstack, BackendErrorsAsTheUserSeesThem) {
  Start();
  const std::string bnonce = NewBNonce();
  const std::string code = api_.Code();
  api_.Secret(code);
  // Picks a code that differs from the current one even when that happens to be 000000.
  auto bad = client_->StepUp(Context::Background(), code == "000000" ? "111111" : "000000", bnonce);
  EXPECT_EQ(Text(bad.err()), "brokerauth: HTTP 401 invalid_code");

  Cmd({{"cmd", "rate_limit"}, {"on", true}, {"retry_after", 90}});
  // The code is the right one this time, so only the rate limit can refuse it. A retry_after of 90
  // is shown as 1m30s and kept as 90s in RetryAfter.
  auto limited = client_->StepUp(Context::Background(), code, bnonce);
  EXPECT_EQ(Text(limited.err()), "brokerauth: HTTP 429 rate_limited (retry after 1m30s)");
  ASSERT_NE(limited.err().As<BackendError>(), nullptr);
  EXPECT_EQ(limited.err().As<BackendError>()->RetryAfter, 90s);
  Cmd({{"cmd", "rate_limit"}, {"on", true}, {"retry_after", 0}});
  // The token "x" is no real token, yet the answer is 429 and not 401, so the limit applies first.
  // A delay of 0 leaves out the retry part of the text.
  auto limited_plain = client_->SessionTicket(Context::Background(), "demo", "x", bnonce);
  EXPECT_EQ(Text(limited_plain.err()), "brokerauth: HTTP 429 rate_limited");
  Cmd({{"cmd", "rate_limit"}, {"on", false}});

  Cmd({{"cmd", "fail_path"}, {"path", kPathTOTPStatus}, {"status", 503}, {"reason", "maintenance"}});
  EXPECT_EQ(Text(client_->Status(Context::Background()).err()), "brokerauth: HTTP 503 maintenance");
  // No reason is given this time, so the text falls back to the standard phrase for 502.
  Cmd({{"cmd", "fail_path"}, {"path", kPathTOTPStatus}, {"status", 502}});
  EXPECT_EQ(Text(client_->Status(Context::Background()).err()), "brokerauth: HTTP 502 Bad Gateway");
  // Status 0 lifts the failure, and the next call has to succeed again.
  Cmd({{"cmd", "fail_path"}, {"path", kPathTOTPStatus}, {"status", 0}});
  EXPECT_TRUE(client_->Status(Context::Background()).ok());

  BrokerStepUpResult su = StepUp(bnonce);
  Cmd({{"cmd", "refresh"}, {"mode", "refuse"}});
  EXPECT_EQ(Text(client_->Refresh(Context::Background(), su.Token, bnonce).err()),
            "brokerauth: HTTP 403 refresh_refused");
  Cmd({{"cmd", "refresh"}, {"mode", "normal"}});
}

// The deployment is told to answer wrongly in a chosen way, and the client must reject each answer
// with a text that names the method, the path and the step that failed.
TEST_F(BrokerAuthDevstack, ProtocolErrorsAsTheUserSeesThem) {
  Start();
  const std::string bnonce = NewBNonce();
  struct Case {
    std::string path;
    std::string mode;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kPathTOTPStatus, "extra_key", "GET /api/me/totp/status: decode: json: unknown field \"unexpected\""},
      {kPathStepUp, "rotation_mismatch",
       "POST /api/me/broker-stepup: backend protocol error: broker step-up rotated token mismatch"},
      {kPathStepUp, "incomplete_rotation",
       "POST /api/me/broker-stepup: backend protocol error: incomplete broker step-up rotation headers"},
      {kPathStepUp, "oversize",
       "POST /api/me/broker-stepup: read response body: substreamhttp: response body exceeds limit"},
      {kPathStepUpRefresh, "no_rotation",
       "POST /api/me/broker-stepup/refresh: backend protocol error: missing broker step-up rotation headers"},
      {kPathStepUpRefresh, "rotation_mismatch",
       "POST /api/me/broker-stepup/refresh: backend protocol error: broker step-up rotated token mismatch"},
      {kPathSessionTicket, "extra_key",
       "POST /api/me/broker-session-ticket: decode: json: unknown field \"unexpected\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    // A fresh token for the calls that need one, before the answers go wrong.
    BrokerStepUpResult su = StepUp(bnonce);
    Cmd({{"cmd", "answer"}, {"path", c.path}, {"mode", c.mode}});
    Error err;
    if (c.path == kPathTOTPStatus) {
      err = client_->Status(Context::Background()).err();
    } else if (c.path == kPathStepUp) {
      const std::string code = api_.Code();
      err = client_->StepUp(Context::Background(), code, bnonce).err();
    } else if (c.path == kPathStepUpRefresh) {
      err = client_->Refresh(Context::Background(), su.Token, bnonce).err();
    } else {
      err = client_->SessionTicket(Context::Background(), "demo", su.Token, bnonce).err();
    }
    EXPECT_EQ(Text(err), c.text);
    // Each round begins with a real step-up, so a faulty mode left on that path would break the
    // next round before its own case ran.
    Cmd({{"cmd", "answer"}, {"path", c.path}, {"mode", "normal"}});
  }
  // The oversize answer spent its substream; the decode failures did not.
  auto ev = api_.Evictions();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "response_body_error"), 1);
}

// The status stays readable and says that TOTP is required but not enabled. The code sent is
// arbitrary, since the refusal is about the missing enrollment.
TEST_F(BrokerAuthDevstack, WithoutTOTPTheStepUpIsRefused) {
  Start({"--totp-not-set-up"});
  auto st = client_->Status(Context::Background());
  ASSERT_TRUE(st.ok()) << Text(st.err());
  EXPECT_FALSE(st->TOTPEnabled);
  EXPECT_TRUE(st->TOTPRequired);
  EXPECT_EQ(Text(client_->StepUp(Context::Background(), "123456", NewBNonce()).err()),
            "brokerauth: HTTP 403 totp_enrollment_required");
}

// The code is the current one, so the 403 comes from the password state. Here even the status call
// is refused, unlike in the test without TOTP.
TEST_F(BrokerAuthDevstack, ATemporaryPasswordRefusesTheStepUp) {
  Start({"--temporary-password"});
  const std::string code = api_.Code();
  api_.Secret(code);
  EXPECT_EQ(Text(client_->StepUp(Context::Background(), code, NewBNonce()).err()),
            "brokerauth: HTTP 403 force_password_change_required");
  EXPECT_EQ(Text(client_->Status(Context::Background()).err()),
            "brokerauth: HTTP 403 force_password_change_required");
}

}  // namespace
}  // namespace brm::brokerauth
