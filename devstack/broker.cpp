/*
 * Carries one device connection from raw TCP to the end of its session: mutual TLS, the WebSocket
 * upgrade, a hello checked against the device's record, the hello_ack, then a multiplexer.
 * ServeConn hands the upgraded socket to ServeWebSocket, which gives every accepted stream its own
 * task in ServeStream, and a stream that passes there ends up at the installation. The device id
 * comes from the client certificate, and the later stages rely on it. Device records and fault
 * settings live in the shared State under its lock; the broker's own mutex guards the table of
 * live sockets, through which DropAll and CloseDevice reach sessions run by other tasks.
 */
#include "devstack/broker.h"

#include <fmt/format.h>
#include <openssl/x509.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"
#include "devstack/lines.h"
#include "mux/stream.h"

namespace brm::devstack {

namespace {

// In ServeConn one such budget covers TLS and the upgrade together, because both get the same
// context. The wait for the hello then starts a fresh one.
constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);
constexpr Duration kPrefaceTimeout = std::chrono::seconds(10);

struct Hello {
  std::string tenant_id;
  int64_t protocol_version = 0;
  std::string boot_nonce;
  std::vector<std::string> features;
};

// The hello exactly as the client writes it: these keys in this order, no
// others, no nulls, the right types.
Result<Hello> DecodeHello(std::string_view text) {
  JSONReadOptions ropts;
  ropts.max_size = kMaxHelloBytes;
  ropts.max_depth = 3;
  auto v = ParseJSON(text, ropts);
  if (!v.ok()) return v.err();
  if (!v->is_object()) return Error::New("hello is not an object");
  // The comparison depends on the parsed object iterating in the order of the text; a container
  // that sorts its keys would put boot_nonce first and refuse a correct hello.
  static const std::vector<std::string> kOrder = {"tenant_id", "protocol_version", "boot_nonce", "features"};
  size_t i = 0;
  // A text that stops early, say after protocol_version, passes this loop, because it is still a
  // prefix of kOrder. The required fields of the decoder below catch the missing boot_nonce.
  for (auto it = v->begin(); it != v->end(); ++it, ++i) {
    if (i >= kOrder.size() || it.key() != kOrder[i]) {
      return Error::New(fmt::format("unexpected key {} at position {}", Quote(it.key()), i + 1));
    }
  }
  Hello h;
  JSONObjectDecoder dec;
  dec.RejectNull()
      .Field("tenant_id", &h.tenant_id, true)
      .Field("protocol_version", &h.protocol_version, true)
      .Field("boot_nonce", &h.boot_nonce, true)
      .Field("features", &h.features, false);
  if (Error err = dec.Decode(*v); !err.ok()) return err;
  // The text has to be asked, since h.features is empty both for a missing key, which is allowed,
  // and for an empty list, which is not.
  if (v->contains("features")) {
    if (h.features.empty()) return Error::New("an empty feature list must be left out");
    if (h.features.size() > 8) return Error::New("more than 8 features");
    for (const auto& f : h.features) {
      if (f.size() > 64) return Error::New("feature longer than 64 bytes");
    }
  }
  return h;
}

std::string NewID() { return FormatUUID(NewRandomUUID()); }

}  // namespace

// Takes the first common name if the subject has several. The length is passed explicitly, so a
// zero byte inside the name stays in the result instead of cutting it short.
std::string CommonName(const net::X509Ptr& cert) {
  if (!cert) return "";
  X509_NAME* name = X509_get_subject_name(cert.get());
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

Broker::Broker(std::shared_ptr<State> state, std::shared_ptr<CA> device_ca, net::Certificate server,
               std::shared_ptr<Installation> installation)
    : state_(std::move(state)),
      device_ca_(std::move(device_ca)),
      installation_(std::move(installation)),
      broker_session_id_(NewID()) {
  tls_.certificates.push_back(std::move(server));
  tls_.client_cas = std::make_shared<net::CertPool>();
  tls_.client_cas->AddCert(device_ca_->Cert());
  tls_.client_auth = net::ClientAuth::kRequireAndVerify;
  // The callback holds the state weakly, so a TLS configuration does not keep it alive; once the
  // state is gone, handshakes are refused.
  std::weak_ptr<State> weak = state_;
  // Only this run's broker CA is a trust anchor, so certificates of any
  // other CA fail here; a certificate of that CA must also name a device
  // that this broker enrolled. Revocation is answered later, on the
  // WebSocket, where the client expects it.
  tls_.verify_peer = [weak](const std::vector<net::X509Ptr>& chain) -> Error {
    auto st = weak.lock();
    if (!st || chain.empty()) return Error::New("no device certificate");
    std::string id = CommonName(chain.front());
    if (!st->Device(id)) return Error::New(fmt::format("unknown device {}", Quote(id)));
    return {};
  };
}

// The key is a running number and not the device id, because a device may have several connections
// at once: two of them get, say, 1 and 2, and the end of 1 leaves 2 listed.
uint64_t Broker::Register(const std::string& device_id, const net::WebSocketConnPtr& ws) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  live_[id] = Live{device_id, ws};
  return id;
}

void Broker::Unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

// The sockets are copied under the lock and closed after it, so that sessions ending meanwhile can
// take mu_ in Unregister. An entry leaves live_ when its session task returns, not here, so a
// second call soon after may count the same socket again.
int Broker::DropAll() {
  std::vector<net::WebSocketConnPtr> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : live_) all.push_back(l.ws);
  }
  for (auto& ws : all) ws->CloseNow();
  return static_cast<int>(all.size());
}

int Broker::CloseDevice(const std::string& device_id, int code, const std::string& reason) {
  std::vector<net::WebSocketConnPtr> mine;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : live_) {
      if (l.device_id == device_id) mine.push_back(l.ws);
    }
  }
  // The closes run one after another with mu_ free; a slow peer delays the caller but not the
  // registration of other sessions.
  for (auto& ws : mine) ws->Close(code, reason, std::chrono::milliseconds(200));
  return static_cast<int>(mine.size());
}

void Broker::ServeConn(const net::ConnPtr& raw) {
  auto tls = net::TLSConn::Server(raw, tls_);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kHandshakeTimeout);
  if (Error err = tls->Handshake(ctx); !err.ok()) {
    cancel();
    JSON ev = JSON::object();
    ev["event"] = "session_refused";
    ev["stage"] = "tls";
    ev["remote"] = raw->RemoteAddr().String();
    ev["error"] = err.Text();
    state_->Emit(ev);
    raw->Close();
    return;
  }
  std::string device_id;
  net::WebSocketAcceptOptions opts;
  // Runs inside AcceptWebSocket and fills the local device_id by reference, so the id is set
  // before ServeWebSocket needs it. A wrong path is answered 404 before the certificate is looked
  // at.
  opts.check = [&device_id](const net::WebSocketRequest& req) -> std::optional<net::WebSocketRefusal> {
    if (req.url.path != kSessionPath) return net::WebSocketRefusal{404, "not found\n", {}};
    if (req.peer_certificates.empty()) return net::WebSocketRefusal{401, "device certificate required\n", {}};
    device_id = CommonName(req.peer_certificates.front());
    return std::nullopt;
  };
  auto ws = net::AcceptWebSocket(ctx, tls, opts);
  // The timeout is for getting connected; the session that follows may last much longer.
  cancel();
  if (!ws.ok()) {
    JSON ev = JSON::object();
    ev["event"] = "session_refused";
    ev["stage"] = "upgrade";
    ev["error"] = ws.err().Text();
    state_->Emit(ev);
    return;
  }
  ServeWebSocket(*ws, device_id);
}

// The event goes out before the close, so the reason is reported even when the peer is slow to
// finish closing.
void Broker::Refuse(const net::WebSocketConnPtr& ws, const std::string& device_id, int code,
                    const std::string& reason) {
  JSON ev = JSON::object();
  ev["event"] = "session_refused";
  ev["stage"] = "hello";
  ev["device_id"] = device_id;
  ev["code"] = code;
  ev["reason"] = reason;
  state_->Emit(ev);
  ws->Close(code, reason);
}

void Broker::ServeWebSocket(const net::WebSocketConnPtr& ws, const std::string& device_id) {
  // Registering must come before the device record is read. The revoke command sets the flag first
  // and then closes the registered sockets, so a connection it does not find registers later and
  // sees the flag below. In the other order a connection could slip between the two.
  const uint64_t reg = Register(device_id, ws);
  struct Unreg {
    Broker* b;
    uint64_t id;
    ~Unreg() { b->Unregister(id); }
  } unreg{this, reg};

  ws->SetReadLimit(kMaxHelloBytes);
  ws->SetReadDeadline(Now() + kHandshakeTimeout);
  net::WebSocketMessage msg = ws->ReadMessage();
  if (!msg.err.ok()) {
    JSON ev = JSON::object();
    ev["event"] = "session_refused";
    ev["stage"] = "hello";
    ev["device_id"] = device_id;
    ev["error"] = msg.err.Text();
    state_->Emit(ev);
    ws->CloseNow();
    return;
  }
  if (msg.type != net::MessageType::kText)
    return Refuse(ws, device_id, net::kCloseProtocolError, "invalid_hello");
  auto hello = DecodeHello(msg.payload);
  if (!hello.ok()) return Refuse(ws, device_id, net::kCloseProtocolError, "invalid_hello");
  // The version is judged after decoding so that it gets its own reason: the number 3 ends as
  // unsupported_protocol_version, the text "2" as invalid_hello.
  if (hello->protocol_version != 2) {
    return Refuse(ws, device_id, net::kCloseProtocolError, "unsupported_protocol_version");
  }

  std::optional<Faults> faults;
  bool revoked = false, tenant_ok = false, nonce_ok = false, bound = false;
  {
    std::lock_guard lock(state_->mu);
    // A copy taken under the same lock as the device lookup; a control command arriving during the
    // handshake cannot change the answer halfway.
    faults = state_->faults;
    auto it = state_->devices.find(device_id);
    if (it != state_->devices.end()) {
      DeviceRecord& d = it->second;
      revoked = d.Revoked;
      tenant_ok = d.TenantID == hello->tenant_id;
      // The first accepted hello binds its nonce to the device. With nothing stored, "abc" is
      // accepted and kept; from then on "abc" passes and "abd" is refused.
      nonce_ok = !faults->RefuseBootNonce && !hello->boot_nonce.empty() &&
                 (d.BootNonce.empty() || d.BootNonce == hello->boot_nonce);
      // A revoked device or a wrong tenant must not bind a nonce, or the rightful client would be
      // refused afterwards.
      if (!revoked && tenant_ok && nonce_ok && d.BootNonce.empty()) {
        d.BootNonce = hello->boot_nonce;
        bound = true;
      }
    }
  }
  // Has to wait until the lock is released: the change hook set in Devstack::Start runs Save,
  // which takes state_->mu itself.
  if (bound) state_->Changed();
  // The first failed check decides the reason. A device whose record is missing leaves tenant_ok
  // false and is answered as tenant_mismatch.
  if (revoked) return Refuse(ws, device_id, kCloseCertRevoked, "cert_revoked");
  if (!tenant_ok) return Refuse(ws, device_id, net::kClosePolicyViolation, "tenant_mismatch");
  if (!nonce_ok) return Refuse(ws, device_id, net::kClosePolicyViolation, "invalid_boot_nonce");

  const std::string connect_session_id = NewID();
  const std::string wss_conn_id = NewID();
  JSON ack = JSON::object();
  ack["protocol_version"] = faults->HelloAck == HelloAckMode::kVersion3 ? 3 : 2;
  ack["broker_session_id"] = broker_session_id_;
  ack["your_peer_id"] = device_id;
  ack["real_ip_pubkey_kid"] = "devstack-kid-1";
  ack["connect_session_id"] = connect_session_id;
  ack["wss_conn_id"] = wss_conn_id;
  const bool native = faults->HelloAck != HelloAckMode::kNoFeatures;
  if (native) ack["features"] = JSON::array({"native_ssh_v1"});
  std::string text = ack.dump();
  // Half of the text has lost the closing brace and so cannot parse as JSON.
  if (faults->HelloAck == HelloAckMode::kMalformed) text = text.substr(0, text.size() / 2);

  if (Error err = ws->WriteText(text); !err.ok()) {
    ws->CloseNow();
    return;
  }
  if (faults->HelloAck == HelloAckMode::kVersion3 || faults->HelloAck == HelloAckMode::kMalformed) {
    JSON ev = JSON::object();
    ev["event"] = "session_refused";
    ev["stage"] = "hello_ack";
    ev["device_id"] = device_id;
    ev["reason"] =
        faults->HelloAck == HelloAckMode::kVersion3 ? "hello_ack_version_3" : "hello_ack_malformed";
    state_->Emit(ev);
    // The client gives up on such an answer; wait for it to go.
    ws->SetReadDeadline(Now() + kHandshakeTimeout);
    // The result does not matter: a message, a close or the deadline ends the wait.
    ws->ReadMessage();
    ws->CloseNow();
    return;
  }

  // Deadline and size limit belong to the hello. Left in place, they would end an idle session
  // after ten seconds and apply the 4096-byte limit to multiplexer traffic.
  ws->SetReadDeadline(std::nullopt);
  ws->SetReadLimit(0);
  auto byte_conn = std::make_shared<net::WebSocketByteConn>(ws);
  auto cfg = mux::DefaultConfig();
  cfg->MaxStreamWindowSize = 1048576;
  cfg->LogOutput = mux::DiscardLogOutput();
  cfg->Logger = nullptr;
  auto sess = mux::Server(byte_conn, cfg);
  if (!sess.ok()) {
    ws->CloseNow();
    return;
  }
  {
    JSON ev = JSON::object();
    ev["event"] = "session_opened";
    ev["device_id"] = device_id;
    ev["connect_session_id"] = connect_session_id;
    ev["wss_conn_id"] = wss_conn_id;
    state_->Emit(ev);
  }
  // Stream tasks are not waited for and may outlive this call, so each one holds the broker.
  auto self = shared_from_this();
  for (;;) {
    auto stream = (*sess)->AcceptStream();
    if (!stream.ok()) break;
    mux::StreamPtr s = *stream;
    Go("devstack-substream",
       [self, s, device_id, wss_conn_id, native] { self->ServeStream(s, device_id, wss_conn_id, native); });
  }
  (*sess)->Close();
  byte_conn->Close();
  JSON ev = JSON::object();
  ev["event"] = "session_closed";
  ev["device_id"] = device_id;
  ev["wss_conn_id"] = wss_conn_id;
  state_->Emit(ev);
}

void Broker::ServeStream(const mux::StreamPtr& stream, const std::string& device_id,
                         const std::string& wss_conn_id, bool native_offered) {
  auto line = ReadLine(*stream, 1024, kPrefaceTimeout);
  Result<std::string> cls = line.ok() ? ParseClassPreface(*line) : Result<std::string>(line.err());
  if (!cls.ok()) {
    JSON ev = JSON::object();
    ev["event"] = "substream_refused";
    ev["device_id"] = device_id;
    ev["wss_conn_id"] = wss_conn_id;
    ev["error"] = cls.err().Text();
    state_->Emit(ev);
    stream->Close();
    return;
  }
  // Read anew for each stream, so a changed setting reaches the next stream of a session that is
  // already open, unlike the hello_ack mode.
  SubstreamMode mode = state_->CurrentFaults().Substreams;
  JSON ev = JSON::object();
  ev["event"] = "substream";
  ev["class"] = *cls;
  ev["device_id"] = device_id;
  ev["wss_conn_id"] = wss_conn_id;
  if (mode != SubstreamMode::kNormal) ev["fault"] = mode == SubstreamMode::kStall ? "stall" : "refuse";
  state_->Emit(ev);

  if (mode == SubstreamMode::kRefuse) {
    if (*cls == "native_ssh_v1") WriteStatusLine(*stream, "busy", "stream_limit");
    stream->Close();
    return;
  }
  if (mode == SubstreamMode::kStall) {
    // Nothing is relayed; whatever the client sends is swallowed until it
    // gives up or the session ends.
    std::vector<uint8_t> sink(4096);
    while (stream->Read(sink).err.ok()) {
    }
    stream->Close();
    return;
  }
  if (*cls == "native_ssh_v1") {
    // Tested before the forced status, so a session whose hello_ack left the feature out gets
    // broker_unsupported whatever status is set.
    if (!native_offered) {
      WriteStatusLine(*stream, "unsupported", "broker_unsupported");
      stream->Close();
      return;
    }
    Faults f = state_->CurrentFaults();
    if (!f.NativeSSHBrokerStatus.empty()) {
      WriteStatusLine(*stream, f.NativeSSHBrokerStatus, f.NativeSSHBrokerReason);
      stream->Close();
      return;
    }
    // The ready line has to precede anything the installation writes to the same stream. Streams
    // of other classes get no status line from the broker.
    if (!WriteStatusLine(*stream, "ready", "").ok()) {
      stream->Close();
      return;
    }
  }
  installation_->ServeStream(stream, *cls, StreamOrigin{device_id, wss_conn_id});
}

}  // namespace brm::devstack
