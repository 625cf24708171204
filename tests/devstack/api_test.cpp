// The development installation's account endpoints read what the client
// sends strictly, so that a client fault shows up as a refusal.
#include <gtest/gtest.h>

#include "devstack/qr.h"
#include "devstack/totp.h"
#include "substreamhttp/exchange.h"
#include "tests/testing/devstack_api.h"

namespace brm::devstack {
namespace {

// Checks the one-time code, password and QR functions directly, then sends raw requests to a
// running brm-devstack and compares its answers with the events it reports. The endpoint tests
// share a fixture that starts the program anew for each test, and Send picks the session or the
// credential pool for one exchange. Each refusal is checked as an HTTP status and reason, and
// under /api/me/ also as an "api" event, taken right after its request so that the two stay in
// step.
TEST(TOTP, RFCVectors) {
  // RFC 6238 appendix B (SHA-1), last six digits; RFC 4648 base32.
  const std::string key = "12345678901234567890";
  struct Case {
    int64_t t;
    const char* code;
  };
  // With 30-second steps, 1111111109 is the last second of step 37037036 and 1111111111 is already
  // in step 37037037, so two seconds apart must give different codes. The codes with leading zeros
  // show that the result is padded text, not a number.
  for (const Case& c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
                        Case{1234567890, "005924"}, Case{2000000000, "279037"}}) {
    EXPECT_EQ(TOTPAt(key, c.t), c.code) << c.t;
  }
  // Six bytes are 48 bits, which take ten characters of five bits; the encoder adds no "=" padding
  // and the decoder must accept that.
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(*Base32Decode("MZXW6YTBOI"), "foobar");
  // The digit 1 is outside the base32 alphabet (A-Z and 2-7), so it must be an error and not be
  // read as the letter I.
  EXPECT_FALSE(Base32Decode("MZXW6YTBO1").ok());
  EXPECT_EQ(testing::TestTOTP(Base32Encode(key), WallTime(std::chrono::seconds(59))), "287082");

  // One step of clock skew either way, not two.
  const WallTime now = WallTime(std::chrono::seconds(1111111109));
  // The moment is 29 seconds into its step, so 30 seconds less or more lands in step 37037035 or
  // 37037037, the direct neighbours, and 60 seconds lands two steps away.
  EXPECT_TRUE(TOTPValid(key, TOTPAt(key, 1111111109 - 30), now));
  EXPECT_TRUE(TOTPValid(key, TOTPAt(key, 1111111109 + 30), now));
  EXPECT_FALSE(TOTPValid(key, TOTPAt(key, 1111111109 - 60), now));
  EXPECT_FALSE(TOTPValid(key, TOTPAt(key, 1111111109 + 60), now));
  EXPECT_FALSE(TOTPValid(key, "", now));
}

TEST(Password, HashAndCheck) {
  const std::string h = HashPassword("correct horse");
  EXPECT_EQ(h.find("correct"), std::string::npos);
  EXPECT_TRUE(CheckPassword(h, "correct horse"));
  EXPECT_FALSE(CheckPassword(h, "correct horsE"));
  // Hashing the same password twice gives different text, so a stored hash can only be tested
  // through CheckPassword, not by hashing again and comparing.
  EXPECT_NE(HashPassword("correct horse"), h);
}

TEST(QRCode, IsAPNG) {
  auto png = QRCodePNG("otpauth://totp/x?secret=ABC");
  ASSERT_TRUE(png.ok()) << png.err().Text();
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
}

class AccountEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testing::kDevstackBinary))
        << testing::kDevstackBinary << " is missing: build the brm-devstack target";
    // Start returns an error text, empty on success. The "verify before setup" case depends on an
    // account that has no TOTP yet.
    ASSERT_EQ(api_.Start({"--totp-not-set-up"}), "");
  }
  // One raw exchange on a lease of the given pool.
  substreamhttp::DoResult Send(bool credential, const std::string& method, const std::string& path,
                               std::optional<std::string> body, substreamhttp::HeaderFields header,
                               const std::string& host = "") {
    auto& pool = credential ? api_.CredentialPool() : api_.SessionPool();
    auto lease = pool->Acquire(Context::Background());
    // ASSERT_ macros return without a value and so cannot be used in a function that returns a
    // result; the explicit return below keeps a failed lease from being used.
    EXPECT_TRUE(lease.ok()) << lease.err().Text();
    if (!lease.ok()) return {};
    // An absent body and an empty one are different requests: has_value() tells them apart, since
    // both pass an empty string. A host override changes only the URL, while the connection still
    // comes from the same pool.
    auto r = substreamhttp::Do(Context::Background(), *lease->Conn(), 1 << 16, substreamhttp::BodyModeReject,
                               method, "https://" + (host.empty() ? api_.ServerName() : host) + path,
                               body ? *body : std::string(), body.has_value(), header);
    // The connection goes back for reuse only after a clean exchange that left it reusable;
    // otherwise a later case could inherit a broken one.
    lease->Release(r.Err.ok() && r.Result.Reusable, "test");
    return r;
  }
  testing::DevstackAPI api_;
};

TEST_F(AccountEndpoints, RefuseWhatTheClientMustNotSend) {
  const substreamhttp::HeaderFields json = {{"Content-Type", "application/json"}};
  // Accepted as a nonce, so the cases that carry it get past the invalid_bnonce check and are
  // refused for their body.
  const std::string bnonce = "AAAAAAAAAAAAAAAAAAAAAA";
  auto with = [&](substreamhttp::HeaderFields extra) {
    substreamhttp::HeaderFields h = json;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  struct Case {
    std::string name;
    bool credential;
    std::string method, path;
    std::optional<std::string> body;
    substreamhttp::HeaderFields header;
    int status;
    std::string reason;
    std::string host = "";
  };
  // Some rows also fix the order of the checks. "{}" is no valid password change, yet on the
  // session stream it gets 403, so the stream is judged before the body; 5000 spaces get 413 and
  // not invalid_request, so size comes before parsing. The spaced and reordered bodies are valid
  // JSON, refused because only the exact compact form counts.
  const std::vector<Case> cases = {
      {"content type",
       false,
       "GET",
       "/api/me/totp/status",
       std::nullopt,
       {{"Content-Type", "text/plain"}},
       415,
       "unsupported_content_type"},
      {"status with a body", false, "GET", "/api/me/totp/status", "x", json, 400, "unexpected_body"},
      {"status on the credential stream", true, "GET", "/api/me/totp/status", std::nullopt, json, 403,
       "session_stream_required"},
      {"step-up without bnonce", false, "POST", "/api/me/broker-stepup", R"({"totp_code":"123456"})", json,
       400, "invalid_bnonce"},
      {"step-up, spaced JSON", false, "POST", "/api/me/broker-stepup", R"({"totp_code": "123456"})",
       with({{"X-BM-Broker-StepUp-BNonce", bnonce}}), 400, "invalid_request"},
      {"step-up, extra key", false, "POST", "/api/me/broker-stepup", R"({"totp_code":"1","x":"y"})",
       with({{"X-BM-Broker-StepUp-BNonce", bnonce}}), 400, "invalid_request"},
      {"step-up, too large", false, "POST", "/api/me/broker-stepup", std::string(5000, ' '),
       with({{"X-BM-Broker-StepUp-BNonce", bnonce}}), 413, "request_too_large"},
      {"ticket, keys out of order", false, "POST", "/api/me/broker-session-ticket",
       R"({"step_up_token":"t","session_id":"s"})", with({{"X-BM-Broker-StepUp-BNonce", bnonce}}), 400,
       "invalid_request"},
      {"refresh with a body", false, "POST", "/api/me/broker-stepup/refresh", "{}",
       with({{"X-BM-Broker-StepUp", "t"}, {"X-BM-Broker-StepUp-BNonce", bnonce}}), 400, "unexpected_body"},
      {"refresh by GET", false, "GET", "/api/me/broker-stepup/refresh", std::nullopt, json, 405,
       "method_not_allowed"},
      {"password on the session stream", false, "PUT", "/api/me/password", "{}", json, 403,
       "credential_grade_stream_required"},
      {"password by POST", true, "POST", "/api/me/password", R"({"current_password":"a","new_password":"b"})",
       json, 405, "method_not_allowed"},
      {"setup for another host", true, "POST", "/api/me/totp/setup", "", json, 400, "wrong_host",
       "other.test"},
      {"verify, number code", true, "POST", "/api/me/totp/verify", R"({"code":123456})", json, 400,
       "invalid_request"},
      {"verify before setup", true, "POST", "/api/me/totp/verify", R"({"code":"123456"})", json, 409,
       "totp_setup_not_started"},
      {"browser path on the credential stream", true, "GET", "/api/me", std::nullopt, json, 403,
       "session_stream_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.credential, c.method, c.path, c.body, c.header, c.host);
    ASSERT_TRUE(r.Err.ok()) << r.Err.Text();
    EXPECT_EQ(r.Result.StatusCode, c.status);
    EXPECT_EQ(r.Result.Body, "{\"reason\":\"" + c.reason + "\"}\n");
    // The trailing slash leaves out the plain "/api/me" case, for which no event is awaited.
    if (c.path.rfind("/api/me/", 0) == 0) {
      auto ev = api_.ds().WaitEvent("api");
      ASSERT_TRUE(ev);
      EXPECT_EQ((*ev)["path"], c.path);
      EXPECT_EQ((*ev)["status"], c.status);
      EXPECT_EQ((*ev)["reason"], c.reason);
    }
  }
  // The table compares only status and body, so the refused POST is sent again to read the header
  // naming the permitted method.
  auto allow = Send(true, "POST", "/api/me/password", R"({"current_password":"a","new_password":"b"})", json);
  EXPECT_EQ(allow.Result.Header.Get("Allow"), "PUT");
}

TEST_F(AccountEndpoints, GeneratedDownloadFollowsItsPatternAcrossItsPeriod) {
  // Byte i is 7i + i/4096 (mod 256); the length runs past the MiB after which
  // the pattern repeats, so that the copy out of one period is checked at
  // its wrap.
  const size_t size = (size_t{2} << 20) + 4099;
  auto& pool = api_.SessionPool();
  auto lease = pool->Acquire(Context::Background());
  ASSERT_TRUE(lease.ok()) << lease.err().Text();
  auto r = substreamhttp::Do(
      Context::Background(), *lease->Conn(), size + 1, substreamhttp::BodyModeReject, "GET",
      "https://" + api_.ServerName() + "/static/blob.bin?size=" + std::to_string(size), "", false, {});
  lease->Release(false, "test");
  ASSERT_TRUE(r.Err.ok()) << r.Err.Text();
  ASSERT_EQ(r.Result.StatusCode, 200);
  ASSERT_EQ(r.Result.Body.size(), size);
  size_t wrong = 0;
  for (size_t i = 0; i < size; ++i)
    if (static_cast<uint8_t>(r.Result.Body[i]) != static_cast<uint8_t>(i * 7 + i / 4096)) ++wrong;
  EXPECT_EQ(wrong, 0u);
}

TEST_F(AccountEndpoints, CommandsCheckTheirArguments) {
  struct Case {
    JSON cmd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"cmd", "rate_limit"}, {"retry_after", -1}},
       "retry_after must be a whole number of seconds, 0 for none"},
      {{{"cmd", "refresh"}, {"mode", "sometimes"}}, "mode must be normal or refuse"},
      {{{"cmd", "fail_path"}, {"path", "api"}, {"status", 500}}, "path must start with /"},
      {{{"cmd", "fail_path"}, {"path", "/api"}, {"status", 200}}, "status must be 400 to 599, or 0 to stop"},
      {{{"cmd", "answer"}, {"path", "/api/health"}, {"mode", "oversize"}},
       "path must be an /api/me/ endpoint"},
  };
  for (const auto& c : cases) {
    // Command adds an id and waits for the event that carries it, so each error is matched to its
    // own command.
    auto ev = api_.ds().Command(c.cmd);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["event"], "error");
    EXPECT_EQ((*ev)["error"], c.error);
  }
  // A valid command still works after the refused ones. This test has requested no token, so there
  // is none to expire.
  auto ok = api_.ds().Command({{"cmd", "expire_tokens"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["event"], "ok");
  EXPECT_EQ((*ok)["tokens"], 0);
}

}  // namespace
}  // namespace brm::devstack
