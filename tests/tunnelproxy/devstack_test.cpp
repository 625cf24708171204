// The proxy against the development deployment, through a real broker
// session, real "session" pools (or none), the real step-up store and tickets
// minted by the installation: what a browser (curl, or a raw client where the
// bytes matter) sees.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "base/task.h"
#include "brokerauth/client.h"
#include "brokerstepup/bnonce.h"
#include "brokerstepup/store.h"
#include "brokerstepup/ticketstore.h"
#include "net/bufio.h"
#include "net/socket.h"
#include "tests/testing/devstack_api.h"
#include "tests/tunnelproxy/events.h"
#include "tunnelproxy/forward.h"
#include "tunnelsession/session_opener.h"

namespace brm::tunnelproxy {
namespace {

namespace http = net::http;
using brm::testing::DevstackAPI;

// Tickets as the connection engine provides them: cached per session id and
// broker connection, minted with the current step-up token when missing.
class MintingTickets : public TicketProvider {
 public:
  MintingTickets(std::shared_ptr<brokerauth::Client> client, std::shared_ptr<brokerstepup::Store> stepUp)
      : client_(std::move(client)), stepUp_(std::move(stepUp)) {}
  Ticket Get(const std::string& sid, const std::string& conn) override {
    brokerstepup::TicketLookup t = store_.Get(sid, conn);
    return {t.Ticket, t.ok};
  }
  Ticket EnsureFresh(const Context& ctx, const std::string& sid, const std::string& conn) override {
    if (Ticket t = Get(sid, conn); t.ok) return t;
    brokerstepup::StepUpToken tok = stepUp_->Get();
    if (!tok.ok) return {};
    auto r = client_->SessionTicket(ctx, sid, tok.Token, tok.BNonce);
    if (!r.ok()) return {};
    store_.Set(sid, r->Ticket, r->ExpiresAt, conn);
    ++minted;
    return {r->Ticket, true};
  }
  void Clear(const std::string& sid) override { store_.Clear(sid); }
  std::atomic<int> minted{0};

 private:
  std::shared_ptr<brokerauth::Client> client_;
  std::shared_ptr<brokerstepup::Store> stepUp_;
  brokerstepup::TicketStore store_;
};

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string SHA256Hex(const std::function<void(EVP_MD_CTX*)>& feed) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  feed(md.get());
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
  return HexLower(std::string(reinterpret_cast<char*>(d), len));
}

// The installation's generated download: byte i is (i*7 + i/4096) mod 256.
std::string PatternSHA256(uint64_t size) {
  return SHA256Hex([size](EVP_MD_CTX* md) {
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t off = 0; off < size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((off + i) * 7 + (off + i) / 4096);
      EVP_DigestUpdate(md, buf.data(), n);
      off += n;
    }
  });
}

// A masked client frame (FIN, text) with a short payload.
std::string ClientTextFrame(const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// Reads one unmasked short server frame's payload.
std::string ReadServerFrame(net::BufReader& br) {
  uint8_t h[2];
  for (auto& b : h) {
    auto r = br.ReadByte();
    if (!r.ok()) return "<" + r.err().Text() + ">";
    b = *r;
  }
  std::string payload(h[1] & 0x7f, '\0');
  for (auto& c : payload) {
    auto r = br.ReadByte();
    if (!r.ok()) return "<" + r.err().Text() + ">";
    c = static_cast<char>(*r);
  }
  return payload;
}

class ProxyDevstack : public ::testing::TestWithParam<bool> {
 protected:
  bool Pooled() const { return GetParam(); }

  void Start(std::vector<std::string> flags = {}) {
    ASSERT_TRUE(std::filesystem::exists(brm::testing::kDevstackBinary))
        << brm::testing::kDevstackBinary << " is missing: build the brm-devstack target";
    if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    started_ = true;
    ASSERT_EQ(api_.Start(std::move(flags)), "");
    api_.Secret(api_.Password());
    api_.Secret(api_.ds().Ready()["totp_secret"].get<std::string>());
    client_ = std::make_shared<brokerauth::Client>(api_.SessionPool(), api_.ServerName());
    tickets_ = std::make_shared<MintingTickets>(client_, store_);

    RunOptions o;
    o.listenAddr = "127.0.0.1:0";
    o.tlsConfig = *api_.InstallationTLS();
    o.e2eServerName = api_.ServerName();
    // Connection tasks may outlive the proxy's accept loop for a moment.
    o.emitter = EventEmitterFunc([ev = eventsPtr_](const std::string& n, const JSON& a) { ev->Add(n, a); });
    o.stepUp = StepUpStoreProvider(store_);
    o.tickets = tickets_;
    auto session = api_.Session();
    o.wssConnID = tunnelsession::WSSConnIDFunc([session] { return session->WSSConnID(); });
    o.tracker = tracker_;
    o.forward.handshakeTimeout = 2s;
    o.forward.openTimeout = 3s;
    auto opener = SessionStreamOpener(tunnelsession::NewSessionOpener(session));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    std::shared_ptr<tunnelsession::LeaseProvider> pool;
    if (Pooled()) pool = api_.SessionPool();
    done_ = Go("devstack-proxy", [ctx = ctx, opener, pool, o] {
      if (pool)
        RunWithPool(ctx, opener, pool, o);
      else
        tunnelproxy::Run(ctx, opener, o);
    });
    auto ready = events_.WaitFor("tunnel:listener_ready");
    ASSERT_TRUE(ready) << "the proxy did not start";
    base_ = "http://" + ready->arg.get<std::string>();
    addr_ = ready->arg.get<std::string>();
  }
  void TearDown() override {
    if (cancel_) {
      cancel_();
      done_.Wait();
    }
    if (!started_) return;
    api_.Stop();
    for (const auto& leak : api_.Leaks()) ADD_FAILURE() << leak;
  }

  void StepUp() {
    auto bnonce = brokerstepup::GenerateBNonce();
    ASSERT_TRUE(bnonce.ok());
    const std::string code = api_.Code();
    api_.Secret(code);
    auto r = client_->StepUp(Context::Background(), code, *bnonce);
    ASSERT_TRUE(r.ok()) << r.err().Text();
    api_.Secret(r->Token);
    store_->Set(r->Token, r->ExpiresAt, *bnonce, store_->Generation());
  }
  JSON Cmd(JSON cmd) {
    auto ev = api_.ds().Command(std::move(cmd));
    EXPECT_TRUE(ev && (*ev)["event"] == "ok") << (ev ? ev->dump() : "no answer");
    return ev ? *ev : JSON();
  }
  std::string Curl(const std::string& args) { return Shell("curl -sS --max-time 60 -H 'Expect:' " + args); }
  net::ConnPtr Dial() {
    auto c = net::DialTCP(Context::Background(), addr_);
    EXPECT_TRUE(c.ok());
    (*c)->SetReadDeadline(Now() + 60s);
    return *c;
  }

  DevstackAPI api_;
  std::shared_ptr<brokerauth::Client> client_;
  std::shared_ptr<brokerstepup::Store> store_ = std::make_shared<brokerstepup::Store>();
  std::shared_ptr<MintingTickets> tickets_;
  ActivityTrackerPtr tracker_ = NewActivityTracker();
  std::shared_ptr<testing::Recorder> eventsPtr_ = std::make_shared<testing::Recorder>();
  testing::Recorder& events_ = *eventsPtr_;
  std::unique_ptr<brm::testing::TempDir> testing_tmp_;
  std::string base_, addr_;
  CancelFunc cancel_;
  Signal done_;
  bool started_ = false;
};

TEST_P(ProxyDevstack, ARealClientReachesPagesDownloadsUploadsAndWebSockets) {
  Start();
  // Pages and assets on one client connection: kept open with a pool, one
  // connection per request without.
  std::string pages = Curl("-o /dev/null -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " +
                           base_ + "/ " + base_ + "/app/app.js " + base_ + "/app/style.css");
  EXPECT_EQ(pages, Pooled() ? "200 1\n200 0\n200 0\n" : "200 1\n200 1\n200 1\n");

  StepUp();
  // A download: no ticket yet, so the installation refuses the first try
  // and the proxy retries once with a fresh ticket.
  const uint64_t size = 48ull << 20;
  std::string got =
      Curl("-f " + base_ + "/api/sessions/demo/files/d.bin?size=" + std::to_string(size) + " | sha256sum");
  EXPECT_EQ(got.substr(0, 64), PatternSHA256(size)) << got;
  EXPECT_EQ(tickets_->minted, 1);
  EXPECT_TRUE(events_.Named("tunnel:ticket_required").empty());

  // A 32 MiB upload with the step-up token injected.
  testing_tmp_ = std::make_unique<brm::testing::TempDir>("brm-upload");
  const std::string file = testing_tmp_->path() + "/upload.bin";
  std::string bytes(32u << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31) ^ (i >> 13));
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // As curl sends a body this large: behind "Expect: 100-continue", which
  // the proxy answers (a wait longer than the run turns a missing answer
  // into a failure).
  std::string up = Shell("curl -sS --max-time 60 --expect100-timeout 120 -f --data-binary @" + file +
                         " -H 'Content-Type: application/octet-stream' " + base_ + "/api/uploads");
  auto answer = ParseJSON(up);
  ASSERT_TRUE(answer.ok()) << up;
  EXPECT_EQ((*answer)["bytes"], bytes.size());
  EXPECT_EQ((*answer)["sha256"],
            SHA256Hex([&](EVP_MD_CTX* md) { EVP_DigestUpdate(md, bytes.data(), bytes.size()); }));

  // A WebSocket echo: a frame right behind the upgrade request, and the
  // installation's greeting right behind its 101.
  net::ConnPtr c = Dial();
  net::WriteString(*c,
                   "GET /ws/chat?greet HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                       ClientTextFrame("ping behind the upgrade"));
  net::BufReader br(*c);
  auto resp = http::ReadResponse(br, nullptr);
  ASSERT_TRUE(resp.ok()) << resp.err().Text();
  EXPECT_EQ(resp->status_code, 101);
  EXPECT_EQ(resp->header.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(ReadServerFrame(br), "hello from the installation");
  EXPECT_EQ(ReadServerFrame(br), "ping behind the upgrade");
  net::WriteString(*c, ClientTextFrame("second"));
  EXPECT_EQ(ReadServerFrame(br), "second");
  c->Close();
  auto done = events_.WaitFor("tunnel:bytes_out");
  ASSERT_TRUE(done);
  EXPECT_EQ(events_.Named("tunnel:bytes_out")[0], 29 + 12);
  EXPECT_EQ(tickets_->minted, 2) << "the WebSocket got a ticket of its own";
  EXPECT_EQ(api_.Evictions(), std::vector<std::string>{});
}

TEST_P(ProxyDevstack, StepUpInjectionRotationAndTheRetryRules) {
  Start();
  // Without a token the installation refuses, and the browser gets the
  // step-up answer byte for byte.
  net::ConnPtr c = Dial();
  net::WriteString(*c, "GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(*net::ReadAll(*c), std::string(kStepUpRequired503));
  EXPECT_TRUE(events_.WaitFor("tunnel:step_up_required"));

  StepUp();
  const std::string first = store_->Get().Token;
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base_ + "/api/me"), "200");
  // A rotation: stored, and the browser sees neither the headers nor the token.
  Cmd({{"cmd", "rotate_next"}});
  std::string rotated = Curl("-D - " + base_ + "/reports/weekly");
  EXPECT_TRUE(rotated.starts_with("HTTP/1.1 200 OK")) << rotated;
  EXPECT_EQ(ToLower(rotated).find("x-bm-broker"), std::string::npos) << rotated;
  const std::string second = store_->Get().Token;
  api_.Secret(second);
  EXPECT_NE(second, first);
  EXPECT_GT(tracker_->StopIdleWindow(), 0s) << "the rotation's idle time-out reached the tracker";
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base_ + "/api/me"), "200") << "the rotated token works";

  // A token the installation no longer accepts is cleared once refused.
  Cmd({{"cmd", "expire_tokens"}});
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base_ + "/api/me"), "503");
  EXPECT_FALSE(store_->Get().ok);

  // Tickets that cannot be had: the download's 401 reaches the browser with
  // "tunnel:ticket_required", the WebSocket gets 503 "step-up required".
  StepUp();
  Cmd({{"cmd", "rate_limit"}, {"on", true}, {"retry_after", 0}});
  std::string refused = Curl("-D - " + base_ + "/api/sessions/s7/files/x.bin?size=10");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized")) << refused;
  EXPECT_NE(refused.find("step_up_required"), std::string::npos);
  auto tr = events_.WaitFor("tunnel:ticket_required");
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->arg, (JSON{{"kind", "file"},
                           {"session_id", "s7"},
                           {"request_url", "/api/sessions/s7/files/x.bin?size=10"}}));
  std::string ws = Curl("-D - -H 'Upgrade: websocket' -H 'Connection: Upgrade' " + base_ + "/ws/s7");
  EXPECT_TRUE(ws.starts_with("HTTP/1.1 503 Service Unavailable")) << ws;
}

TEST_P(ProxyDevstack, FaultsNeverPassABrokenAnswerOrReplayASentPost) {
  Start();
  StepUp();
  // 5xx and 429 answers pass as they are and leave the connection reusable.
  Cmd({{"cmd", "fail_path"}, {"path", "/api/me"}, {"status", 503}, {"reason", "maintenance"}});
  std::string failed = Curl("-D - " + base_ + "/api/me");
  EXPECT_TRUE(failed.starts_with("HTTP/1.1 503 Service Unavailable")) << failed;
  EXPECT_NE(failed.find("maintenance"), std::string::npos);
  Cmd({{"cmd", "fail_path"}, {"path", "/api/me"}, {"status", 429}, {"reason", "rate_limited"}});
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base_ + "/api/me"), "429");
  Cmd({{"cmd", "fail_path"}, {"path", "/api/me"}, {"status", 0}});
  EXPECT_EQ(api_.Evictions(), std::vector<std::string>{});

  // The broker connection drops in the middle of a download: the browser's
  // connection closes short of the announced length.
  {
    net::ConnPtr c = Dial();
    const int64_t size = 512ll << 20;
    net::WriteString(*c,
                     "GET /static/blob.bin?size=" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    net::BufReader br(*c);
    auto resp = http::ReadResponse(br, nullptr);
    ASSERT_TRUE(resp.ok()) << resp.err().Text();
    EXPECT_EQ(resp->content_length, size);
    std::vector<uint8_t> buf(1 << 16);
    int64_t got = 0;
    Error end;
    bool dropped = false;
    for (;;) {
      net::IOResult r = resp->body->Read(std::span<uint8_t>(buf.data(), buf.size()));
      got += static_cast<int64_t>(r.n);
      if (!dropped && got >= (4 << 20)) {
        dropped = true;
        Cmd({{"cmd", "drop_connections"}});
      }
      if (!r.err.ok()) {
        end = r.err;
        break;
      }
    }
    EXPECT_LT(got, size);
    EXPECT_TRUE(end.Is(ErrUnexpectedEOF)) << end.Text();
  }

  // A POST whose bytes went out is not sent again when the connection
  // breaks under it.
  {
    const std::string body(8u << 20, 'u');
    net::ConnPtr c = Dial();
    net::WriteString(
        *c, "POST /api/uploads?pause_after=1048576&pause_ms=1500 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(api_.ds().WaitEvent("upload_paused", 20s));
    Cmd({{"cmd", "drop_connections"}});
    auto all = net::ReadAll(*c);
    ASSERT_TRUE(all.ok()) << all.err().Text();
    EXPECT_TRUE(all->starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << all->substr(0, 80);
    auto up = api_.ds().WaitEvent("upload", 10s);
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)["complete"], false);
    EXPECT_FALSE(api_.ds().WaitEvent("upload_paused", 500ms)) << "the POST was sent again";
    EXPECT_EQ(events_.Named("tunnel:proxy_replay_error").size(), 1u);
  }
}

TEST_P(ProxyDevstack, AStalledSubstreamGivesAnAnswerInsteadOfAHang) {
  Start();
  Cmd({{"cmd", "substreams"}, {"mode", "stall"}});
  // Pooled connections opened before the stall would still serve; a redial
  // makes all of them useless, so the request needs a new one.
  if (Pooled()) Cmd({{"cmd", "drop_connections"}});
  std::string ans = Curl("-D - " + base_ + "/api/health");
  EXPECT_TRUE(ans.starts_with("HTTP/1.1 502 Bad Gateway")) << ans;
  auto err = events_.WaitFor("tunnel:error");
  ASSERT_TRUE(err);
  // The pool runs the handshake of its connections itself.
  EXPECT_TRUE(err->arg.get<std::string>().starts_with(Pooled() ? "E2E TLS handshake: "
                                                               : "E2E TLS handshake: tls_handshake: "))
      << err->arg;
  Cmd({{"cmd", "substreams"}, {"mode", "normal"}});
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base_ + "/api/health"), "200");
}

TEST_P(ProxyDevstack, BrowserConnectionsHeldOpenOutnumberingThePoolAreEachAnswered) {
  Start();
  // Four times the pool's connections, all kept open by the browser: a
  // pooled connection must go back after each answer, not when the browser
  // leaves, or the third browser would wait for the pool's acquire time-out.
  const int64_t configured = Pooled() ? api_.SessionPool()->Stats().Configured : 2;
  const int browsers = static_cast<int>(4 * configured);
  struct Browser {
    net::ConnPtr conn;
    std::unique_ptr<net::BufReader> reader;
  };
  std::vector<Browser> open;
  for (int i = 0; i < browsers; ++i) {
    net::ConnPtr c = Dial();
    open.push_back({c, std::make_unique<net::BufReader>(*c)});
  }
  // Without a pool every connection carries one request only.
  for (int round = 0; round < (Pooled() ? 2 : 1); ++round) {
    for (int i = 0; i < browsers; ++i) {
      net::WriteString(*open[i].conn, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
      auto resp = http::ReadResponse(*open[i].reader, nullptr);
      ASSERT_TRUE(resp.ok()) << "browser " << i << ", round " << round << ": " << resp.err().Text();
      ASSERT_EQ(resp->status_code, 200) << "browser " << i << ", round " << round;
      EXPECT_EQ(resp->close, !Pooled());
      ASSERT_TRUE(http::ReadBody(resp->body).ok());
    }
  }
  if (!Pooled()) return;
  tunnelsession::PoolStats st = api_.SessionPool()->Stats();
  EXPECT_LE(st.Open, configured);
  EXPECT_EQ(st.Waiting, 0);
  // The last lease goes back right after its answer was written.
  for (auto until = Now() + 10s; st.Busy != 0 && Now() < until; st = api_.SessionPool()->Stats())
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(st.Busy, 0) << "leases held while their browsers only keep the connection open";
}

INSTANTIATE_TEST_SUITE_P(Pools, ProxyDevstack, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Pooled" : "Unpooled";
                         });

}  // namespace
}  // namespace brm::tunnelproxy
