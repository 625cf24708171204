/*
 * Drives the credential-grade client against a scripted HTTP peer and checks both sides of each
 * exchange. Fixture joins the peer, an eviction recorder and a lease pool; a test builds a Client
 * over that pool, calls Setup, Verify or ChangePassword, and compares the returned value or error
 * text. The requests recorded by the peer show what went out, and the eviction reasons show
 * whether the pool kept the substream. The last test covers lease providers that are absent or
 * have the wrong purpose.
 */
#include "credentialgrade/client.h"

#include <gtest/gtest.h>

#include "tests/testing/http_peer.h"

namespace brm::credentialgrade {
namespace {

using testing::HTTPPeer;
using testing::JSONResponse;
using testing::PeerRequest;
using testing::RawResponse;
namespace ts = tunnelsession;

// Both sizes are filled in because Fixture passes the same settings to whichever pool constructor
// it picks.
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

// Member order matters: the pool is built from peer.Opener() and evicts.Emitter(), so peer and
// evicts must exist before the constructor body runs and must outlive the pool. Members are
// destroyed in reverse order, which drops the pool reference first.
struct Fixture {
  explicit Fixture(testing::PeerHandler h, bool session_purpose = false) : peer(std::move(h)) {
    auto wss = ts::WSSConnIDFunc([] { return std::string("wss-1"); });
    std::vector<ts::PoolOption> opts = {ts::WithPoolEventEmitter(evicts.Emitter())};
    pool = session_purpose ? ts::NewSessionPool(peer.Opener(), wss, Cfg(), std::nullopt, opts)
                           : ts::NewCredentialGradePool(peer.Opener(), wss, Cfg(), std::nullopt, opts);
  }
  // Closes the pool explicitly while the peer and the recorder are still alive, because a test may
  // hold further shared references to the pool through its client.
  ~Fixture() { pool->Close(); }
  HTTPPeer peer;
  testing::EvictRecorder evicts;
  std::shared_ptr<ts::Pool> pool;
};

// Reports the credential-grade purpose but lends from another pool.
class mislabelled : public ts::LeaseProvider {
 public:
  explicit mislabelled(std::shared_ptr<ts::Pool> p) : p_(std::move(p)) {}
  // The lease comes unchanged from the wrapped pool, so its entry still carries that pool's own
  // purpose.
  Result<ts::LeaseToken> Acquire(const Context& ctx) override { return p_->Acquire(ctx); }
  ts::PoolPurpose Purpose() const override { return ts::kPoolPurposeCredentialGrade; }

 private:
  std::shared_ptr<ts::Pool> p_;
};

TEST(ClientTest, OperationsOnTheWire) {
  Fixture f([](const PeerRequest& r) -> std::string {
    const std::string& p = r.req.url.path;
    if (p == kPathTOTPSetup) {
      return JSONResponse(200, {{"secret", "SEC"}, {"uri", "otpauth://totp/x"}, {"qr_png_base64", "iVBO"}});
    }
    if (p == kPathTOTPVerify) return JSONResponse(200, {{"ok", true}, {"recovery_codes", {"a-1", "b-2"}}});
    if (p == kPathPassword) return JSONResponse(200, {{"ok", true}});
    // A request to an unexpected path gets a 404, which makes the ok() assertion of that call
    // fail.
    return JSONResponse(404, {{"reason", "not_found"}});
  });
  auto c = Client::NewClient(f.pool, "installation.test");
  ASSERT_TRUE(c.ok()) << c.err().Text();
  auto setup = (*c)->Setup(Context::Background());
  ASSERT_TRUE(setup.ok()) << setup.err().Text();
  EXPECT_EQ(setup->Secret, "SEC");
  EXPECT_EQ(setup->URI, "otpauth://totp/x");
  EXPECT_EQ(setup->QRPNGBase64, "iVBO");
  auto verify = (*c)->Verify(Context::Background(), "123456");
  ASSERT_TRUE(verify.ok()) << verify.err().Text();
  EXPECT_TRUE(verify->OK);
  EXPECT_EQ(verify->RecoveryCodes, (std::vector<std::string>{"a-1", "b-2"}));
  auto pw = (*c)->ChangePassword(Context::Background(), "old pw", "new pw");
  ASSERT_TRUE(pw.ok()) << pw.err().Text();
  EXPECT_TRUE(pw->OK);

  auto reqs = f.peer.Requests();
  // The assertion is fatal because the indexes below rely on three requests, recorded in call
  // order: Setup, Verify, ChangePassword.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].req.method, "POST");
  EXPECT_EQ(reqs[0].body, "");
  // Bodies are compared as exact strings, which fixes the key order and the absence of whitespace
  // as well as the values.
  EXPECT_EQ(reqs[1].body, "{\"code\":\"123456\"}");
  EXPECT_EQ(reqs[2].req.method, "PUT");
  EXPECT_EQ(reqs[2].body, "{\"current_password\":\"old pw\",\"new_password\":\"new pw\"}");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.req.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.req.host, "installation.test");
  }
  const std::string raw = f.peer.Raw();
  // The first blank line ends the header block of the first request, Setup. Cutting the raw bytes
  // there keeps a later request from satisfying the search.
  const size_t setup_end = raw.find("\r\n\r\n");
  EXPECT_NE(raw.substr(0, setup_end).find("Content-Length: 0"), std::string::npos) << raw;
  // Three successful calls in a row reuse one opened substream.
  EXPECT_EQ(f.peer.Opens(), 1);
}

TEST(ClientTest, Failures) {
  struct Case {
    std::string name;
    std::string answer;
    std::string text;
    // Zero means that no HTTPError is expected, as when a 200 answer fails to decode.
    int status;
    std::string reason;
    std::vector<std::string> evicts;
  };
  // This is complete, valid JSON of 20033 bytes: 30 before the filler, 20000 of filler and 3
  // after. A decode error about its end therefore shows that the client stopped reading early.
  const std::string big = "{\"ok\":true,\"recovery_codes\":[\"" + std::string(20000, 'x') + "\"]}";
  const std::vector<Case> cases = {
      {"extra key",
       JSONResponse(200, {{"ok", true}, {"recovery_codes", JSON::array()}, {"extra", 1}}),
       "POST /api/me/totp/verify: decode: json: unknown field \"extra\"",
       0,
       "",
       {}},
      {"reason",
       JSONResponse(403, {{"reason", "invalid_totp_code"}}),
       "POST /api/me/totp/verify: HTTP 403 (reason: invalid_totp_code)",
       403,
       "invalid_totp_code",
       {}},
      {"html",
       RawResponse(500, "<html>oops</html>", {{"Content-Type", "text/html"}}),
       "POST /api/me/totp/verify: HTTP 500",
       500,
       "",
       {}},
      {"over the limit",
       RawResponse(200, big, {{"Content-Type", "application/json"}}),
       "POST /api/me/totp/verify: decode: unexpected end of JSON input",
       0,
       "",
       {"complete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps evictions from one answer out of the next comparison.
    Fixture f([&](const PeerRequest&) { return c.answer; });
    auto cl = Client::NewClient(f.pool, "installation.test");
    ASSERT_TRUE(cl.ok());
    auto r = (*cl)->Verify(Context::Background(), "1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Text(), c.text);
    const auto* he = r.err().As<HTTPError>();
    if (c.status == 0) {
      EXPECT_EQ(he, nullptr);
    } else {
      ASSERT_NE(he, nullptr);
      EXPECT_EQ(he->Status, c.status);
      EXPECT_EQ(he->Reason, c.reason);
      EXPECT_EQ(he->Method, "POST");
      EXPECT_EQ(he->Path, kPathTOTPVerify);
      // The body is kept on the error even when it is HTML and yields no reason.
      EXPECT_FALSE(he->Body.empty());
    }
    // Unknown fields and HTTP error statuses leave the substream in the pool; the answer cut at
    // the limit gets it evicted.
    EXPECT_EQ(f.evicts.Reasons(), c.evicts);
  }
  {
    // A failure after the request was sent is not retried.
    Fixture f([](const PeerRequest&) { return std::string(); });
    auto cl = Client::NewClient(f.pool, "installation.test");
    auto r = (*cl)->Setup(Context::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(f.peer.Requests().size(), 1u);
    EXPECT_EQ(f.evicts.Reasons(), (std::vector<std::string>{"response_error"}));
  }
}

TEST(ClientTest, LeasesOfTheWrongPurpose) {
  Fixture session([](const PeerRequest&) { return JSONResponse(200, {{"ok", true}}); }, true);
  // The purpose is compared when the client is built, before a lease is taken.
  auto refused = Client::NewClient(session.pool, "installation.test");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().Text(), "credentialgrade: lease provider purpose session, want credential_grade");

  // The wrapper passes the check in NewClient, so this reaches the second check, made on the lease
  // entry itself.
  auto cl = Client::NewClient(std::make_shared<mislabelled>(session.pool), "installation.test");
  ASSERT_TRUE(cl.ok());
  auto r = (*cl)->ChangePassword(Context::Background(), "a", "b");
  EXPECT_EQ(r.err().Text(), "credentialgrade: lease entry purpose session, want credential_grade");
  // The refusal comes before anything is written, so the passwords do not reach a peer of the
  // wrong purpose, and the lease is evicted rather than returned.
  EXPECT_TRUE(session.peer.Requests().empty());
  EXPECT_EQ(session.evicts.Reasons(), (std::vector<std::string>{"purpose_mismatch"}));

  // A null provider is accepted at construction; the error appears at the first operation instead.
  auto none = Client::NewClient(nullptr, "installation.test");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Setup(Context::Background()).err().Text(),
            "credentialgrade: credential-grade pool unavailable");
}

}  // namespace
}  // namespace brm::credentialgrade
