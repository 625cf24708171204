/*
 * Turns one enrollment request into a device certificate and a device record. Checks run in order:
 * path, method, media type, body size, JSON shape, token, device name and CSR. Then broker_ca_
 * signs, and only after that is the token spent. state_->mu guards tokens and devices; it is taken
 * twice and released in between, so signing happens without the lock and the second look decides.
 * A refusal goes through Refuse, which both reports an event and builds the answer.
 */
#include "devstack/enroll.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "devstack/httpserve.h"

namespace brm::devstack {

namespace http = net::http;

// Emits the event before the answer is built, so a test sees each refusal even if the client never
// reads its response. The token refusals call this with state_->mu held, so this method must not
// take that lock itself.
http::Response EnrollmentEndpoint::Refuse(int status, const std::string& text) {
  JSON ev = JSON::object();
  ev["event"] = "enrollment_refused";
  ev["status"] = status;
  ev["error"] = text;
  state_->Emit(ev);
  return ErrorResponse(status, text);
}

http::Response EnrollmentEndpoint::Handle(http::Request& req) {
  if (req.url.path != kEnrollmentPath) return Refuse(404, "not found");
  if (req.method != "POST") {
    http::Response r = Refuse(405, "method not allowed");
    r.header.Set("Allow", "POST");
    return r;
  }
  std::string ctype = ToLower(req.header.Get("Content-Type"));
  // Cuts off parameters: "Application/JSON ; charset=utf-8" becomes "application/json " here and
  // loses its last space in the loop below. Without a semicolon find gives npos and the whole
  // value stays.
  std::string media = ctype.substr(0, ctype.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  if (media != "application/json") return Refuse(415, "content type must be application/json");

  auto body = http::ReadBody(req.body, kMaxEnrollmentBody);
  if (!body.ok()) {
    if (body.err().Is(http::ErrBodyTooLarge)) return Refuse(413, "enrollment request too large");
    return Refuse(400, "read enrollment request: " + body.err().Text());
  }

  std::string token, csr_pem, device_name;
  JSONReadOptions ropts;
  ropts.max_size = kMaxEnrollmentBody;
  ropts.max_depth = 4;
  JSONObjectDecoder dec;
  dec.RejectNull()
      .Field("enrollment_token", &token, true)
      .Field("device_csr_pem", &csr_pem, true)
      .Field("device_name", &device_name, true);
  if (Error err = DecodeJSONObject(*body, ropts, dec); !err.ok()) {
    return Refuse(400, "invalid enrollment request: " + err.Text());
  }

  const WallTime now = WallClock::now();
  {
    // A first look that spends nothing. A request refused below for its name or its CSR leaves the
    // token usable, so the client can try again with the same link.
    std::lock_guard lock(state_->mu);
    auto it = state_->tokens.find(token);
    if (token.empty() || it == state_->tokens.end()) return Refuse(401, "invalid enrollment token");
    if (it->second.Used) return Refuse(409, "enrollment token already used");
    // A token is still good at the exact moment of ExpiresAt. Expiry is judged here only, by the
    // time taken above.
    if (now > it->second.ExpiresAt) return Refuse(410, "enrollment token expired");
  }
  if (device_name.empty()) return Refuse(400, "device_name required");
  if (device_name.size() > 255) return Refuse(400, "device_name too long");

  auto csr = ParseDeviceCSR(csr_pem);
  if (!csr.ok()) return Refuse(400, "invalid device_csr_pem: " + csr.err().Text());

  const std::string device_id = FormatUUID(NewRandomUUID());
  // Signed before the token is spent, so a failure here does not cost the user the link. The same
  // device_id goes to the signing call and keys the record, which ties the two together.
  auto issued = broker_ca_->IssueClient(*csr, device_id, cert_validity_);
  if (!issued.ok()) return Refuse(500, "issue device certificate: " + issued.err().Text());

  DeviceRecord rec;
  {
    // The token is spent here, and only here, so that two requests racing
    // with one token get one certificate between them.
    std::lock_guard lock(state_->mu);
    auto it = state_->tokens.find(token);
    // A refusal from here on drops the certificate just issued: it is neither recorded nor sent.
    if (it == state_->tokens.end()) return Refuse(401, "invalid enrollment token");
    if (it->second.Used) return Refuse(409, "enrollment token already used");
    it->second.Used = true;
    rec.DeviceID = device_id;
    rec.TenantID = it->second.Tenant;
    rec.UserID = it->second.UserID;
    rec.DeviceName = device_name;
    rec.SerialDec = issued->SerialDec;
    rec.NotAfter = issued->NotAfter;
    // The map gets a copy; the local rec serves the answer and the event after the lock is gone.
    state_->devices[device_id] = rec;
  }
  // Called after the lock's block has ended and the device is in the map, so the change is
  // complete when it is announced.
  state_->Changed();

  std::string chain;
  for (const auto& c : broker_ca_->Chain()) chain += net::CertificatePEM(c);
  JSON result = JSON::object();
  result["device_id"] = rec.DeviceID;
  result["device_cert_pem"] = net::CertificatePEM(issued->Cert);
  result["intermediate_chain_pem"] = chain;
  result["tenant_id"] = rec.TenantID;
  result["user_id"] = rec.UserID;
  result["device_name"] = rec.DeviceName;
  result["serial_dec"] = rec.SerialDec;
  result["expires_at"] = FormatRFC3339(rec.NotAfter);

  JSON ev = JSON::object();
  ev["event"] = "enrolled";
  ev["device_id"] = rec.DeviceID;
  ev["tenant_id"] = rec.TenantID;
  ev["user_id"] = rec.UserID;
  ev["device_name"] = rec.DeviceName;
  ev["serial_dec"] = rec.SerialDec;
  ev["expires_at"] = FormatRFC3339(rec.NotAfter);
  state_->Emit(ev);

  return TextResponse(201, "application/json", result.dump() + "\n");
}

}  // namespace brm::devstack
