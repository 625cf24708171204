#include "pathclassifier/classifier.h"

#include <gtest/gtest.h>

#include <string>

namespace brm::pathclassifier {
namespace {

struct Case {
  std::string raw;  // the request target as the browser sent it
  std::string cls;
  std::string normalized;
};

// Each case goes through the URL parser first, as a browser request does.
Classification classifyTarget(const std::string& target) {
  auto u = net::ParseRequestURI(target);
  EXPECT_TRUE(u.ok()) << target << ": " << u.err().Text();
  if (!u.ok()) return {};
  return Classify(&*u);
}

TEST(ClassifyTest, Table) {
  const std::string overlong = "/" + std::string(70000, 'a');
  const Case cases[] = {
      // Exact public endpoints; a query does not matter, a trailing slash or case does.
      {"/api/health", "public", "/api/health"},
      {"/api/health?x=1", "public", "/api/health"},
      {"/api/health/", "stepup_required", "/api/health"},
      {"/API/health", "stepup_required", "/API/health"},
      {"/api/auth/status", "public", "/api/auth/status"},
      // Dot segments are cleaned before the rules; trailing slashes keep paths out of exact rules.
      {"/a/../auth/logout", "blocked", "/auth/logout"},
      {"/auth/logout/", "stepup_required", "/auth/logout"},
      {"/auth/local/login", "blocked", "/auth/local/login"},
      {"/api/me/broker-enrollment-tokens", "blocked", "/api/me/broker-enrollment-tokens"},
      // Credential-grade endpoints and their semicolon aliases.
      {"/api/me/totp/setup", "credential_grade", "/api/me/totp/setup"},
      {"/api/me/totp/verify", "credential_grade", "/api/me/totp/verify"},
      {"/api/me/totp;x/setup", "blocked", "/api/me/totp;x/setup"},
      {"/api/me/totp/setup;x", "blocked", "/api/me/totp/setup;x"},
      {"/api/me/totp%3Bx/setup", "blocked", "/api/me/totp;x/setup"},
      {"/api/me/totp/setup%3bx", "blocked", "/api/me/totp/setup;x"},
      {"/api/me/totp/setup%253Bx", "blocked", "/api/me/totp/setup;x"},
      {"/api/me/totp/%73etup", "credential_grade", "/api/me/totp/setup"},
      {"/api/me/totp/status", "stepup_exempt", "/api/me/totp/status"},
      {"/api/me/broker-stepup", "stepup_exempt", "/api/me/broker-stepup"},
      {"/api/me/broker-stepup/refresh", "stepup_exempt", "/api/me/broker-stepup/refresh"},
      {"/api/me/broker-session-ticket", "stepup_exempt", "/api/me/broker-session-ticket"},
      // Encoded slashes and backslashes at any level, triple encoding, bad escapes.
      {"/api%2Fhealth", "blocked", ""},
      {"/api%2fhealth", "blocked", ""},
      {"/api%5Chealth", "blocked", ""},
      {"/api%5chealth", "blocked", ""},
      {"/api%252Fhealth", "blocked", ""},
      {"/api%25252Fhealth", "blocked", ""},
      {"/api/%2541", "stepup_required", "/api/A"},
      {"/api/%252541", "blocked", ""},
      {"/api/%25zz", "blocked", ""},
      // Control, DEL and non-ASCII bytes, raw or encoded.
      {"/api/%00", "blocked", ""},
      {"/api/%0a", "blocked", ""},
      {"/api/%7F", "blocked", ""},
      {"/api/%C3%A9", "blocked", ""},
      {"/api/%2509", "blocked", ""},
      {"/api/%ff", "blocked", ""},
      // Encoded dot segments decode and clean; mixed-case escapes are the same escapes.
      {"/%2e%2e/api/health", "public", "/api/health"},
      {"/%2E%2E/api/health", "public", "/api/health"},
      {"/x/%2e%2e/api/%68ealth", "public", "/api/health"},
      {"/%252e%252e/api/health", "public", "/api/health"},
      {"/api/healt%68", "public", "/api/health"},
      {"/api/healt%68/", "stepup_required", "/api/health"},
      // Bootstrap pages and assets.
      {"/", "bootstrap_static", "/"},
      {"/login.html", "bootstrap_static", "/login.html"},
      {"/setup.html", "bootstrap_static", "/setup.html"},
      {"/unlock.html", "bootstrap_static", "/unlock.html"},
      {"/app/x", "bootstrap_static", "/app/x"},
      {"/client/x", "bootstrap_static", "/client/x"},
      {"/app/", "stepup_required", "/app"},
      {"/static/", "stepup_required", "/static"},
      {"/static/x", "bootstrap_static", "/static/x"},
      {"/static/x.css", "bootstrap_static", "/static/x.css"},
      {"/guac/a.js", "bootstrap_static", "/guac/a.js"},
      {"/vendor/a.js", "bootstrap_static", "/vendor/a.js"},
      {"/fonts/a.woff2", "bootstrap_static", "/fonts/a.woff2"},
      {"/favicon.ico", "bootstrap_static", "/favicon.ico"},
      {"/chart-utils.js", "bootstrap_static", "/chart-utils.js"},
      {"//app.js", "bootstrap_static", "/app.js"},
      // Documentation reached through the static tree is blocked, also when encoded.
      {"/static/docs", "blocked", "/static/docs"},
      {"/static/docs/a", "blocked", "/static/docs/a"},
      {"/static/../docs/a", "blocked", "/docs/a"},
      {"/static/x/../../docs", "blocked", "/docs"},
      {"/%73tatic/../docs/a", "blocked", "/docs/a"},
      {"/static/%64ocs", "blocked", "/static/docs"},
      {"/docs", "stepup_required", "/docs"},
      {"/docs/a", "stepup_required", "/docs/a"},
      // Device management of the broker.
      {"/api/me/broker-devices/123", "blocked", "/api/me/broker-devices/123"},
      {"/api/me/broker-devices", "stepup_required", "/api/me/broker-devices"},
      // Semicolons elsewhere are ordinary path bytes.
      {"/api/items;v=1", "stepup_required", "/api/items;v=1"},
      // Everything else needs step-up, however long.
      {"/api/sessions", "stepup_required", "/api/sessions"},
      {overlong, "stepup_required", overlong},
  };
  for (const Case& c : cases) {
    Classification got = classifyTarget(c.raw);
    EXPECT_EQ(got.cls, c.cls) << c.raw;
    EXPECT_EQ(got.normalized, c.normalized) << c.raw;
  }
}

TEST(ClassifyTest, RawBytesTheURLParserWouldRefuse) {
  // Straight to the classifier: bytes a lenient caller might hand over.
  const Case cases[] = {
      {"/api\\health", "blocked", ""},
      {"/api/\x01", "blocked", ""},
      {"/api/\x7f", "blocked", ""},
      {"/api/\xc3\xa9", "blocked", ""},
      {"/api/%zz", "blocked", ""},
      {"/api/%2", "blocked", ""},
      {"/api/ x", "stepup_required", "/api/ x"},
      {"api/health", "public", "/api/health"},
      {"", "bootstrap_static", "/"},
      {"?a=b", "bootstrap_static", "/"},
  };
  for (const Case& c : cases) {
    Classification got = classifyPathWithNormalized(c.raw);
    EXPECT_EQ(got.cls, c.cls) << c.raw;
    EXPECT_EQ(got.normalized, c.normalized) << c.raw;
  }
}

TEST(ClassifyTest, AbsentURLOrOpaqueTargetIsBlocked) {
  EXPECT_EQ(Classify(nullptr), (Classification{"blocked", ""}));
  for (const char* target : {"x:api/me/totp/setup", "mailto:a@b", "h:health"}) {
    auto u = net::ParseRequestURI(target);
    ASSERT_TRUE(u.ok()) << target;
    EXPECT_EQ(Classify(&*u), (Classification{"blocked", ""})) << target;
  }
  // An absolute target with a path is classified by that path.
  auto abs = net::ParseRequestURI("http://evil.example/api/me/totp/setup");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(Classify(&*abs), (Classification{"credential_grade", "/api/me/totp/setup"}));
}

}  // namespace
}  // namespace brm::pathclassifier
