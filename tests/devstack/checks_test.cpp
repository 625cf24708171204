// What the development broker refuses in what a client sends: certificate
// requests, enrollment requests and class prefaces.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/json.h"
#include "devstack/enroll.h"
#include "devstack/lines.h"
#include "devstack/pki.h"
#include "enrollment/client.h"

namespace brm::devstack {
namespace {

// Calls the development broker's parsers and its enrollment endpoint in-process and compares their
// refusals, mostly down to the exact text. MakeCSR turns a CSRSpec into a signed PEM request; the
// defaults describe an acceptable one, so a case sets just the field that should cause the
// refusal. The enrollment fixture joins a State, a CA and the endpoint: tokens are read from
// State, certificates come from the CA, and issued devices are recorded back in State, with events
// collected on the side. A refused request must leave the token unspent, and a successful one
// spends it.
struct CSRSpec {
  std::string curve = "P-256";
  bool rsa = false;
  std::string cn = "device-enroll";
  bool extra_name = false;
  bool extension = false;
  const EVP_MD* md = EVP_sha256();
  bool corrupt = false;
};

// Builds the request in the order the signature needs: name, extensions and key first, then
// signing, which covers them all, and the optional damage last, because signing would overwrite
// it. The curve is ignored when rsa is set.
std::string MakeCSR(const CSRSpec& s) {
  EVP_PKEY* key = s.rsa ? EVP_RSA_gen(1024) : EVP_EC_gen(s.curve.c_str());
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()),
                             -1, -1, 0);
  if (s.extra_name) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("x"), -1, -1,
                               0);
  }
  if (s.extension) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:evil"));
    // The extensions are encoded into an attribute of the request, so the stack stays owned here
    // and must be freed. That attribute is what the parser's "extensions or attributes" check
    // finds.
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, s.md);
  if (s.corrupt) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_REQ_get0_signature(req, &sig, nullptr);
    // An ECDSA signature is a DER sequence of two integers, and byte 10 lies inside the first one,
    // past the tag and length bytes. Flipping a bit there keeps the encoding readable, so the
    // failure comes from verification and not from parsing. The pointer refers to the request's
    // own signature, so the change shows up in the PEM.
    const_cast<ASN1_BIT_STRING*>(sig)->data[10] ^= 0x01;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text must be copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return pem;
}

TEST(DeviceCSR, AcceptsOnlyTheEnrollmentRequestShape) {
  auto key = enrollment::GenerateKey();
  ASSERT_TRUE(key.ok());
  // The real client's request must pass, which ties the broker's strict shape to what
  // enrollment::CreateCSR produces.
  auto client_csr = enrollment::CreateCSR(*key);
  ASSERT_TRUE(client_csr.ok());
  EXPECT_TRUE(ParseDeviceCSR(*client_csr).ok()) << ParseDeviceCSR(*client_csr).err().Text();

  struct Case {
    const char* name;
    CSRSpec spec;
    const char* error;
  };
  // Each row breaks one rule so that one particular check answers. The P-384 key is still signed
  // with SHA-256, which leaves the curve as the only fault, and the SHA-384 row keeps the P-256
  // key for the same reason.
  std::vector<Case> cases = {
      {"P-384 key", {.curve = "P-384", .md = EVP_sha256()}, "key is not on the P-256 curve"},
      {"RSA key", {.rsa = true}, "key is not ECDSA"},
      {"other common name", {.cn = "laptop"}, "common name \"laptop\" is not \"device-enroll\""},
      {"extra subject entry", {.extra_name = true}, "subject must hold only the common name"},
      {"extension", {.extension = true}, "request carries extensions or attributes"},
      {"SHA-384 signature", {.md = EVP_sha384()}, "signature algorithm is not ECDSA with SHA-256"},
      {"broken signature", {.corrupt = true}, "signature does not verify"},
  };
  for (const auto& c : cases) {
    auto r = ParseDeviceCSR(MakeCSR(c.spec));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err().Text(), c.error) << c.name;
  }
  // A well-delimited PEM block of another type must be refused too, so finding some PEM text is
  // not enough.
  auto cert_block = ParseDeviceCSR("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(cert_block.ok());
  EXPECT_FALSE(ParseDeviceCSR("").ok());
}

TEST(ClassPreface, OnlyTheCompactFormOfAKnownClass) {
  for (const char* cls : {"session", "credential_grade", "native_ssh_v1"}) {
    auto r = ParseClassPreface(std::string("{\"class\":\"") + cls + "\"}");
    ASSERT_TRUE(r.ok()) << cls;
    EXPECT_EQ(*r, cls);
  }
  // The comparison is strict to the byte: a space after the colon, a trailing space or a trailing
  // carriage return is enough to refuse an otherwise correct preface, as is a second value after
  // the object.
  for (const char* bad : {"{\"class\": \"session\"}", "{\"class\":\"session\"} ", "{\"class\":\"sessions\"}",
                          "{\"class\":\"session\",\"x\":1}", "{\"class\":null}", "{\"class\":\"session\"}{}",
                          "[\"session\"]", "", "{\"class\":\"session\"}\r"}) {
    EXPECT_FALSE(ParseClassPreface(bad).ok()) << bad;
  }
}

class EnrollmentEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback captures the fixture, so what State reports during a request ends up in events_
    // for the test to count.
    state_ = std::make_shared<State>([this](const JSON& e) { events_.push_back(e); });
    auto ca = CA::NewRoot("test broker CA", std::chrono::hours(24));
    ASSERT_TRUE(ca.ok());
    ca_ = *ca;
    endpoint_ = std::make_shared<EnrollmentEndpoint>(state_, ca_, std::chrono::hours(1));
    // One token is valid for another hour and one ran out a second ago, so the expiry check can be
    // tested without waiting.
    AddToken("good", WallClock::now() + std::chrono::hours(1));
    AddToken("old", WallClock::now() - std::chrono::seconds(1));
    auto key = enrollment::GenerateKey();
    csr_ = *enrollment::CreateCSR(*key);
  }
  // Writes straight into State's map, keyed by the token text; the final false marks the token as
  // not used yet. Tenant "tenant-a" and user 7 are what a successful answer must return.
  void AddToken(const std::string& token, WallTime exp) {
    state_->tokens[token] = EnrollmentToken{"tenant-a", 7, exp, false};
  }
  // Hands the request to Handle directly, with no socket involved. The defaults are the accepted
  // content type, method and path, so a case overrides only what it wants refused.
  net::http::Response Post(const std::string& body, const std::string& ctype = "application/json",
                           const std::string& method = "POST", const std::string& path = kEnrollmentPath) {
    net::http::Request req;
    req.method = method;
    req.url.path = path;
    req.header.Set("Content-Type", ctype);
    req.SetBody(body);
    return endpoint_->Handle(req);
  }
  // Serializing through JSON escapes the line breaks of the PEM text, which would be invalid
  // inside a hand-written JSON string.
  std::string Body(const std::string& token, const std::string& csr, const std::string& name = "pc") {
    JSON j = JSON::object();
    j["enrollment_token"] = token;
    j["device_csr_pem"] = csr;
    j["device_name"] = name;
    return j.dump();
  }
  static std::string Text(const net::http::Response& r) { return *net::http::ReadBody(r.body); }

  std::shared_ptr<State> state_;
  std::shared_ptr<CA> ca_;
  std::shared_ptr<EnrollmentEndpoint> endpoint_;
  std::string csr_;
  std::vector<JSON> events_;
};

TEST_F(EnrollmentEndpointTest, RefusalsCarryStatusAndReasonAndSpendNoToken) {
  struct Case {
    const char* name;
    net::http::Response resp;
    int status;
    const char* body;
  };
  // The requests are all sent while this list is built, in row order, before any answer is
  // checked. The last row has a good token and name and fails only at the CSR, so a token may be
  // marked used only once the CSR has been accepted.
  std::vector<Case> cases = {
      {"wrong path", Post(Body("good", csr_), "application/json", "POST", "/api/other"), 404, "not found"},
      {"GET", Post("", "application/json", "GET"), 405, "method not allowed"},
      {"text body", Post(Body("good", csr_), "text/plain"), 415, "content type must be application/json"},
      {"not JSON", Post("{"), 400, "invalid enrollment request: unexpected end of JSON input"},
      {"unknown key", Post(R"({"enrollment_token":"good","device_csr_pem":"x","device_name":"pc","x":1})"),
       400, "invalid enrollment request: json: unknown field \"x\""},
      {"duplicate key", Post(R"({"enrollment_token":"good","enrollment_token":"good"})"), 400,
       "invalid enrollment request: json: duplicate key \"enrollment_token\""},
      {"null", Post(R"({"enrollment_token":"good","device_csr_pem":null,"device_name":"pc"})"), 400,
       "invalid enrollment request: json: null value for field \"device_csr_pem\""},
      {"missing name", Post(R"({"enrollment_token":"good","device_csr_pem":"x"})"), 400,
       "invalid enrollment request: json: missing required field \"device_name\""},
      {"unknown token", Post(Body("nope", csr_)), 401, "invalid enrollment token"},
      {"expired token", Post(Body("old", csr_)), 410, "enrollment token expired"},
      {"empty name", Post(Body("good", csr_, "")), 400, "device_name required"},
      {"bad CSR", Post(Body("good", "junk")), 400, "invalid device_csr_pem: no PEM block"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.resp.status_code, c.status) << c.name;
    auto body = ParseJSON(Text(c.resp));
    ASSERT_TRUE(body.ok()) << c.name;
    // Comparing the whole object also proves that the answer holds nothing besides "error".
    EXPECT_EQ(*body, JSON({{"error", c.body}})) << c.name;
  }
  EXPECT_FALSE(state_->tokens["good"].Used);
  EXPECT_TRUE(state_->devices.empty());
  // Each refusal reports exactly one event, including those for a wrong path or method, so 12
  // cases leave 12 events.
  EXPECT_EQ(events_.size(), cases.size());
}

TEST_F(EnrollmentEndpointTest, IssuesACertificateOnceAndRecordsTheDevice) {
  auto ok = Post(Body("good", csr_, "pc-1"));
  ASSERT_EQ(ok.status_code, 201) << Text(ok);
  auto result = ParseJSON(Text(ok));
  ASSERT_TRUE(result.ok());
  std::vector<std::string> keys;
  for (auto it = result->begin(); it != result->end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the check. It is not alphabetical, as "device_id" comes
  // before "device_cert_pem", so it holds only while JSON keeps insertion order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"device_id", "device_cert_pem", "intermediate_chain_pem", "tenant_id",
                                      "user_id", "device_name", "serial_dec", "expires_at"}));
  // Tenant and user come from the token, since the request body names neither.
  EXPECT_EQ((*result)["tenant_id"], "tenant-a");
  EXPECT_EQ((*result)["user_id"], 7);
  auto certs = net::ParseCertificatesPEM((*result)["device_cert_pem"].get<std::string>());
  ASSERT_EQ(certs.size(), 1u);
  // The issuer is the first argument; the call matches the certificate's issuer details against
  // the CA certificate.
  EXPECT_EQ(X509_check_issued(ca_->Cert().get(), certs[0].get()), X509_V_OK);
  const std::string id = (*result)["device_id"];
  // Checked before the lookup below, because operator[] on the map would quietly create a missing
  // device.
  ASSERT_TRUE(state_->devices.count(id));
  EXPECT_EQ(state_->devices[id].DeviceName, "pc-1");

  // Valid apart from the spent token, so 409 can have no other cause; the new name "pc-2" must not
  // add a second device or replace the first.
  auto again = Post(Body("good", csr_, "pc-2"));
  EXPECT_EQ(again.status_code, 409);
  EXPECT_EQ(Text(again), "{\"error\":\"enrollment token already used\"}\n");
  EXPECT_EQ(state_->devices.size(), 1u);
}

}  // namespace
}  // namespace brm::devstack
