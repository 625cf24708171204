// The credential-grade client against the development deployment, through a
// real broker session and "credential_grade" pool.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "brokerauth/client.h"
#include "brokerstepup/bnonce.h"
#include "credentialgrade/client.h"
#include "tests/testing/devstack_api.h"

namespace brm::credentialgrade {
namespace {

using testing::DevstackAPI;

// Width and height of a PNG, or {0, 0} when it does not decode.
std::pair<uint32_t, uint32_t> DecodePNG(const std::string& bytes) {
  png_image img{};
  // libpng's simplified API requires the version to be set, and the rest of the structure zeroed,
  // before reading begins.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return {0, 0};
  // The format has to be chosen before PNG_IMAGE_SIZE, which computes the buffer size from it.
  // Gray takes one byte per pixel, so a 200 by 200 image needs 40000 bytes.
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(img));
  // Reading all pixels, and not just the header, is what makes damaged image data count as a
  // failure. A row stride of 0 means tightly packed rows.
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) return {0, 0};
  return {img.width, img.height};
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so the padding has to be trimmed by hand.
// For "QQ==" it returns 3; two '=' are counted and the result is the single byte "A".
std::optional<std::string> StdBase64Decode(const std::string& text) {
  // Every 4 characters give 3 bytes; the extra 3 leave room when the length is not a multiple of
  // 4.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed input gives a negative count. This test also keeps n - pad from being computed for a
  // bad length.
  if (n < 0 || text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Runs cmd through the shell and collects its standard output until end of file. A command that
// cannot be started and one that prints nothing both give an empty string, so callers compare with
// the text they expect.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Each test calls Start itself, rather than relying on SetUp, because the deployment's flags
// differ per test. Tests register sensitive values with api_.Secret and pass error texts through
// Text; TearDown then turns each reported leak into a test failure.
class CredentialGradeDevstack : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave the function with a plain return.
  void Start(std::vector<std::string> flags = {}) {
    ASSERT_TRUE(std::filesystem::exists(testing::kDevstackBinary))
        << testing::kDevstackBinary << " is missing: build the brm-devstack target";
    ASSERT_EQ(api_.Start(std::move(flags)), "");
    // The two clients use separate pools: this one needs credential-grade leases, while the
    // brokerauth client works over the session pool.
    auto c = Client::NewClient(api_.CredentialPool(), api_.ServerName());
    ASSERT_TRUE(c.ok()) << c.err().Text();
    client_ = *c;
    auth_ = std::make_unique<brokerauth::Client>(api_.SessionPool(), api_.ServerName());
    api_.Secret(api_.Password());
    api_.Secret(api_.ds().Ready()["totp_secret"].get<std::string>());
  }
  void TearDown() override {
    api_.Stop();
    for (const auto& leak : api_.Leaks()) ADD_FAILURE() << leak;
  }
  // Error texts go through here so that what a test compares or prints is also recorded as shown
  // for the leak report.
  std::string Text(const Error& err) {
    api_.Shown(err.Text());
    return err.Text();
  }
  // Sends a control command to the deployment. A missing or negative answer is a non-fatal
  // failure, and a missing one yields a null JSON value instead of dereferencing an empty
  // optional.
  JSON Cmd(JSON cmd) {
    auto ev = api_.ds().Command(std::move(cmd));
    EXPECT_TRUE(ev && (*ev)["event"] == "ok") << (ev ? ev->dump() : "no answer");
    return ev ? *ev : JSON();
  }

  // Declared first so that it is destroyed last, after the clients built on its pools.
  DevstackAPI api_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<brokerauth::Client> auth_;
};

// Follows one account through enrollment: set up, refuse a wrong code, verify, step up, then
// refuse both calls once TOTP is on. The steps depend on each other, since verifying changes what
// the later calls may answer.
TEST_F(CredentialGradeDevstack, SetUpTOTPWithTheQRCodeAndVerifyIt) {
  Start({"--totp-not-set-up"});
  auto setup = client_->Setup(Context::Background());
  ASSERT_TRUE(setup.ok()) << Text(setup.err());
  api_.Secret(setup->Secret);
  // 32 base32 characters at 5 bits each carry 160 bits, or 20 bytes.
  EXPECT_EQ(setup->Secret.size(), 32u);
  EXPECT_EQ(setup->URI, "otpauth://totp/Brindlemark%20devstack:demo?secret=" + setup->Secret +
                            "&issuer=Brindlemark%20devstack&algorithm=SHA1&digits=6&period=30");

  // The PNG decodes, and its QR code holds the provisioning URI.
  auto png = StdBase64Decode(setup->QRPNGBase64);
  ASSERT_TRUE(png);
  auto [w, h] = DecodePNG(*png);
  // This line catches a failed decode: DecodePNG then returns {0, 0}, which would pass the
  // equality test below.
  EXPECT_GT(w, 100u);
  EXPECT_EQ(w, h);
  // The process id in the name keeps test processes running side by side from sharing the file.
  const std::string file =
      std::filesystem::temp_directory_path() / ("brm-qr-" + std::to_string(::getpid()) + ".png");
  {
    // The enclosing block closes and flushes the stream before another program reads the file.
    std::ofstream out(file, std::ios::binary);
    out << *png;
  }
  if (std::filesystem::exists("/usr/bin/zbarimg")) {
    // With --raw, zbarimg prints just the decoded data followed by a newline, hence the one
    // appended to the URI.
    EXPECT_EQ(RunCommand("/usr/bin/zbarimg --quiet --raw " + file + " 2>/dev/null"), setup->URI + "\n");
  } else {
    std::fprintf(stderr, "zbarimg (zbar-tools) is missing: the QR code's content is not checked\n");
  }
  std::filesystem::remove(file);

  // Until verified, step-up stays unavailable; a wrong code is refused.
  auto st = auth_->Status(Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->TOTPEnabled);
  const std::string code = testing::TestTOTP(setup->Secret, std::chrono::system_clock::now());
  api_.Secret(code);
  // Picks a code that is sure to be wrong: "000000" normally, or "111111" when the real code
  // happens to be "000000".
  auto wrong = client_->Verify(Context::Background(), code == "000000" ? "111111" : "000000");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(Text(wrong.err()), "POST /api/me/totp/verify: HTTP 400 (reason: invalid_code)");
  ASSERT_NE(wrong.err().As<HTTPError>(), nullptr);
  // The body is kept exactly as received, including its final newline.
  EXPECT_EQ(wrong.err().As<HTTPError>()->Body, "{\"reason\":\"invalid_code\"}\n");

  auto ok = client_->Verify(Context::Background(), code);
  ASSERT_TRUE(ok.ok()) << Text(ok.err());
  EXPECT_TRUE(ok->OK);
  // Fatal, so the loop runs on a complete list. Each recovery code is 11 characters with a dash at
  // index 5, that is two groups of five.
  ASSERT_EQ(ok->RecoveryCodes.size(), 8u);
  for (const auto& rc : ok->RecoveryCodes) {
    api_.Secret(rc);
    EXPECT_EQ(rc.size(), 11u);
    EXPECT_EQ(rc[5], '-');
  }
  st = auth_->Status(Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->TOTPEnabled);
  auto bnonce = brokerstepup::GenerateBNonce();
  auto su = auth_->StepUp(Context::Background(), code, *bnonce);
  ASSERT_TRUE(su.ok()) << Text(su.err());
  api_.Secret(su->Token);

  // Once TOTP is enabled, neither a repeated verification nor a new setup is accepted, so these
  // calls cannot replace an active secret.
  EXPECT_EQ(Text(client_->Verify(Context::Background(), code).err()),
            "POST /api/me/totp/verify: HTTP 409 (reason: totp_already_enabled)");
  EXPECT_EQ(Text(client_->Setup(Context::Background()).err()),
            "POST /api/me/totp/setup: HTTP 409 (reason: totp_already_enabled)");
}

TEST_F(CredentialGradeDevstack, ChangeATemporaryPassword) {
  const std::string initial = "initial-password-1";
  const std::string fresh = "a-new-password-2";
  Start({"--temporary-password", "--user-password", initial});
  api_.Secret(initial);
  api_.Secret(fresh);
  // While the password is temporary, even TOTP setup is refused.
  EXPECT_EQ(Text(client_->Setup(Context::Background()).err()),
            "POST /api/me/totp/setup: HTTP 403 (reason: force_password_change_required)");
  struct Case {
    std::string current, next, text;
  };
  // The refused attempts must leave the password as it was; the later change, which still gives
  // the initial password as current, depends on that.
  for (const Case& c :
       {Case{"wrong-password-3", fresh, "PUT /api/me/password: HTTP 401 (reason: invalid_current_password)"},
        Case{initial, "short", "PUT /api/me/password: HTTP 400 (reason: password_too_short)"},
        Case{initial, initial, "PUT /api/me/password: HTTP 400 (reason: password_unchanged)"}}) {
    api_.Secret(c.current);
    auto r = client_->ChangePassword(Context::Background(), c.current, c.next);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Text(r.err()), c.text);
  }
  auto r = client_->ChangePassword(Context::Background(), initial, fresh);
  ASSERT_TRUE(r.ok()) << Text(r.err());
  EXPECT_TRUE(r->OK);
  // The account is usable now.
  const std::string code = api_.Code();
  api_.Secret(code);
  auto su = auth_->StepUp(Context::Background(), code, *brokerstepup::GenerateBNonce());
  ASSERT_TRUE(su.ok()) << Text(su.err());
  api_.Secret(su->Token);
  // The old password stops working as soon as the change has succeeded.
  EXPECT_EQ(Text(client_->ChangePassword(Context::Background(), initial, "another-password-4").err()),
            "PUT /api/me/password: HTTP 401 (reason: invalid_current_password)");
}

TEST_F(CredentialGradeDevstack, FailureShapes) {
  Start({"--totp-not-set-up"});
  Cmd({{"cmd", "fail_path"}, {"path", kPathTOTPSetup}, {"status", 500}});
  auto html = client_->Setup(Context::Background());
  EXPECT_EQ(Text(html.err()), "POST /api/me/totp/setup: HTTP 500");
  ASSERT_NE(html.err().As<HTTPError>(), nullptr);
  // The generated 500 answer has no reason field to read, so Reason stays empty and the text ends
  // after the status.
  EXPECT_EQ(html.err().As<HTTPError>()->Reason, "");
  Cmd({{"cmd", "fail_path"}, {"path", kPathTOTPSetup}, {"status", 503}, {"reason", "maintenance"}});
  EXPECT_EQ(Text(client_->Setup(Context::Background()).err()),
            "POST /api/me/totp/setup: HTTP 503 (reason: maintenance)");
  // Status 0 lifts the forced failure; otherwise the answer modes set below would not be reached.
  Cmd({{"cmd", "fail_path"}, {"path", kPathTOTPSetup}, {"status", 0}});

  Cmd({{"cmd", "answer"}, {"path", kPathTOTPSetup}, {"mode", "extra_key"}});
  EXPECT_EQ(Text(client_->Setup(Context::Background()).err()),
            "POST /api/me/totp/setup: decode: json: unknown field \"unexpected\"");
  // A cut answer fails to decode and its substream is not used again.
  Cmd({{"cmd", "answer"}, {"path", kPathTOTPSetup}, {"mode", "oversize"}});
  // Read just before the call, so the difference of one belongs to the cut answer and not to the
  // earlier failures.
  const uint64_t evicted = api_.CredentialPool()->Stats().EvictionsTotal;
  EXPECT_EQ(Text(client_->Setup(Context::Background()).err()),
            "POST /api/me/totp/setup: decode: unexpected end of JSON input");
  EXPECT_EQ(api_.CredentialPool()->Stats().EvictionsTotal, evicted + 1);
  Cmd({{"cmd", "answer"}, {"path", kPathTOTPSetup}, {"mode", "normal"}});
  // A normal call after the eviction shows that the pool supplies a working substream again.
  auto setup = client_->Setup(Context::Background());
  ASSERT_TRUE(setup.ok()) << Text(setup.err());
  api_.Secret(setup->Secret);
}

}  // namespace
}  // namespace brm::credentialgrade
