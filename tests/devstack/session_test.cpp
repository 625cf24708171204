// The real brm-devstack against the client's own link parser, enrollment
// client and flow, and a hand-driven broker session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/strings.h"
#include "devstack/installation.h"
#include "devstack/totp.h"
#include "devstack_process.h"
#include "enrollflow/enrollflow.h"
#include "enrollment/client.h"
#include "http/http.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "net/socket.h"
#include "tests/net/testcerts.h"
#include "tests/testing/tempdir.h"
#include "tls/tls.h"
#include "uri/parser.h"
#include "websocket/websocket.h"

namespace brm {
namespace {

using testing::DevstackProcess;

// The path is fixed at build time. A file that can't be opened yields an empty string here, so the
// failure shows up later, when the text is used as a CA.
std::string RootPEM() {
  std::ifstream in(BRM_BINARY_DIR "/dev-broker-root/broker-root.crt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The client's enrollment code, its TCP connection pointed at the
// devstack's port (the URL keeps the fixed port the client always uses).
enrollment::ClientOptions DialTo(const std::string& address) {
  enrollment::ClientOptions o;
  o.Timeout = std::chrono::seconds(5);
  // The address the client asks for is ignored and every connection goes to the captured one. The
  // capture is by value because the options outlive this call's argument.
  o.Dial = [address](const Context& ctx, std::string_view) { return net::DialTCP(ctx, address); };
  return o;
}

// The two halves serve different TLS layers: enrolled holds the key and certificate shown to the
// broker, link holds the CA and server name that the inner TLS is checked against.
struct Device {
  uri::EnrollPayload link;
  enrollment::Enrolled enrolled;
};

// Checks use EXPECT because gtest's ASSERT macros can't return from a function with a result. A
// refused enrollment therefore comes back with an empty enrolled.Key, which is why callers assert
// that key before going on.
Device Enroll(DevstackProcess& ds, const std::string& link_text) {
  auto parsed = uri::Parse(link_text);
  EXPECT_TRUE(parsed.ok()) << parsed.err().Text();
  Device d;
  d.link = *parsed->Enroll;
  auto client = enrollment::NewClient(RootPEM(), DialTo(ds.EnrollAddress()));
  EXPECT_TRUE(client.ok());
  // Just the host of the broker URL is kept. The enrollment port in the next statement is the
  // fixed 18444, while DialTo sends the TCP connection to wherever the devstack listens.
  auto host = net::ParseURL(d.link.BrokerURL)->Hostname();
  auto e = (*client)->Enroll(Context::Background(), "https://" + host + ":18444/api/enrollment/device",
                             d.link.Token, "test-device");
  EXPECT_TRUE(e.ok()) << e.err().Text();
  if (e.ok()) d.enrolled = *e;
  return d;
}

net::TLSConfig DeviceTLS(const Device& d) {
  net::TLSConfig cfg;
  net::Certificate cert;
  // The device certificate must come first and the intermediates after it, since a TLS peer takes
  // the first certificate of the chain as the one that matches the key.
  cert.chain =
      net::ParseCertificatesPEM(d.enrolled.Result.DeviceCertPEM + d.enrolled.Result.IntermediateChainPEM);
  cert.key = d.enrolled.Key;
  cfg.certificates.push_back(cert);
  cfg.root_cas = std::make_shared<net::CertPool>();
  cfg.root_cas->AppendCertsFromPEM(RootPEM());
  cfg.min_version = TLS1_3_VERSION;
  return cfg;
}

// Hands the dial error back instead of asserting on it, because the test with a foreign CA accepts
// a failed dial.
Result<net::WebSocketConnPtr> DialBroker(DevstackProcess& ds, const net::TLSConfig& tls) {
  net::WebSocketDialOptions o;
  o.tls = tls;
  o.header.Set("Origin", "https://" + ds.SessionAddress());
  o.handshake_timeout = std::chrono::seconds(5);
  return net::DialWebSocket(Context::Background(), "wss://" + ds.SessionAddress() + "/client", o);
}

// Doubled braces are fmt's escape for literal ones. Hello("dev-tenant", "nonce-1") starts with
// {"tenant_id":"dev-tenant","protocol_version":2. Neither argument is JSON-escaped, so both must
// be free of quotes and backslashes.
std::string Hello(const std::string& tenant, const std::string& nonce) {
  return fmt::format(
      R"({{"tenant_id":"{}","protocol_version":2,"boot_nonce":"{}","features":["native_ssh_v1"]}})", tenant,
      nonce);
}

// Sends the hello; the next message (or the close that answers it).
net::WebSocketMessage Handshake(const net::WebSocketConnPtr& ws, const std::string& hello) {
  EXPECT_TRUE(ws->WriteText(hello).ok());
  // This deadline stays on the connection after the return. A caller that goes on to run a mux
  // session over it has to clear it first, or reads would start to fail five seconds after the
  // hello.
  ws->SetReadDeadline(Now() + std::chrono::seconds(5));
  return ws->ReadMessage();
}

// The close that refused a hello, as {code, reason}.
std::pair<int, std::string> Refusal(const net::WebSocketMessage& m) {
  // Code 0 stands for anything but a close: another error, or a message that arrived after all. No
  // WebSocket close uses 0, so a comparison fails and prints the text that explains it.
  const auto* c = !m.err.ok() ? m.err.As<net::WebSocketCloseError>() : nullptr;
  if (c == nullptr) return {0, !m.err.ok() ? m.err.Text() : "no error: " + m.payload};
  return {c->code, c->reason};
}

// Trust comes from the CA inside the enrollment link, not from the broker root, and no device
// certificate is sent. Some callers run Handshake themselves, others simply start writing.
std::shared_ptr<net::TLSConn> InnerTLS(const Device& d, const net::ConnPtr& stream) {
  net::TLSConfig cfg;
  cfg.root_cas = std::make_shared<net::CertPool>();
  EXPECT_TRUE(cfg.root_cas->AppendCertsFromPEM(d.link.E2ECAPEM));
  cfg.server_name = d.link.E2EServerName;
  cfg.min_version = TLS1_3_VERSION;
  return net::TLSConn::Client(stream, cfg);
}

// The connection is left open, so several requests can follow each other on one inner TLS stream.
// The limit of 1 << 20 is 1048576 bytes, well above the 300000-byte download asked for below.
net::http::ExchangeResult Get(net::Conn& conn, const Device& d, const std::string& path) {
  net::http::Request req;
  req.method = "GET";
  req.url = *net::ParseURL("https://" + d.link.E2EServerName + path);
  req.host = d.link.E2EServerName;
  net::http::ExchangeOptions o;
  o.body_limit = 1 << 20;
  return net::http::Exchange(conn, req, o);
}

// A step-up with the demo user's current code and a ticket for session_id,
// minted over conn; "" when either call failed.
std::string MintTicket(net::Conn& conn, const Device& d, const DevstackProcess& ds,
                       const std::string& session_id) {
  // Both requests send this same value in their nonce header, so the ticket request matches the
  // step-up it relies on.
  const std::string bnonce = "AAAAAAAAAAAAAAAAAAAAAA";
  auto key = devstack::Base32Decode(ds.Ready()["totp_secret"].get<std::string>());
  if (!key.ok()) return "";
  // TOTP counts from the Unix epoch, so this has to be wall-clock time; a steady clock has no
  // fixed origin and would give a wrong code.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto post = [&](const std::string& path, const JSON& body) {
    net::http::Request req;
    req.method = "POST";
    req.url = *net::ParseURL("https://" + d.link.E2EServerName + path);
    req.host = d.link.E2EServerName;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("X-BM-Broker-StepUp-BNonce", bnonce);
    req.SetBody(body.dump());
    return net::http::Exchange(conn, req, {});
  };
  // The order matters: the token in this answer is what the ticket request has to present.
  auto su = post("/api/me/broker-stepup", {{"totp_code", devstack::TOTPAt(*key, now)}});
  if (!su.err.ok() || su.response.status_code != 200) return "";
  auto token = ParseJSON(su.body);
  auto tk = post("/api/me/broker-session-ticket",
                 {{"session_id", session_id}, {"step_up_token", (*token)["token"].get<std::string>()}});
  if (!tk.err.ok() || tk.response.status_code != 200) return "";
  return (*ParseJSON(tk.body))["ticket"].get<std::string>();
}

// One line, LF included, read byte by byte.
std::string ReadLineFrom(net::Conn& c) {
  std::string line;
  uint8_t b = 0;
  // Reading single bytes leaves everything after the LF in the connection, where the inner TLS or
  // the echo reads on. The loop also ends at 1024 bytes or on a failed read and returns what it
  // has, so a cut-off line fails the caller's comparison.
  while (b != '\n' && line.size() < 1024) {
    if (c.Read(std::span<uint8_t>(&b, 1)).n != 1) break;
    line += static_cast<char>(b);
  }
  return line;
}

// Success means that the stream opened and its preface was written, not that the broker accepted
// the class. A refusal shows up later, as a status line or an event.
Result<mux::StreamPtr> OpenClass(const mux::SessionPtr& sess, const std::string& cls) {
  auto s = sess->OpenStream();
  if (!s.ok()) return s.err();
  // For "session" this sends {"class":"session"} and LF, with no spaces. The exact spelling
  // matters, as the refused preface further down shows.
  if (auto w = net::WriteString(**s, "{\"class\":\"" + cls + "\"}\n"); !w.err.ok()) return w.err;
  return s;
}

TEST(DevstackSession, LinkParsesAndEnrollsOnceThroughTheClientFlow) {
  DevstackProcess ds;
  ASSERT_TRUE(ds.Start()) << ds.StartError();
  auto parsed = uri::Parse(ds.EnrollLink());
  ASSERT_TRUE(parsed.ok()) << parsed.err().Text();
  ASSERT_EQ(parsed->Type, uri::URIType::Enroll);
  EXPECT_EQ(parsed->Enroll->BrokerURL, ds.Ready()["broker"].get<std::string>());
  EXPECT_NE(parsed->Enroll->E2ECASHA256, uri::kDevelopmentFixtureFingerprint);

  // Records what the flow hands over and returns a device with nothing but its ID set, so the flow
  // can finish without a real device store. The key, the broker CA path and the listen address are
  // not recorded.
  struct FakeStore : enrollflow::Store {
    std::string broker_url, server_name, e2e_ca_path;
    enrollment::EnrollResult result;
    Result<tunnelsession::Device> Add(const net::PKeyPtr&, const enrollment::EnrollResult& r,
                                      const std::string& brokerURL, const std::string&,
                                      const std::string& e2eCAPath, const std::string& e2eServerName,
                                      const std::string&) override {
      result = r;
      broker_url = brokerURL;
      server_name = e2eServerName;
      e2e_ca_path = e2eCAPath;
      tunnelsession::Device d;
      d.DeviceID = r.DeviceID;
      return d;
    }
  } store;
  testing::TempDir tmp("brm-devstack");
  const std::string& dir = tmp.path();
  enrollflow::Options opts;
  opts.DeviceName = "flow-device";
  opts.BrokerCAPEM = RootPEM();
  const std::string enroll_addr = ds.EnrollAddress();
  // Keeps the real enrollment client and changes just its TCP target. The address is copied into
  // the lambda, and the client is converted to the flow's own interface type.
  opts.NewClient = [enroll_addr](std::string_view pem) -> Result<std::shared_ptr<enrollflow::Client>> {
    auto c = enrollment::NewClient(pem, DialTo(enroll_addr));
    if (!c.ok()) return c.err();
    return std::shared_ptr<enrollflow::Client>(*c);
  };
  auto dev = enrollflow::Enroll(Context::Background(), store, dir, ds.EnrollLink(), opts);
  ASSERT_TRUE(dev.ok()) << dev.err().Text();
  EXPECT_EQ(store.server_name, devstack::kDefaultE2EServerName);
  // The stored URL carries the fixed session port 18443 and the path /client, whatever port this
  // devstack really listens on.
  EXPECT_EQ(store.broker_url, "wss://" + ds.Address() + ":18443/client");
  EXPECT_EQ(store.result.DeviceName, "flow-device");
  EXPECT_EQ(store.result.TenantID, "dev-tenant");
  EXPECT_EQ(store.result.UserID, 1);
  EXPECT_TRUE(std::filesystem::exists(store.e2e_ca_path));
  auto ev = ds.WaitEvent("enrolled");
  ASSERT_TRUE(ev);
  // Compares the two sides: the ID the devstack announced must be the one the client received and
  // passed to its store.
  EXPECT_EQ((*ev)["device_id"], store.result.DeviceID);

  // Same link, same store, second try. The token was spent by the first run, so the broker answers
  // 409, and its body is kept in the error text down to the final newline.
  auto again = enrollflow::Enroll(Context::Background(), store, dir, ds.EnrollLink(), opts);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().Text(), "enroll: broker status=409: {\"error\":\"enrollment token already used\"}\n");
}

TEST(DevstackSession, HelloThenSubstreamsReachTheInstallation) {
  DevstackProcess ds;
  ASSERT_TRUE(ds.Start()) << ds.StartError();
  Device d = Enroll(ds, ds.EnrollLink());
  ASSERT_TRUE(d.enrolled.Key);

  auto ws = DialBroker(ds, DeviceTLS(d));
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  auto ack_msg = Handshake(*ws, Hello("dev-tenant", "nonce-1"));
  ASSERT_TRUE(ack_msg.err.ok()) << ack_msg.err.Text();
  ASSERT_EQ(ack_msg.type, net::MessageType::kText);
  auto ack = ParseJSON(ack_msg.payload);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ((*ack)["protocol_version"], 2);
  // The hello offered exactly this one feature, and the ack has to name it back.
  EXPECT_EQ((*ack)["features"], JSON::array({"native_ssh_v1"}));
  for (const char* k :
       {"broker_session_id", "your_peer_id", "real_ip_pubkey_kid", "connect_session_id", "wss_conn_id"}) {
    ASSERT_TRUE((*ack)[k].is_string()) << k;
    EXPECT_FALSE((*ack)[k].get<std::string>().empty()) << k;
  }
  (*ws)->SetReadDeadline(std::nullopt);

  auto cfg = mux::DefaultConfig();
  cfg->LogOutput = mux::DiscardLogOutput();
  // The mux needs a byte stream, while a WebSocket delivers messages; the wrapper bridges the two.
  // It takes over the connection after the ack was read, so the ack can't be mistaken for mux
  // data.
  auto sess = mux::Client(std::make_shared<net::WebSocketByteConn>(*ws), cfg);
  ASSERT_TRUE(sess.ok());

  // "session": health over the pinned inner TLS, twice on one stream, the
  // second after the installation was switched to 503.
  auto st = OpenClass(*sess, "session");
  ASSERT_TRUE(st.ok());
  auto tls = InnerTLS(d, *st);
  ASSERT_TRUE(tls->Handshake().ok()) << "inner TLS";
  auto health = Get(*tls, d, "/api/health");
  ASSERT_TRUE(health.err.ok()) << health.err.Text();
  EXPECT_EQ(health.response.status_code, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  // The switch is made while the inner TLS connection is open, so the next request shows that it
  // applies to a stream already in use.
  ASSERT_TRUE(ds.Command({{"cmd", "health"}, {"status", 503}}));
  health = Get(*tls, d, "/api/health");
  ASSERT_TRUE(health.err.ok());
  EXPECT_EQ(health.response.status_code, 503);
  auto sub = ds.WaitEvent("substream");
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)["class"], "session");
  EXPECT_EQ((*sub)["device_id"], d.enrolled.Result.DeviceID);

  // A download arrives whole and in its generated order, with a ticket.
  EXPECT_EQ(Get(*tls, d, "/api/sessions/42/files/report.bin?size=300000").response.status_code, 401);
  const std::string ticket = MintTicket(*tls, d, ds, "42");
  ASSERT_FALSE(ticket.empty());
  // A ticket is minted for one session ID: "42" for the download path, "abc" for the WebSocket
  // path. The second is fetched now because this inner TLS connection is closed before the
  // WebSocket part begins.
  const std::string ws_ticket = MintTicket(*tls, d, ds, "abc");
  ASSERT_FALSE(ws_ticket.empty());
  auto file = Get(*tls, d, "/api/sessions/42/files/report.bin?size=300000&t=" + ticket);
  ASSERT_TRUE(file.err.ok()) << file.err.Text();
  ASSERT_EQ(file.body.size(), 300000u);
  // One flag gathers the result for all bytes, so a corrupt download reports one failure instead
  // of up to 300000.
  bool same = true;
  for (size_t i = 0; i < file.body.size(); ++i)
    same &= static_cast<uint8_t>(file.body[i]) == devstack::DownloadByte(i);
  EXPECT_TRUE(same);
  tls->Close();

  // A WebSocket upgrade on a fresh stream reaches the echo.
  auto wst = OpenClass(*sess, "session");
  ASSERT_TRUE(wst.ok());
  auto wtls = InnerTLS(d, *wst);
  ASSERT_TRUE(wtls->Handshake().ok());
  net::WebSocketDialOptions wo;
  // The connection handed over has already completed its inner TLS handshake. That is why the URL
  // below says ws and not wss: a second TLS layer would not be understood.
  wo.dial = [wtls](const Context&, std::string_view) -> Result<net::ConnPtr> { return net::ConnPtr(wtls); };
  // The ticket travels in the path, and its base64url form contains no slash, so it stays a single
  // path segment.
  auto echo = net::DialWebSocket(
      Context::Background(), "ws://" + d.link.E2EServerName + "/ws/abc/t/" + Base64URLEncode(ws_ticket), wo);
  ASSERT_TRUE(echo.ok()) << echo.err().Text();
  ASSERT_TRUE(((*echo)->WriteText("hi there")).ok());
  auto back = (*echo)->ReadMessage();
  ASSERT_TRUE(back.err.ok()) << back.err.Text();
  EXPECT_EQ(back.payload, "hi there");
  (*echo)->Close();

  // "native_ssh_v1": broker status, inner TLS, request line, status, echo.
  auto ns = OpenClass(*sess, "native_ssh_v1");
  ASSERT_TRUE(ns.ok());
  // This line arrives in the clear, ahead of the inner TLS. It must be read off first, or the TLS
  // client would take the JSON for a TLS record. The equal-looking line further down comes from
  // inside the encrypted connection.
  EXPECT_EQ(ReadLineFrom(**ns), "{\"v\":1,\"status\":\"ready\",\"reason\":\"\"}\n");
  auto stls = InnerTLS(d, *ns);
  ASSERT_TRUE(net::WriteString(*stls, "{\"v\":1,\"mode\":\"open\"}\n").err.ok());
  EXPECT_EQ(ReadLineFrom(*stls), "{\"v\":1,\"status\":\"ready\",\"reason\":\"\"}\n");
  ASSERT_TRUE(net::WriteString(*stls, "SSH-2.0-test\r\n").err.ok());
  // Ends the sending direction alone. The echo sees the end of its input and finishes, which lets
  // ReadAll reach the end of the stream, while the reading direction stays open for the echoed
  // bytes.
  ASSERT_TRUE(stls->CloseWrite().ok());
  auto echoed = net::ReadAll(*stls, 1024);
  ASSERT_TRUE(echoed.ok()) << echoed.err().Text();
  EXPECT_EQ(*echoed, "SSH-2.0-test\r\n");

  // A preface that is not the compact form is refused, not relayed.
  auto bad = (*sess)->OpenStream();
  ASSERT_TRUE(bad.ok());
  // The space after the colon is the sole difference from the preface that OpenClass sends.
  ASSERT_TRUE(net::WriteString(**bad, "{\"class\": \"session\"}\n").err.ok());
  auto refused = ds.WaitEvent("substream_refused");
  ASSERT_TRUE(refused);

  // Every WebSocket connection gets its own ids.
  auto ws2 = DialBroker(ds, DeviceTLS(d));
  ASSERT_TRUE(ws2.ok());
  // The same device and boot nonce connect again while the first session is still open. The two
  // connection-level IDs must differ, but broker_session_id stays the same for both.
  auto ack2 = ParseJSON(Handshake(*ws2, Hello("dev-tenant", "nonce-1")).payload);
  ASSERT_TRUE(ack2.ok());
  EXPECT_NE((*ack2)["connect_session_id"], (*ack)["connect_session_id"]);
  EXPECT_NE((*ack2)["wss_conn_id"], (*ack)["wss_conn_id"]);
  EXPECT_EQ((*ack2)["broker_session_id"], (*ack)["broker_session_id"]);
  (*sess)->Close();
}

TEST(DevstackSession, HelloRefusalsAndAckFaults) {
  DevstackProcess ds;
  ASSERT_TRUE(ds.Start()) << ds.StartError();
  Device d = Enroll(ds, ds.EnrollLink());
  ASSERT_TRUE(d.enrolled.Key);
  // Each call opens a connection of its own, because a hello is the first message on a connection
  // and a refused one ends it. Faults set by command therefore show up in the next call.
  auto dial = [&](const std::string& hello) {
    auto ws = DialBroker(ds, DeviceTLS(d));
    EXPECT_TRUE(ws.ok()) << ws.err().Text();
    return ws.ok() ? Handshake(*ws, hello) : net::WebSocketMessage{};
  };
  // The first hello binds the boot nonce.
  ASSERT_TRUE(dial(Hello("dev-tenant", "nonce-a")).err.ok());
  // Depends on the successful hello above: with "nonce-a" bound to the device, "nonce-b" is
  // refused. The later cases go back to "nonce-a" so that the nonce can't be the cause of their
  // refusals.
  EXPECT_EQ(Refusal(dial(Hello("dev-tenant", "nonce-b"))),
            std::make_pair(1008, std::string("invalid_boot_nonce")));
  EXPECT_EQ(Refusal(dial(Hello("other-tenant", "nonce-a"))),
            std::make_pair(1008, std::string("tenant_mismatch")));
  // This hello has no features list. It is answered with 1002 as a malformed hello, whereas a
  // well-formed one with wrong values gets 1008.
  EXPECT_EQ(Refusal(dial(R"({"protocol_version":2,"tenant_id":"dev-tenant","boot_nonce":"nonce-a"})")),
            std::make_pair(1002, std::string("invalid_hello")));

  // The mode holds until the next command, so it has to return to "normal" before the remaining
  // cases. Both faulty acks arrive as ordinary messages; the fault lies in their content, not in
  // the connection.
  ASSERT_TRUE(ds.Command({{"cmd", "hello_ack"}, {"mode", "version3"}}));
  auto v3 = dial(Hello("dev-tenant", "nonce-a"));
  ASSERT_TRUE(v3.err.ok());
  EXPECT_EQ((*ParseJSON(v3.payload))["protocol_version"], 3);
  ASSERT_TRUE(ds.Command({{"cmd", "hello_ack"}, {"mode", "malformed"}}));
  auto bad = dial(Hello("dev-tenant", "nonce-a"));
  ASSERT_TRUE(bad.err.ok());
  EXPECT_FALSE(ParseJSON(bad.payload).ok());
  ASSERT_TRUE(ds.Command({{"cmd", "hello_ack"}, {"mode", "normal"}}));

  // Refuses even the nonce that is bound and was accepted a moment ago.
  ASSERT_TRUE(ds.Command({{"cmd", "refuse_boot_nonce"}, {"on", true}}));
  EXPECT_EQ(Refusal(dial(Hello("dev-tenant", "nonce-a"))),
            std::make_pair(1008, std::string("invalid_boot_nonce")));
  ASSERT_TRUE(ds.Command({{"cmd", "refuse_boot_nonce"}, {"on", false}}));

  // Revocation closes the live session with 4001 and refuses the next dial.
  auto live = DialBroker(ds, DeviceTLS(d));
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE(Handshake(*live, Hello("dev-tenant", "nonce-a")).err.ok());
  auto rv = ds.Command({{"cmd", "revoke"}, {"device_id", d.enrolled.Result.DeviceID}});
  ASSERT_TRUE(rv);
  EXPECT_EQ((*rv)["event"], "revoked");
  (*live)->SetReadDeadline(Now() + std::chrono::seconds(5));
  // The deadline was renewed just above because the one set by Handshake had been running since
  // the hello.
  EXPECT_EQ(Refusal((*live)->ReadMessage()), std::make_pair(4001, std::string("cert_revoked")));
  // The dial itself still succeeds, as the lambda expects. The revoked device is turned away by a
  // close after its hello, not by a TLS failure.
  EXPECT_EQ(Refusal(dial(Hello("dev-tenant", "nonce-a"))), std::make_pair(4001, std::string("cert_revoked")));
}

TEST(DevstackSession, DeviceCertificateOfAnotherCAFailsTheTLSHandshake) {
  DevstackProcess ds;
  ASSERT_TRUE(ds.Start()) << ds.StartError();
  auto foreign_ca = testcerts::MakeCA("foreign CA");
  auto cert = testcerts::MakeClient(foreign_ca, "11111111-2222-4333-8444-555555555555");
  net::TLSConfig cfg;
  cfg.certificates.push_back(cert.certificate);
  // The client trusts the right broker root, which leaves its own certificate as the one thing
  // wrong in this handshake.
  cfg.root_cas = std::make_shared<net::CertPool>();
  cfg.root_cas->AppendCertsFromPEM(RootPEM());
  auto ws = DialBroker(ds, cfg);
  if (ws.ok()) {
    // TLS 1.3 lets the client finish first; the refusal then ends the
    // connection before any WebSocket answer.
    EXPECT_FALSE(Handshake(*ws, Hello("dev-tenant", "n")).err.ok());
  }
  // Either outcome above is acceptable, so the devstack's event is what proves that the refusal
  // came from the TLS stage.
  auto ev = ds.WaitEvent("session_refused");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["stage"], "tls");
}

TEST(DevstackSession, SubstreamFaultsAndDroppedConnections) {
  DevstackProcess ds;
  ASSERT_TRUE(ds.Start()) << ds.StartError();
  // Enrolls with a freshly issued link instead of the one from start-up, which also shows that the
  // devstack can hand out more than one.
  auto link = ds.Command({{"cmd", "issue_link"}});
  ASSERT_TRUE(link);
  ASSERT_NE((*link)["enroll_link"], ds.EnrollLink());
  Device d = Enroll(ds, (*link)["enroll_link"].get<std::string>());
  ASSERT_TRUE(d.enrolled.Key);
  auto ws = DialBroker(ds, DeviceTLS(d));
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE(Handshake(*ws, Hello("dev-tenant", "n")).err.ok());
  (*ws)->SetReadDeadline(std::nullopt);
  auto cfg = mux::DefaultConfig();
  cfg->LogOutput = mux::DiscardLogOutput();
  auto sess = mux::Client(std::make_shared<net::WebSocketByteConn>(*ws), cfg);
  ASSERT_TRUE(sess.ok());

  // In this mode opening the stream and writing the preface still succeed. The refusal is a status
  // line on the stream, not a mux error.
  ASSERT_TRUE(ds.Command({{"cmd", "substreams"}, {"mode", "refuse"}}));
  auto refused = OpenClass(*sess, "native_ssh_v1");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(ReadLineFrom(**refused), "{\"v\":1,\"status\":\"busy\",\"reason\":\"stream_limit\"}\n");

  ASSERT_TRUE(ds.Command({{"cmd", "substreams"}, {"mode", "stall"}}));
  auto stalled = OpenClass(*sess, "native_ssh_v1");
  ASSERT_TRUE(stalled.ok());
  (*stalled)->SetReadDeadline(Now() + std::chrono::milliseconds(300));
  uint8_t b;
  // Silence is what is tested: the 300 ms deadline turns it into a timeout, while a status line or
  // a closed stream would give a different result.
  EXPECT_TRUE((*stalled)->Read(std::span<uint8_t>(&b, 1)).err.Timeout());

  auto dropped = ds.Command({{"cmd", "drop_connections"}});
  ASSERT_TRUE(dropped);
  // One, because this test opened a single broker connection; its streams don't count separately.
  EXPECT_EQ((*dropped)["dropped"], 1);
  // Waits for the client side to notice the loss by itself, since the test hasn't closed the
  // session.
  EXPECT_TRUE((*sess)->CloseChan().WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ds.WaitEvent("session_closed"));
}

// The state folder: written owner-only, and a state that cannot serve is
// reported and left as it is, never replaced by a fresh one.
TEST(DevstackSession, StateFolderIsPrivateAndABadStateIsReportedNotReplaced) {
  brm::testing::TempDir tmp;
  // The test doesn't create this subfolder, so the permissions checked below are those the
  // devstack gave it.
  const std::string dir = tmp.path() + "/state";
  {
    // The inner scope destroys this process object before its state file is overwritten below.
    DevstackProcess ds;
    ASSERT_TRUE(ds.Start({"--state-dir", dir})) << ds.StartError();
    EXPECT_EQ(ds.Ready()["state_dir"], dir);
    EXPECT_EQ(ds.Ready()["devices"], JSON::array());
  }
  namespace fs = std::filesystem;
  // Masking with perms::all drops the set-ID and sticky bits, so the comparison is with exactly
  // 0700, and with 0600 for the file.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir + "/state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Three ways to be unusable: text that isn't JSON, a document with version 2, and a version 1
  // document whose broker_ca is empty.
  for (const std::string bad : {"not json", R"({"version":2})", R"({"version":1,"broker_ca":{}})"}) {
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the process starts.
    std::ofstream(dir + "/state.json", std::ios::trunc) << bad;
    DevstackProcess ds;
    EXPECT_FALSE(ds.Start({"--state-dir", dir})) << bad;
    EXPECT_NE(
        ds.StartError().find("state folder (remove " + dir + " to start afresh): " + dir + "/state.json"),
        std::string::npos)
        << ds.StartError();
    // Reads the file again after the failed start, to prove that the devstack didn't rewrite it.
    std::ifstream in(dir + "/state.json");
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), bad);
  }
}

TEST(DevstackSession, StopsCleanlyOnSigterm) {
  DevstackProcess ds;
  ASSERT_TRUE(ds.Start()) << ds.StartError();
  ds.Signal(SIGTERM);
  // The event must come before the exit, and the status 0 below shows an orderly shutdown, not a
  // death by signal.
  auto ev = ds.WaitEvent("stopped");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["reason"], "sigterm");
  EXPECT_EQ(ds.Wait(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace brm
