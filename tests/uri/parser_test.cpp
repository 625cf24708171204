#include "uri/parser.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/encoding.h"
#include "base/strings.h"

namespace brm::uri {
namespace {

// A fresh self-signed P-256 certificate, marked as a CA or not.
struct TestCert {
  std::string pem, der, fingerprint;
};

TestCert makeCert(bool ca) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test ca"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());

  TestCert out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  int len = i2d_X509(x, nullptr);
  out.der.resize(static_cast<size_t>(len));
  auto* p = reinterpret_cast<unsigned char*>(out.der.data());
  i2d_X509(x, &p);
  unsigned char md[32];
  unsigned int mdlen = 0;
  EVP_Digest(out.der.data(), out.der.size(), md, &mdlen, EVP_sha256(), nullptr);
  out.fingerprint = HexLower(std::string_view(reinterpret_cast<const char*>(md), mdlen));
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const WallTime kNow = *ParseRFC3339("2026-05-01T12:00:00Z");

class EnrollLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCert(makeCert(true));
    leaf_ = new TestCert(makeCert(false));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete leaf_;
  }

  // A valid link's parameters.
  static std::map<std::string, std::string> good() {
    return {{"broker", "wss://broker.example.com:18443"},
            {"tenant", "acme"},
            {"token", "tok-secret-123"},
            {"user_id", "42"},
            {"expires_at", "2026-05-02T12:00:00Z"},
            {"e2e_server_name", "install.acme.example"},
            {"e2e_ca_sha256", ca_->fingerprint},
            {"e2e_ca_pem_b64url", Base64URLEncode(ca_->pem)}};
  }
  static std::string link(const std::map<std::string, std::string>& params,
                          std::string head = "brindlemark-connect://enroll?") {
    net::Values v;
    for (const auto& [k, val] : params) v.Set(k, val);
    return head + v.Encode();
  }
  static std::string errorOf(const std::map<std::string, std::string>& params) {
    auto r = Parse(link(params), kNow);
    return r.ok() ? "" : r.err().Text();
  }

  static TestCert* ca_;
  static TestCert* leaf_;
};
TestCert* EnrollLink::ca_ = nullptr;
TestCert* EnrollLink::leaf_ = nullptr;

// Starting from an empty link, each step fixes or replaces one parameter;
// every step must report the next check in order, even though later
// parameters are already wrong.
TEST_F(EnrollLink, ChecksRunInOrder) {
  const std::string bigPEM = ca_->pem + std::string(16385 - ca_->pem.size(), '#');
  const std::string devPEM =
      readFile(std::string(BRM_SOURCE_DIR) + "/tests/fixtures/dev-installation-ca.crt");
  ASSERT_FALSE(devPEM.empty());
  struct Step {
    std::string key, value, want;
  } steps[] = {
      {"", "", "enroll: missing broker"},
      {"broker", "ws://[::1",
       "enroll: bad broker URL \"ws://[::1\": parse \"ws://[::1\": missing ']' in host"},
      {"broker", "https://broker.example.com", "enroll: broker scheme \"https\" must be wss or ws"},
      {"broker", "wss:///client", "enroll: broker missing host"},
      {"broker", "WSS://broker.example.com", "enroll: missing tenant"},
      {"tenant", "acme", "enroll: missing token"},
      {"token", "t0k", "enroll: missing user_id"},
      {"user_id", "12abc", "enroll: missing expires_at"},
      {"expires_at", "2030-01-01T00:00:00", "enroll: missing or invalid e2e_server_name"},
      {"e2e_server_name", "installation-dev",
       "enroll: e2e_server_name must not use development fixture name installation-dev"},
      {"e2e_server_name", "install.acme.example", "enroll: missing e2e_ca_sha256"},
      {"e2e_ca_sha256", "00", "enroll: missing e2e_ca_pem_b64url"},
      {"e2e_ca_pem_b64url",
       "QUJD=", "enroll: bad user_id \"12abc\": strconv.ParseInt: parsing \"12abc\": invalid syntax"},
      {"user_id", "0", "enroll: user_id must be positive, got 0"},
      {"user_id", "-5", "enroll: user_id must be positive, got -5"},
      {"user_id", "42", "enroll: bad expires_at \"2030-01-01T00:00:00\": "},
      {"expires_at", "2026-05-01T11:59:59Z", "enroll: URI expired at 2026-05-01T11:59:59Z"},
      {"expires_at", "2026-05-01T12:00:00Z", "enroll: bad e2e_ca_pem_b64url: "},
      {"e2e_ca_pem_b64url", Base64URLEncode(bigPEM), "enroll: e2e_ca_pem_b64url decoded size out of bounds"},
      {"e2e_ca_pem_b64url", Base64URLEncode("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "enroll: bad e2e CA: no CERTIFICATE PEM block"},
      {"e2e_ca_pem_b64url", Base64URLEncode(leaf_->pem), "enroll: bad e2e CA: certificate is not a CA"},
      {"e2e_ca_pem_b64url", Base64URLEncode(ca_->pem), "enroll: e2e_ca_sha256 mismatch"},
      {"e2e_ca_pem_b64url", Base64URLEncode(devPEM), "enroll: e2e_ca_sha256 mismatch"},
      {"e2e_ca_sha256", std::string(kDevelopmentFixtureFingerprint),
       "enroll: e2e CA uses development fixture fingerprint"},
      {"e2e_ca_pem_b64url", Base64URLEncode(ca_->pem), "enroll: e2e_ca_sha256 mismatch"},
      {"e2e_ca_sha256", upper(ca_->fingerprint), ""},
  };
  std::map<std::string, std::string> params;
  for (const auto& s : steps) {
    if (!s.key.empty()) params[s.key] = s.value;
    SCOPED_TRACE(s.key + "=" + s.value.substr(0, 60));
    const std::string got = errorOf(params);
    if (s.want.empty() || s.want.back() != ' ') {
      EXPECT_EQ(got, s.want);
    } else {
      EXPECT_EQ(got.rfind(s.want, 0), 0u) << got;
      EXPECT_GT(got.size(), s.want.size());
    }
  }
}

TEST_F(EnrollLink, ParameterVariants) {
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {"e2e_server_name", " ", "enroll: missing or invalid e2e_server_name"},
      {"e2e_server_name", "a\tb", "enroll: missing or invalid e2e_server_name"},
      {"e2e_server_name", "a\rb", "enroll: missing or invalid e2e_server_name"},
      {"e2e_server_name", "a\nb", "enroll: missing or invalid e2e_server_name"},
      {"e2e_server_name", "installation-dev.acme", ""},
      {"e2e_server_name", "Installation-dev", ""},
      {"broker", "ws://10.0.0.1", ""},
      {"broker", "wss://[::1]:18443/client", ""},
      {"broker", "mailto:x@y", "enroll: broker scheme \"mailto\" must be wss or ws"},
      {"user_id", "9223372036854775808",
       "enroll: bad user_id \"9223372036854775808\": strconv.ParseInt: parsing \"9223372036854775808\": "
       "value out of "
       "range"},
      {"expires_at", "2026-05-01T14:00:00.5+02:00", ""},
      {"expires_at", "2026-05-01T13:59:59+02:00", "enroll: URI expired at 2026-05-01T11:59:59Z"},
      {"e2e_ca_pem_b64url", Base64URLEncode(ca_->pem + std::string(16384 - ca_->pem.size(), '#')), ""},
      {"e2e_ca_sha256", "sha256:" + ca_->fingerprint, "enroll: e2e_ca_sha256 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value.substr(0, 60));
    auto params = good();
    params[c.key] = c.value;
    EXPECT_EQ(errorOf(params), c.want);
  }
}

// Expiry times years away from now, beyond what a nanosecond count in 64
// bits spans (1677 to 2262), are compared and shown as written: a link from
// the distant past has expired, one for the distant future has not.
TEST_F(EnrollLink, ExpiryFarFromNowIsHeldExactly) {
  struct Case {
    std::string expires, want;
  } cases[] = {
      {"1000-01-01T00:00:00Z", "enroll: URI expired at 1000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "enroll: URI expired at 0000-01-01T00:00:00Z"},
      {"1677-09-21T00:12:43Z", "enroll: URI expired at 1677-09-21T00:12:43Z"},
      {"2262-04-11T23:47:17Z", ""},
      {"2300-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59.999999999Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    auto params = good();
    params["expires_at"] = c.expires;
    auto r = Parse(link(params), kNow);
    if (!c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err().Text();
    ASSERT_TRUE(r->Enroll);
    EXPECT_EQ(FormatRFC3339(r->Enroll->ExpiresAt), c.expires);
  }
}

TEST_F(EnrollLink, PayloadCarriesOnlyTheCheckedCertificate) {
  auto params = good();
  params["tenant"] = "acme corp";
  // Text before, a header-free second block after: only the CA survives.
  params["e2e_ca_pem_b64url"] = Base64URLEncode("comment line\n" + ca_->pem + leaf_->pem);
  params["e2e_ca_sha256"] = upper(ca_->fingerprint);
  auto r = Parse(link(params), kNow);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  ASSERT_EQ(r->Type, URIType::Enroll);
  ASSERT_TRUE(r->Enroll);
  const EnrollPayload& p = *r->Enroll;
  EXPECT_EQ(p.BrokerURL, "wss://broker.example.com:18443");
  EXPECT_EQ(p.Tenant, "acme corp");
  EXPECT_EQ(p.Token, "tok-secret-123");
  EXPECT_EQ(p.UserID, 42);
  EXPECT_EQ(FormatRFC3339(p.ExpiresAt), "2026-05-02T12:00:00Z");
  EXPECT_EQ(p.E2EServerName, "install.acme.example");
  EXPECT_EQ(p.E2ECASHA256, ca_->fingerprint);
  EXPECT_EQ(p.E2ECAPEM, ca_->pem);
  EXPECT_EQ(r->Raw, link(params));

  // The token never shows in the printable forms.
  for (const std::string& shown : {p.String(), r->String(), fmt::format("{}", p), fmt::format("{}", *r)}) {
    EXPECT_EQ(shown.find("tok-secret-123"), std::string::npos) << shown;
    EXPECT_NE(shown.find("acme corp"), std::string::npos) << shown;
  }
}

TEST_F(EnrollLink, ActionForms) {
  const std::string q = net::Values([&] {
                          net::Values v;
                          for (const auto& [k, val] : good()) v.Set(k, val);
                          return v;
                        }())
                            .Encode();
  struct Case {
    std::string text;
    URIType type;
  } cases[] = {
      {"brindlemark-connect://enroll?" + q, URIType::Enroll},
      {"brindlemark-connect:enroll?" + q, URIType::Enroll},
      {"brindlemark-connect://x?action=enroll&" + q, URIType::Enroll},
      {"Brindlemark-Connect://enroll?" + q, URIType::Enroll},
      {"brindlemark-connect://enroll?action=&" + q, URIType::Enroll},
      {"brindlemark-connect://enroll?action=add&" + q, URIType::Add},
      {"brindlemark-connect://x?action=Enroll&" + q, URIType::Unknown},
      {"brindlemark-connect://Enroll?" + q, URIType::Unknown},
      {"brindlemark-connect://add", URIType::Add},
      {"brindlemark-connect:add", URIType::Add},
      {"brindlemark-connect://other?token=x", URIType::Unknown},
      {"brindlemark-connect:", URIType::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = Parse(c.text, kNow);
    ASSERT_TRUE(r.ok()) << r.err().Text();
    EXPECT_EQ(r->Type, c.type);
    EXPECT_EQ(r->Enroll.has_value(), c.type == URIType::Enroll);
    EXPECT_EQ(r->Raw, c.text);
  }
  // An enrollment link whose checks fail is an error, not an unknown link.
  EXPECT_EQ(Parse("brindlemark-connect://x?action=enroll&tenant=a", kNow).err().Text(),
            "enroll: missing broker");
  // Repeated keys: the first value counts.
  EXPECT_EQ(Parse("brindlemark-connect://enroll?broker=ftp://a&broker=wss://b", kNow).err().Text(),
            "enroll: broker scheme \"ftp\" must be wss or ws");
}

TEST(Parse, RefusesOtherInput) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "empty URI"},
      {"brindlemark-connect://[::1", "parse: parse \"brindlemark-connect://[::1\": missing ']' in host"},
      {"https://enroll?x=1", "unknown scheme \"https\" (want brindlemark-connect)"},
      {"enroll", "unknown scheme \"\" (want brindlemark-connect)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text).err().Text(), c.want) << c.text;
}

TEST(URIType, Text) {
  EXPECT_STREQ(String(URIType::Unknown), "unknown");
  EXPECT_STREQ(String(URIType::Enroll), "enroll");
  EXPECT_STREQ(String(URIType::Add), "add");
  EXPECT_STREQ(String(static_cast<URIType>(9)), "unknown");
}

// The refused value is the published fixture's; if either changes alone the
// refusal protects nothing.
TEST(DevelopmentFixture, FingerprintMatchesTheCommittedCertificate) {
  const std::string pem = readFile(std::string(BRM_SOURCE_DIR) + "/tests/fixtures/dev-installation-ca.crt");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  unsigned char md[32];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  X509_free(x);
  EXPECT_EQ(HexLower(std::string_view(reinterpret_cast<const char*>(md), n)), kDevelopmentFixtureFingerprint);
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace brm::uri
