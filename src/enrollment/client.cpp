/*
 * Turns an enrollment URL, token and device name into a fresh key and the broker's decoded answer.
 * Enroll creates the key and its signing request, packs the request with the token into a JSON
 * POST and passes that to Post, which opens one TLS connection, runs a single HTTP exchange and
 * closes it. The status then decides the kind of error: after a 201 a failure becomes a
 * ResponseIncompleteError, otherwise it stays a plain error.
 */
#include "enrollment/client.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "http/http.h"
#include "net/addr.h"
#include "net/context_guard.h"
#include "net/socket.h"
#include "url/url.h"

namespace brm::enrollment {

namespace {

// The reason of the oldest queued OpenSSL error (the queue is cleared), or
// `fallback` when OpenSSL queued none.
Error OpenSSLFailure(std::string_view fallback) {
  // Clearing the rest of the queue keeps old entries from being blamed on a later, unrelated
  // OpenSSL call on this thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(fallback));
  const char* reason = ERR_reason_error_string(code);
  return Error::New(reason != nullptr ? std::string(reason) : fmt::format("openssl error {:#x}", code));
}

Error Incomplete(const Error& cause) { return ResponseIncompleteError{cause}.ToError(); }

}  // namespace

std::string ResponseIncompleteError::Text() const { return "decode response: " + Cause.Text(); }

Error ResponseIncompleteError::ToError() const { return Error::Typed(*this, Text(), Cause); }

Result<net::PKeyPtr> GenerateKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return OpenSSLFailure("EC key generation failed");
  return net::AdoptPKey(key);
}

Result<std::string> CreateCSR(const net::PKeyPtr& key) {
  if (!key) return Error::New("no private key");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req) return OpenSSLFailure("X509_REQ_new failed");
  static constexpr unsigned char kCN[] = "device-enroll";
  // Length -1 lets OpenSSL measure the C string; location -1 with set 0 appends the CN as a new
  // name component. The chain stops at the first call that fails.
  if (X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC, kCN, -1, -1, 0) !=
          1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return OpenSSLFailure("building the certificate request failed");
  }
  // The return value is the signature's size, so only zero or less means failure. Signing comes
  // last because it covers the subject and public key.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return OpenSSLFailure("signing failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return OpenSSLFailure("PEM encoding failed");
  char* data = nullptr;
  // data points into memory the BIO still owns, so the text is copied by length before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<EnrollResult> DecodeEnrollResult(std::string_view body) {
  JSONReadOptions read;
  read.ignore_trailing = true;  // one value is decoded; what follows is not the answer
  auto value = ParseJSON(body, read);
  if (!value.ok()) return Incomplete(value.err());
  EnrollResult r;
  JSONObjectDecoder dec;
  dec.AllowUnknownKeys()
      .Field("device_id", &r.DeviceID)
      .Field("device_cert_pem", &r.DeviceCertPEM)
      .Field("intermediate_chain_pem", &r.IntermediateChainPEM)
      .Field("tenant_id", &r.TenantID)
      .Field("user_id", &r.UserID)
      .Field("device_name", &r.DeviceName)
      .Field("serial_dec", &r.SerialDec)
      .Field("expires_at", [&r](const JSON& v) -> Error {
        // Anything but a string, such as a numeric timestamp, is refused with its JSON kind in the
        // message.
        if (!v.is_string()) {
          return Error::New("json: cannot unmarshal " + JSONKind(v) +
                            " into field \"expires_at\" of type time");
        }
        auto t = ParseRFC3339Exact(v.get<std::string>());
        if (!t.ok()) return t.err();
        r.ExpiresAt = *t;
        return {};
      });
  if (Error e = dec.Decode(*value); !e.ok()) return Incomplete(e);
  if (!r.HasRequiredFields()) return Incomplete(Error::New("missing device credentials or metadata"));
  return r;
}

EnrollmentClient::EnrollmentClient(net::TLSConfig tls, ClientOptions options)
    : tls_(std::move(tls)), options_(std::move(options)) {
  if (!options_.Dial) options_.Dial = net::DialTCP;
  // A zero or negative limit does not switch the timeout off; it selects the default.
  if (options_.Timeout <= Duration::zero()) options_.Timeout = kRequestTimeout;
}

Result<std::shared_ptr<EnrollmentClient>> NewClient(std::string_view brokerRootCAPEM,
                                                    const ClientOptions& options) {
  auto pool = std::make_shared<net::CertPool>();
  if (!brokerRootCAPEM.empty() && !pool->AppendCertsFromPEM(brokerRootCAPEM)) {
    return Error::New("parse broker root CA PEM");
  }
  net::TLSConfig tls;
  tls.root_cas = pool;  // only these: an empty pool trusts no server
  tls.min_version = TLS1_2_VERSION;
  return std::make_shared<EnrollmentClient>(std::move(tls), options);
}

namespace {

// err is set when no response head was obtained. A failed body read stays in exchange.err alone,
// so Enroll can still see the status.
struct PostOutcome {
  net::http::ExchangeResult exchange;
  Error err;  // transport failure: nothing usable was received
};

// One request over a new TLS connection, everything within ctx (which
// carries the overall limit).
PostOutcome Post(const Context& ctx, const net::TLSConfig& base, const DialFunc& dial,
                 const net::http::Request& req) {
  PostOutcome out;
  // The context's error explains a failure better than the I/O error it
  // caused (a deadline moved into the past, a closed socket).
  auto reason = [&ctx](const Error& e) -> Error {
    if (Error c = ctx.Err(); !c.ok()) return c;
    Deadline d = ctx.GetDeadline();
    // The socket's timeout can fire before ctx reports its own expiry; once the deadline has
    // passed, both are reported as DeadlineExceeded.
    if (e.Timeout() && d && Now() >= *d) return context::DeadlineExceeded;
    return e;
  };
  // The request carries the token, so a scheme other than https is refused before any connection
  // is opened.
  if (ToLower(req.url.scheme) != "https") {
    out.err = Error::New("unsupported protocol scheme " + Quote(req.url.scheme));
    return out;
  }
  std::string host = req.url.Hostname();
  if (host.empty()) {
    out.err = Error::New("http: no Host in request URL");
    return out;
  }
  std::string port = req.url.Port().empty() ? "443" : req.url.Port();

  auto raw = dial(ctx, net::JoinHostPort(host, port));
  if (!raw.ok()) {
    out.err = reason(raw.err());
    return out;
  }
  net::ConnPtr conn = *raw;
  conn->SetDeadline(ctx.GetDeadline());
  // Cancellation of the caller's context must also wake a blocked read.
  net::ContextGuard wake(ctx, *conn);

  // The base config is shared between calls, so the host of this URL is set on a copy.
  net::TLSConfig cfg = base.Clone();
  cfg.server_name = host;
  auto tls = net::TLSConn::Client(conn, cfg);
  if (Error e = tls->Handshake(ctx); !e.ok()) {
    wake.Release();
    conn->Close();
    out.err = reason(e);
    return out;
  }
  net::http::ExchangeOptions xo;
  xo.body_limit = kMaxResponseBytes;
  // An oversized answer is cut instead of failing: of a 100000-byte refusal, the first 65536 bytes
  // are still shown.
  xo.truncate = true;
  out.exchange = net::http::Exchange(*tls, req, xo);
  if (!out.exchange.err.ok()) out.exchange.err = reason(out.exchange.err);
  wake.Release();
  tls->Close();
  using Stage = net::http::ExchangeResult::Stage;
  // A failed body read is not promoted to err, because a 201 must reach Enroll as a spent token
  // and not as a transport failure.
  if (!out.exchange.err.ok() && out.exchange.failed != Stage::kReadBody) out.err = out.exchange.err;
  return out;
}

}  // namespace

Result<Enrolled> EnrollmentClient::Enroll(const Context& ctx, const std::string& url,
                                          const std::string& token, const std::string& deviceName) {
  // The key is new for each call and leaves this method only with a usable 201; error returns drop
  // it.
  auto key = GenerateKey();
  if (!key.ok()) return Error::Wrap("ecdsa keygen", key.err());
  auto csr = CreateCSR(*key);
  if (!csr.ok()) return Error::Wrap("create CSR", csr.err());

  JSON request = JSON::object();
  request["enrollment_token"] = token;
  request["device_csr_pem"] = *csr;
  request["device_name"] = deviceName;
  // Invalid UTF-8 in a name becomes U+FFFD rather than failing the request.
  std::string body = request.dump(-1, ' ', false, JSON::error_handler_t::replace);

  auto u = net::ParseURL(url);
  if (!u.ok()) return Error::Wrap("build request", u.err());
  net::http::Request req;
  req.method = "POST";
  req.url = *u;
  req.target = u->RequestURI();
  req.host = u->host;
  req.header.Set("Content-Type", "application/json");
  req.SetBody(std::move(body));

  // The limit starts here, after key generation and URL parsing, and covers connecting, the
  // handshake and the exchange together.
  auto [limited, cancel] = WithTimeout(ctx, options_.Timeout);
  PostOutcome post = Post(limited, tls_, options_.Dial, req);
  cancel();
  if (!post.err.ok()) return Error::Wrap("POST", post.err);

  const net::http::ExchangeResult& x = post.exchange;
  if (x.response.status_code == 201) {
    // From here on the token is spent: whatever goes wrong is incomplete,
    // never a refusal.
    if (!x.err.ok()) return Incomplete(x.err);
    auto result = DecodeEnrollResult(x.body);
    if (!result.ok()) return result.err();
    return Enrolled{*key, std::move(*result)};
  }
  // Every status but 201 ends here, other 2xx codes included. If reading the body failed, x.body
  // is empty and only the status is shown.
  return Error::New(fmt::format("broker status={}: {}", x.response.status_code, x.body));
}

}  // namespace brm::enrollment
