/*
 * Runs the enrollment client against a local HTTPS broker and checks what goes out, what comes
 * back and how each failure is worded. A test builds a TestBroker with a handler, points a client
 * at it through Redirect, calls Enroll and then inspects both the result and the requests the
 * broker recorded. The broker handles its connections on its own thread, so handlers run there
 * while the test waits in Enroll. The last tests need no broker: they check URL errors, the
 * certificate request and the response decoder directly.
 */
#include "enrollment/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/strings.h"
#include "tests/enrollment/testbroker.h"

namespace brm::enrollment {
namespace {

const char* const kDeviceID = "6f1c2a4e-8b7d-4e3f-9a21-0c5d7e9b1f42";
const char* const kURL = "https://127.0.0.1:18444/api/enrollment/device";

// A client whose connections go to the test broker, whatever the URL's port.
struct Redirect {
  // The lambda made by Options captures this, so a Redirect must outlive the client built from it.
  // The tests get that by declaring the Redirect first, as locals are destroyed in reverse order.
  explicit Redirect(std::string t) : target(std::move(t)) {}
  std::string target;
  std::mutex mu;
  std::vector<std::string> dialed;
  ClientOptions Options(Duration timeout = kRequestTimeout) {
    ClientOptions o;
    o.Timeout = timeout;
    o.Dial = [this](const Context& ctx, std::string_view address) {
      {
        // Held only while the address is noted, not during the dial, which may take long.
        std::lock_guard<std::mutex> lock(mu);
        dialed.emplace_back(address);
      }
      // The requested address is recorded but not used: the connection goes to target, the port
      // the broker got from the system.
      return net::DialTCP(ctx, target);
    };
    return o;
  }
};

TEST(EnrollmentClient, PostsTokenNameAndCSRAndDecodesTheAnswer) {
  auto device_ca = testcerts::MakeCA("device CA");
  testbroker::TestBroker broker([&](const testbroker::Seen& s) {
    // The text after the JSON object must not disturb decoding, since the client reads one value
    // and stops there.
    return testbroker::Answer{201, testbroker::SuccessBody(device_ca, s, kDeviceID).dump() + "\ntrailing"};
  });
  Redirect redirect{broker.Address()};
  auto client = NewClient(broker.RootPEM(), redirect.Options());
  ASSERT_TRUE(client.ok()) << client.err().Text();

  auto got = (*client)->Enroll(Context::Background(), kURL, "tok-123", "PC01-20260612-064919");
  ASSERT_TRUE(got.ok()) << got.err().Text();

  auto seen = broker.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/api/enrollment/device");
  EXPECT_EQ(s.host, "127.0.0.1:18444");
  EXPECT_EQ(s.content_type, "application/json");
  // The comparison includes order. Sorted keys would put device_csr_pem first, so this also shows
  // that the client writes them in this sequence.
  EXPECT_EQ(s.keys, (std::vector<std::string>{"enrollment_token", "device_csr_pem", "device_name"}));
  EXPECT_EQ(s.token, "tok-123");
  EXPECT_EQ(s.device_name, "PC01-20260612-064919");
  EXPECT_EQ(s.csr_problem, "");
  EXPECT_EQ(redirect.dialed, std::vector<std::string>{"127.0.0.1:18444"});

  // The returned key is the one the request was made for.
  ASSERT_TRUE(got->Key && s.csr_key);
  // EVP_PKEY_eq returns 1 for equal keys, but 0 or a negative number otherwise, so the result is
  // compared with 1 and not taken as a boolean.
  EXPECT_EQ(EVP_PKEY_eq(got->Key.get(), s.csr_key.get()), 1);
  const EnrollResult& r = got->Result;
  EXPECT_EQ(r.DeviceID, kDeviceID);
  EXPECT_EQ(r.TenantID, "tenant-acme");
  EXPECT_EQ(r.UserID, 42);
  EXPECT_EQ(r.DeviceName, "PC01-20260612-064919");
  // This is the serial_dec text of the JSON answer. The issued certificate happens to carry the
  // same number, but it is not the source here.
  EXPECT_EQ(r.SerialDec, "4242");
  EXPECT_FALSE(r.DeviceCertPEM.empty());
  ASSERT_TRUE(r.ExpiresAt.has_value());
  EXPECT_EQ(FormatRFC3339(*r.ExpiresAt), "2027-01-02T03:04:05Z");
}

// Only status 201 counts as enrolled. Any other status becomes a "broker status=" error with the
// body as its text, while a 201 that cannot be used becomes a ResponseIncompleteError, because the
// broker has then already enrolled the device.
TEST(EnrollmentClient, EveryOtherAnswerHasItsOwnOutcome) {
  auto device_ca = testcerts::MakeCA("device CA");
  // Starts from a complete answer and removes one key, so that the missing key is the sole reason
  // for the failure.
  auto body_without = [&](const testbroker::Seen& s, const char* key) {
    JSON j = testbroker::SuccessBody(device_ca, s, kDeviceID);
    j.erase(key);
    return j.dump();
  };
  // Must stay longer than kMaxResponseBytes, or the case that expects a cut body would no longer
  // cut anything.
  std::string big(70000, 'x');
  struct Case {
    const char* name;
    std::function<testbroker::Answer(const testbroker::Seen&)> answer;
    std::string want;  // the whole error text
    // True when the error must be a ResponseIncompleteError, which is the case for the 201 rows.
    bool incomplete;
  };
  std::vector<Case> cases = {
      {"200 is a refusal",
       [](auto&) {
         return testbroker::Answer{200, R"({"device_id":"x"})"};
       },
       R"(broker status=200: {"device_id":"x"})", false},
      {"refusal with body",
       [](auto&) {
         return testbroker::Answer{403, "enrollment token already used"};
       },
       "broker status=403: enrollment token already used", false},
      {"refusal body cut at the limit",
       [&](auto&) {
         return testbroker::Answer{500, big};
       },
       "broker status=500: " + big.substr(0, kMaxResponseBytes), false},
      {"201 without expires_at",
       [&](const testbroker::Seen& s) {
         return testbroker::Answer{201, body_without(s, "expires_at")};
       },
       "decode response: missing device credentials or metadata", true},
      {"201 without tenant_id",
       [&](const testbroker::Seen& s) {
         return testbroker::Answer{201, body_without(s, "tenant_id")};
       },
       "decode response: missing device credentials or metadata", true},
      {"201 with null expires_at",
       [&](const testbroker::Seen& s) {
         JSON j = testbroker::SuccessBody(device_ca, s, kDeviceID);
         // A key that is present but null must end in the same error as a key that is absent.
         j["expires_at"] = nullptr;
         return testbroker::Answer{201, j.dump()};
       },
       "decode response: missing device credentials or metadata", true},
      {"201 with text user_id",
       [&](const testbroker::Seen& s) {
         JSON j = testbroker::SuccessBody(device_ca, s, kDeviceID);
         // Digits in a string are not converted to a number; the type itself must match.
         j["user_id"] = "42";
         return testbroker::Answer{201, j.dump()};
       },
       "decode response: json: cannot unmarshal string into field \"user_id\" of type int64", true},
      {"201 that is not JSON",
       [](auto&) {
         return testbroker::Answer{201, "created"};
       },
       "decode response: json: syntax error at byte offset 1: invalid literal", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh broker for each case, since its handler is fixed at construction.
    testbroker::TestBroker broker(c.answer);
    Redirect redirect{broker.Address()};
    auto client = NewClient(broker.RootPEM(), redirect.Options());
    ASSERT_TRUE(client.ok());
    auto got = (*client)->Enroll(Context::Background(), kURL, "tok-123", "pc");
    ASSERT_FALSE(got.ok());
    const auto* incomplete = got.err().As<ResponseIncompleteError>();
    EXPECT_EQ(incomplete != nullptr, c.incomplete);
    if (incomplete != nullptr) {
      EXPECT_TRUE(incomplete->EnrollmentSucceeded());
      // The wrapper adds nothing to the chain: unwrapping it once leads to the stored cause.
      EXPECT_EQ(got.err().Unwrap().Text(), incomplete->Cause.Text());
    }
    // The rest of a syntax error is the JSON parser's own wording, so only its start is compared
    // for that case.
    if (HasPrefix(c.want, "decode response: json: syntax")) {
      EXPECT_TRUE(HasPrefix(got.err().Text(), "decode response: json: syntax error")) << got.err().Text();
    } else {
      EXPECT_EQ(got.err().Text(), c.want);
    }
  }
}

// Failures before any answer arrives carry the "POST: " prefix, are not a ResponseIncompleteError,
// and must not show the enrollment token in their text.
TEST(EnrollmentClient, TransportFailuresAreReportedAsPOST) {
  auto other_root = testcerts::MakeCA("some other root");
  struct Case {
    const char* name;
    std::string pem;  // the client's trust
    bool silent;
  };
  std::vector<Case> cases = {
      {"wrong root", other_root.cert_pem, false},
      {"no root at all", "", false},
      {"silent broker", "", true},  // pem replaced by the broker's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testbroker::TestBroker broker([&](auto&) { return testbroker::Answer{201, "{}", c.silent}; });
    Redirect redirect{broker.Address()};
    // The silent case has to get past the handshake, so it trusts the broker's own root, which
    // exists only once the broker has been built.
    auto client =
        NewClient(c.silent ? broker.RootPEM() : c.pem, redirect.Options(std::chrono::milliseconds(200)));
    ASSERT_TRUE(client.ok());
    auto start = Now();
    auto got = (*client)->Enroll(Context::Background(), kURL, "tok-secret-9", "pc");
    auto took = Now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().As<ResponseIncompleteError>(), nullptr);
    EXPECT_TRUE(HasPrefix(got.err().Text(), "POST: ")) << got.err().Text();
    EXPECT_EQ(got.err().Text().find("tok-secret-9"), std::string::npos);
    if (c.silent) {
      EXPECT_EQ(got.err().Text(), "POST: context deadline exceeded");
      EXPECT_TRUE(got.err().Is(context::DeadlineExceeded));
      // The lower bound shows that the 200 ms timeout ended the call and not some earlier failure.
      EXPECT_GE(took, std::chrono::milliseconds(200));
      // The broker records a request before it falls silent, so this one was received in full.
      EXPECT_EQ(broker.Requests().size(), 1u);
    } else {
      EXPECT_TRUE(broker.Requests().empty());  // nothing reached the broker
    }
    // Stays below the 5 second deadline the broker sets on its connection, so the broker cannot be
    // the side that ended the exchange.
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

TEST(EnrollmentClient, CancelledContextEndsTheExchange) {
  testbroker::TestBroker broker([](auto&) { return testbroker::Answer{201, "", true}; });
  Redirect redirect{broker.Address()};
  auto client = NewClient(broker.RootPEM(), redirect.Options());
  ASSERT_TRUE(client.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread gets its own copy of the cancel function and fires while Enroll is waiting for the
  // silent broker.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c();
  });
  auto got = (*client)->Enroll(ctx, kURL, "tok", "pc");
  // Joined before the first ASSERT, which may return from the test; destroying a thread that is
  // still joinable would end the process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().Text(), "POST: context canceled");
}

TEST(EnrollmentClient, NewClientRejectsPEMWithoutCertificates) {
  EXPECT_EQ(NewClient("not a certificate").err().Text(), "parse broker root CA PEM");
  // An empty PEM is accepted, while text without a certificate is an error.
  EXPECT_TRUE(NewClient("").ok());
}

TEST(EnrollmentClient, RequestURLProblems) {
  auto client = NewClient("");
  ASSERT_TRUE(client.ok());
  // Nothing needs to listen here: the scheme is refused by name. A URL that cannot be parsed, like
  // the unclosed bracket below, fails earlier and so has a different prefix.
  EXPECT_EQ((*client)->Enroll(Context::Background(), "http://127.0.0.1:1/x", "t", "n").err().Text(),
            "POST: unsupported protocol scheme \"http\"");
  EXPECT_TRUE(HasPrefix((*client)->Enroll(Context::Background(), "https://[::1/x", "t", "n").err().Text(),
                        "build request: "));
}

TEST(EnrollmentClient, CSRHasOnlyTheEnrollmentSubject) {
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  auto csr = CreateCSR(*key);
  ASSERT_TRUE(csr.ok());
  net::PKeyPtr pub;
  EXPECT_EQ(testbroker::CheckCSR(*csr, &pub), "");
  // CheckCSR hands back the public key found in the request, which must belong to the private key
  // that signed it.
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), key->get()), 1);
  // Two keys are never the same.
  auto other = GenerateKey();
  EXPECT_NE(EVP_PKEY_eq(other->get(), key->get()), 1);
}

TEST(EnrollmentClient, DecodeReadsOneValueAndIgnoresUnknownKeys) {
  auto ok = DecodeEnrollResult(
      R"({"device_id":"d","device_cert_pem":"c","tenant_id":"t","expires_at":"2027-01-02T04:04:05+01:00",)"
      R"("new_field":[1,2]} {"second":"value"})");
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  // 04:04:05 at +01:00 is 03:04:05 in UTC.
  EXPECT_EQ(FormatRFC3339(*ok->ExpiresAt), "2027-01-02T03:04:05Z");
  // user_id is not among the required keys; when absent it reads as 0.
  EXPECT_EQ(ok->UserID, 0);

  auto bad_time = DecodeEnrollResult(
      R"({"device_id":"d","device_cert_pem":"c","tenant_id":"t","expires_at":"tomorrow"})");
  ASSERT_FALSE(bad_time.ok());
  // An expiry that cannot be parsed is treated like a missing one, as the broker has already
  // enrolled the device by then.
  EXPECT_NE(bad_time.err().As<ResponseIncompleteError>(), nullptr);
  EXPECT_TRUE(HasPrefix(bad_time.err().Text(), "decode response: ")) << bad_time.err().Text();
}

// A certificate "without a well-defined expiration" runs to 9999-12-31; the
// broker reports it as it stands, and so does every expiry beyond the
// years a nanosecond count in 64 bits spans.
TEST(EnrollmentClient, ExpiryFarFromNowIsKeptExactly) {
  // Signed 64-bit nanoseconds since 1970 end at about 2262-04-11T23:47:16.85Z, so the last value
  // lies just 0.65 seconds beyond and also checks that the fraction survives. The year 1000 is
  // beyond the lower end, which falls in 1677.
  for (const char* when :
       {"9999-12-31T23:59:59Z", "2300-01-01T00:00:00Z", "1000-01-01T00:00:00Z", "2262-04-11T23:47:17.5Z"}) {
    SCOPED_TRACE(when);
    // Doubled braces are literal ones for fmt; the single pair takes the timestamp.
    auto r = DecodeEnrollResult(
        fmt::format(R"({{"device_id":"d","device_cert_pem":"c","tenant_id":"t","expires_at":"{}"}})", when));
    ASSERT_TRUE(r.ok()) << r.err().Text();
    ASSERT_TRUE(r->ExpiresAt.has_value());
    EXPECT_EQ(FormatRFC3339(*r->ExpiresAt), when);
  }
  auto later = DecodeEnrollResult(
      R"({"device_id":"d","device_cert_pem":"c","tenant_id":"t","expires_at":"2300-01-01T00:00:00Z"})");
  auto sooner = DecodeEnrollResult(
      R"({"device_id":"d","device_cert_pem":"c","tenant_id":"t","expires_at":"2200-01-01T00:00:00Z"})");
  ASSERT_TRUE(later.ok() && sooner.ok());
  // 2200 fits the nanosecond range and 2300 does not. A wrapped 2300 would turn negative and sort
  // first.
  EXPECT_GT(*later->ExpiresAt, *sooner->ExpiresAt);
}

}  // namespace
}  // namespace brm::enrollment
