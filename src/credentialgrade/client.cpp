/*
 * Sends one JSON request per call over a leased pool connection and decodes the answer into a
 * typed result. The public methods build a body, pass it to roundtrip and decode what comes back;
 * roundtrip takes the lease, runs the exchange and gives the lease back on every path, with a
 * verdict on whether the connection may be reused. Transport failures, answers other than 200 and
 * undecodable bodies all reach the caller as errors, never as a half-filled result.
 */
#include "credentialgrade/client.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace brm::credentialgrade {

namespace {

// The reason is taken only from a JSON object whose "reason" is a string; with any other body it
// stays empty and the raw body is still kept. A 403 to the password change with reason "x" gives
// the text "PUT /api/me/password: HTTP 403 (reason: x)".
Error newHTTPError(std::string method, std::string path, int status, std::string body) {
  HTTPError he{std::move(method), std::move(path), status, std::move(body), ""};
  if (auto doc = ParseJSON(he.Body); doc.ok() && doc->is_object()) {
    auto it = doc->find("reason");
    if (it != doc->end() && it->is_string()) he.Reason = it->get<std::string>();
  }
  std::string text = he.Reason.empty() ? fmt::format("{} {}: HTTP {}", he.Method, he.Path, he.Status)
                                       : fmt::format("{} {}: HTTP {} (reason: {})", he.Method, he.Path,
                                                     he.Status, he.Reason);
  return Error::Typed(std::move(he), std::move(text));
}

Error decodeStrict(const char* method, const char* path, std::string_view body,
                   const JSONObjectDecoder& dec) {
  if (Error e = DecodeJSONObject(body, JSONReadOptions{}, dec); !e.ok()) {
    return Error::Wrap(fmt::format("{} {}: decode", method, path), e);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Client>> Client::NewClient(std::shared_ptr<tunnelsession::LeaseProvider> leases,
                                                  std::string e2e_server_name,
                                                  std::optional<net::TLSConfig> e2e_tls) {
  // The purpose is checked here and again on each leased entry in roundtrip, so a wrongly wired
  // provider fails at construction rather than at the first request.
  if (leases && leases->Purpose() != tunnelsession::kPoolPurposeCredentialGrade) {
    return Error::New(fmt::format("credentialgrade: lease provider purpose {}, want {}", leases->Purpose(),
                                  tunnelsession::kPoolPurposeCredentialGrade));
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Client> c(new Client());
  c->leases_ = std::move(leases);
  c->e2eServerName_ = std::move(e2e_server_name);
  c->e2eTLS_ = std::move(e2e_tls);
  return c;
}

Client::roundtripResult Client::roundtrip(const Context& ctx, const char* method, const char* path,
                                          const std::optional<JSON>& body) const {
  roundtripResult out;
  if (!leases_) {
    out.err = ErrPoolUnavailable;
    return out;
  }
  auto lease = leases_->Acquire(ctx);
  if (!lease.ok()) {
    out.err = lease.err();
    return out;
  }
  net::ConnPtr conn = lease->Conn();
  if (!conn) {
    // Until the releaser below exists, each early return must give the lease back itself.
    lease->Release(false, "empty_entry");
    out.err = Error::New("credentialgrade: pool lease missing connection");
    return out;
  }
  const std::string purpose = lease->Entry()->Purpose();
  if (purpose != tunnelsession::kPoolPurposeCredentialGrade) {
    lease->Release(false, "purpose_mismatch");
    out.err = Error::New(fmt::format("credentialgrade: lease entry purpose {}, want {}", purpose,
                                     tunnelsession::kPoolPurposeCredentialGrade));
    return out;
  }
  bool reuse = false;
  std::string outcome = "error";
  // From here on the destructor returns the lease exactly once, whichever return is taken. It
  // holds references, so it sees the values reuse and outcome have at scope exit; it must be
  // declared after both so that it is destroyed before them. Unless changed, they say "error" and
  // no reuse.
  struct releaser {
    const tunnelsession::LeaseToken& lease;
    const bool& reuse;
    const std::string& outcome;
    ~releaser() { lease.Release(reuse, outcome); }
  } release_once{*lease, reuse, outcome};

  // Must outlive the Do call, which gets only a view of it. Without a body, has_value() is false,
  // which keeps "no body" apart from an empty one.
  std::optional<std::string> encoded;
  // Texts from the user may hold invalid UTF-8; like the standard JSON
  // writers, replace it rather than fail (or throw) here.
  if (body) encoded = body->dump(-1, ' ', false, JSON::error_handler_t::replace);
  const std::string url = "https://" + e2eServerName_ + path;
  auto done = substreamhttp::Do(ctx, *conn, kResponseBodyLimit, substreamhttp::BodyModeTruncate, method, url,
                                encoded ? std::string_view(*encoded) : std::string_view(),
                                encoded.has_value(), {{"Content-Type", "application/json"}});
  // Every failure in this branch leaves reuse false. The stage picks the outcome given to the
  // pool; only a body read failure gets method and path added to its text, the others pass on
  // their error as it is.
  if (!done.Err.ok()) {
    const auto* stage = done.Err.As<substreamhttp::Error>();
    if (stage != nullptr && stage->Stage == substreamhttp::kStageReadBody) {
      outcome = "response_body_error";
      out.err =
          Error::WithCause(fmt::format("{} {}: read body: {}", method, path, stage->Err.Text()), stage->Err);
    } else if (stage != nullptr && stage->Stage == substreamhttp::kStageReadResponse) {
      outcome = "response_error";
      out.err = stage->Err;
    } else if (stage != nullptr && stage->Stage == substreamhttp::kStageWriteRequest) {
      outcome = "write_error";
      out.err = stage->Err;
    } else {
      out.err = done.Err;
    }
    return out;
  }
  // The exchange is complete whatever the status: a 403 read to its end can still leave a reusable
  // connection, so this is set before the status check.
  outcome = "complete";
  reuse = done.Result.Reusable;
  if (done.Result.StatusCode != 200) {
    out.err = newHTTPError(method, path, done.Result.StatusCode, std::move(done.Result.Body));
    return out;
  }
  out.body = std::move(done.Result.Body);
  return out;
}

Result<TOTPSetupResult> Client::Setup(const Context& ctx) const {
  auto rt = roundtrip(ctx, "POST", kPathTOTPSetup, std::nullopt);
  if (!rt.err.ok()) return rt.err;
  TOTPSetupResult r;
  JSONObjectDecoder dec;
  dec.Field("secret", &r.Secret).Field("uri", &r.URI).Field("qr_png_base64", &r.QRPNGBase64);
  if (Error e = decodeStrict("POST", kPathTOTPSetup, rt.body, dec); !e.ok()) return e;
  return r;
}

// A 200 answer with "ok" false is not an error here: the result comes back with OK false, and the
// caller must look at it.
Result<TOTPVerifyResult> Client::Verify(const Context& ctx, const std::string& code) const {
  JSON body = JSON::object();
  body["code"] = code;
  auto rt = roundtrip(ctx, "POST", kPathTOTPVerify, body);
  if (!rt.err.ok()) return rt.err;
  TOTPVerifyResult r;
  JSONObjectDecoder dec;
  dec.Field("ok", &r.OK).Field("recovery_codes", &r.RecoveryCodes);
  if (Error e = decodeStrict("POST", kPathTOTPVerify, rt.body, dec); !e.ok()) return e;
  return r;
}

// As with Verify, a successful Result only means that a 200 answer was decoded; OK carries the
// backend's verdict.
Result<ChangePasswordResult> Client::ChangePassword(const Context& ctx, const std::string& current_password,
                                                    const std::string& new_password) const {
  JSON body = JSON::object();
  body["current_password"] = current_password;
  body["new_password"] = new_password;
  auto rt = roundtrip(ctx, "PUT", kPathPassword, body);
  if (!rt.err.ok()) return rt.err;
  ChangePasswordResult r;
  JSONObjectDecoder dec;
  dec.Field("ok", &r.OK);
  if (Error e = decodeStrict("PUT", kPathPassword, rt.body, dec); !e.ok()) return e;
  return r;
}

}  // namespace brm::credentialgrade
