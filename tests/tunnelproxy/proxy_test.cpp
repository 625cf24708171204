#include "tunnelproxy/proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "mux/session.h"
#include "net/socket.h"

namespace brm::tunnelproxy {
namespace {

struct Event {
  std::string name;
  std::string arg;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Event& e) { return o << e.name << "(" << e.arg << ")"; }

class Recorder {
 public:
  void Add(const std::string& name, const JSON& args) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back({name, args.at(0).is_string() ? args.at(0).get<std::string>() : args.at(0).dump()});
    cv_.notify_all();
  }
  // Waits (bounded only against a hang) for the n-th event of that name.
  Event WaitFor(const std::string& name, int n = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    Event found;
    cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      int seen = 0;
      for (const Event& e : events_)
        if (e.name == name && ++seen == n) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Event> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

struct Forwarded {
  std::string method, uri, connection, body;
  bool close = false;
  RequestRoute route;
};

// Answers every forwarded request itself with "<class> <uri>" and records
// what the driver handed over.
class StandInForwarder : public RequestForwarder {
 public:
  bool forwardRegularHTTP(const Context&, net::Conn& browser, net::http::Request& req, StreamOpener&,
                          tunnelsession::LeaseProvider*, const ProxyDeps&,
                          const RequestRoute& route) override {
    Forwarded f{req.method,
                req.url.RequestURI(),
                req.header.Get("Connection"),
                *net::http::ReadBody(req.body),
                req.close,
                route};
    std::string body = route.cls + " " + f.uri;
    net::WriteString(browser,
                     "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(f);
    return closeAfter;
  }
  void handleWebSocketOneShot(const Context&, net::ConnPtr browser, RequestReaderPtr, net::http::Request& req,
                              StreamOpener&, const ProxyDeps&, const RequestRoute& route) override {
    net::WriteString(*browser, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back({"upgrade", req.url.RequestURI(), "", "", false, route});
  }
  Error ensureAndInjectWSTicket(const Context&, net::http::Request&, const ProxyDeps&,
                                const RequestRoute&) override {
    return Error::New("no ticket");
  }
  std::vector<Forwarded> Seen() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }

  bool closeAfter = false;
  std::mutex mu;
  std::vector<Forwarded> seen;
};

class NoLeases : public tunnelsession::LeaseProvider {
 public:
  Result<tunnelsession::LeaseToken> Acquire(const Context&) override { return Error::New("unused"); }
  tunnelsession::PoolPurpose Purpose() const override { return tunnelsession::PoolPurpose{"session"}; }
};

// A multiplexer pair whose far side takes every stream and closes it.
struct MuxPair {
  mux::SessionPtr client, server;
  Signal acceptor;
  MuxPair() {
    auto pair = net::SocketPair();
    client = *mux::Client(pair->a);
    server = *mux::Server(pair->b);
    acceptor = Go("test-mux-acceptor", [s = server] {
      for (;;) {
        auto st = s->AcceptStream();
        if (!st.ok()) return;
        (*st)->Close();
      }
    });
  }
  ~MuxPair() {
    client->Close();
    server->Close();
    acceptor.Wait();
  }
};

class ProxyTest : public ::testing::Test {
 protected:
  void Start(bool withLeases, int64_t maxBody = kDefaultMaxRequestBody, std::string addr = "127.0.0.1:0") {
    auto deps = std::make_shared<ProxyDeps>();
    deps->emitter = EventEmitterFunc([this](const std::string& n, const JSON& a) { events.Add(n, a); });
    deps->forwarder = forwarder;
    deps->intake.max_body = maxBody;
    auto opener = StreamOpenerFunc([this](const Context&) { return mux_.client->OpenStream(); });
    std::shared_ptr<tunnelsession::LeaseProvider> leases;
    if (withLeases) leases = std::make_shared<NoLeases>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    done_ = Go("test-proxy", [this, ctx = ctx, addr, opener, leases, deps] {
      result_ = runWithOpenerAndPool(ctx, addr, opener, leases, deps);
    });
    listenAddr = events.WaitFor("tunnel:listener_ready").arg;
    ASSERT_FALSE(listenAddr.empty());
  }
  Error Stop() {
    if (cancel_) cancel_();
    done_.Wait();
    cancel_ = nullptr;
    return result_;
  }
  void TearDown() override {
    if (cancel_) Stop();
  }
  net::ConnPtr Dial() {
    auto c = net::DialTCP(Context::Background(), listenAddr);
    EXPECT_TRUE(c.ok());
    (*c)->SetReadDeadline(Now() + std::chrono::seconds(30));
    return *c;
  }
  // Sends bytes and reads everything until the proxy closes the connection.
  std::string Exchange(const std::string& bytes) {
    net::ConnPtr c = Dial();
    net::WriteString(*c, bytes);
    auto all = net::ReadAll(*c);
    return all.ok() ? *all : "<" + all.err().Text() + ">";
  }
  // One response framed by Content-Length on a kept connection.
  std::string ReadResponse(net::Conn& c) {
    std::string out;
    uint8_t b;
    while (!out.ends_with("\r\n\r\n")) {
      if (!c.Read(std::span<uint8_t>(&b, 1)).err.ok()) return out + "<eof>";
      out.push_back(static_cast<char>(b));
    }
    size_t at = out.find("Content-Length: ");
    size_t n = std::stoul(out.substr(at + 16));
    std::string body(n, '\0');
    net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), n));
    return out + body;
  }

  Recorder events;
  std::shared_ptr<StandInForwarder> forwarder = std::make_shared<StandInForwarder>();
  std::string listenAddr;

 private:
  MuxPair mux_;
  CancelFunc cancel_;
  Signal done_;
  Error result_;
};

std::string plain(int status, const std::string& reason, const std::string& msg,
                  const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(msg.size() + 1) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + msg + "\n";
}

TEST_F(ProxyTest, RefusalsAnswerCloseAndReport) {
  Start(true, 16);
  struct Case {
    std::string request;
    std::string answer;
    Event event;
  };
  const Case cases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       plain(405, "Method Not Allowed", "method not allowed"),
       {"tunnel:proxy_connect_blocked", "example.com:443"}},
      {"GET /api/me/totp/setup HTTP/1.1\r\nHost: x\r\n\r\n",
       plain(403, "Forbidden", "credential-grade requires internal UI"),
       {"tunnel:proxy_sensitive_denied", "/api/me/totp/setup"}},
      {"GET /a/../auth/logout HTTP/1.1\r\nHost: x\r\n\r\n",
       plain(403, "Forbidden", "endpoint not available"),
       {"tunnel:proxy_blocked", "/auth/logout"}},
      {"GET /api%2Fhealth HTTP/1.1\r\nHost: x\r\n\r\n",
       plain(403, "Forbidden", "endpoint not available"),
       {"tunnel:proxy_blocked", ""}},
      {"GET x:api/me/totp/setup HTTP/1.1\r\nHost: x\r\n\r\n",
       plain(403, "Forbidden", "endpoint not available"),
       {"tunnel:proxy_blocked", ""}},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na",
       plain(400, "Bad Request", "bad request"),
       {"tunnel:proxy_bad_request", "ambiguous duplicate content-length"}},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1 \r\na\r\n0\r\n\r\n",
       plain(400, "Bad Request", "bad request"),
       {"tunnel:proxy_bad_request", "invalid chunk size"}},
      {"GET / HTTP/1.1\r\nHost: x\r\nbad header\r\n\r\n",
       plain(400, "Bad Request", "bad request"),
       {"tunnel:proxy_bad_request", "http: bad field"}},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n",
       plain(413, "Request Entity Too Large", "request body too large"),
       {"tunnel:proxy_bad_request", "request body too large"}},
      {"GET /ws/abc HTTP/1.1\r\nHost: x\r\n\r\n",
       plain(503, "Service Unavailable", "step-up required", "Retry-After: 5\r\n"),
       {"tunnel:step_up_required", ""}},
  };
  std::map<std::string, int> count;
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(c.request), c.answer) << c.request;
    EXPECT_EQ(events.WaitFor(c.event.name, ++count[c.event.name]), c.event) << c.request;
  }
  EXPECT_TRUE(forwarder->Seen().empty());
  EXPECT_TRUE(Stop().Is(context::Canceled));
}

TEST_F(ProxyTest, KeepAliveRequestByRequestWithLeases) {
  Start(true);
  net::ConnPtr c = Dial();
  net::WriteString(*c, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(ReadResponse(*c), "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\npublic /api/health");
  net::WriteString(
      *c, "POST /api/sessions/42/files/f?t=1&b=2&a=3 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(ReadResponse(*c),
            "HTTP/1.1 200 OK\r\nContent-Length: 48\r\n\r\nstepup_required /api/sessions/42/files/f?a=3&b=2");
  net::WriteString(*c, "GET /static/x.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadResponse(*c), "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nbootstrap_static /static/x.css");
  uint8_t b;
  EXPECT_TRUE(c->Read(std::span<uint8_t>(&b, 1)).err.Is(ErrEOF)) << "the browser asked to close";

  std::vector<Forwarded> seen = forwarder->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, "");
  EXPECT_FALSE(seen[0].close);
  EXPECT_FALSE(seen[0].route.browserClose);
  EXPECT_EQ(seen[1].body, "hi");
  EXPECT_EQ(kindString(seen[1].route.kind), "file");
  EXPECT_EQ(seen[1].route.sessionID, "42");
  EXPECT_EQ(seen[1].route.requestURI, "/api/sessions/42/files/f?a=3&b=2");
  EXPECT_TRUE(seen[2].route.browserClose);
  EXPECT_EQ(seen[0].route.requestURI, "") << "only step-up requests carry a ticket target";
  const std::string remote = events.WaitFor("tunnel:local_accept").arg;
  EXPECT_EQ(events.WaitFor("tunnel:session_done", 3).arg, remote + "|http_request");
}

TEST_F(ProxyTest, WithoutLeasesEachConnectionCarriesOneRequest) {
  Start(false);
  net::ConnPtr c = Dial();
  net::WriteString(*c, "GET /app/x HTTP/1.1\r\nHost: x\r\n\r\nGET /app/y HTTP/1.1\r\nHost: x\r\n\r\n");
  auto all = net::ReadAll(*c);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\nbootstrap_static /app/x");
  std::vector<Forwarded> seen = forwarder->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].connection, "close");
  EXPECT_TRUE(seen[0].close);
}

TEST_F(ProxyTest, ForwarderAskingToCloseEndsTheConnection) {
  forwarder->closeAfter = true;
  Start(true);
  net::ConnPtr c = Dial();
  net::WriteString(*c, "GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadResponse(*c), "HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\nbootstrap_static /app/x");
  uint8_t b;
  EXPECT_TRUE(c->Read(std::span<uint8_t>(&b, 1)).err.Is(ErrEOF));
}

TEST_F(ProxyTest, WebSocketUpgradeIsHandedOver) {
  Start(true);
  EXPECT_EQ(Exchange("GET /ws/s1/t/tk HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: keep-alive, "
                     "Upgrade\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  std::vector<Forwarded> seen = forwarder->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "upgrade");
  EXPECT_EQ(seen[0].uri, "/ws/s1");
  EXPECT_EQ(seen[0].route.sessionID, "s1");
}

TEST_F(ProxyTest, SilentCloseAndCancellationClosesIdleConnections) {
  Start(true);
  {
    net::ConnPtr quiet = Dial();
    events.WaitFor("tunnel:local_accept");
    quiet->Close();
  }
  net::ConnPtr idle = Dial();
  events.WaitFor("tunnel:local_accept", 2);
  EXPECT_TRUE(Stop().Is(context::Canceled));
  uint8_t b;
  net::IOResult r = idle->Read(std::span<uint8_t>(&b, 1));
  EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Text();
  for (const Event& e : events.All())
    EXPECT_TRUE(e.name == "tunnel:listener_ready" || e.name == "tunnel:local_accept") << e;
  EXPECT_FALSE(net::DialTCP(Context::Background(), listenAddr).ok()) << "the listener is closed";
}

TEST(ProxyStartTest, LoopbackOnlyAndPreflight) {
  auto deps = std::make_shared<ProxyDeps>();
  std::vector<std::string> names;
  deps->emitter = EventEmitterFunc([&](const std::string& n, const JSON&) { names.push_back(n); });
  deps->forwarder = std::make_shared<StandInForwarder>();
  MuxPair mux;
  auto ok = StreamOpenerFunc([&](const Context&) { return mux.client->OpenStream(); });
  for (std::string addr : {"0.0.0.0:0", "192.0.2.1:0", "[::]:0", "localhost:0"}) {
    Error e = runWithOpenerAndPool(Context::Background(), addr, ok, nullptr, deps);
    EXPECT_EQ(e.Text(), "listen " + addr + ": tunnelproxy: listen address must be a loopback IP");
  }
  auto failing =
      StreamOpenerFunc([](const Context&) -> Result<mux::StreamPtr> { return Error::New("no session"); });
  Error e = runWithOpenerAndPool(Context::Background(), "127.0.0.1:0", failing, nullptr, deps);
  EXPECT_EQ(e.Text(), "preflight broker handshake: no session");
  EXPECT_TRUE(names.empty()) << "nothing listened";

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string ready;
  deps->emitter = EventEmitterFunc([&, cancel = cancel](const std::string& n, const JSON& a) {
    if (n == "tunnel:listener_ready") ready = a.at(0).get<std::string>();
    cancel();
  });
  e = runWithOpenerAndPool(ctx, "127.0.0.2:0", ok, nullptr, deps);
  EXPECT_TRUE(e.Is(context::Canceled));
  EXPECT_TRUE(ready.starts_with("127.0.0.2:")) << ready;
}

TEST(IntakeLimitsTest, FromEnvironment) {
  auto env = [](std::string v) { return [v](const std::string&) { return v; }; };
  EXPECT_EQ(LoadIntakeLimitsFromEnv(env(""))->max_body, int64_t{64} << 20);
  EXPECT_EQ(LoadIntakeLimitsFromEnv(env("1048576"))->max_body, 1048576);
  for (std::string bad : {"0", "-1", "1e6", "64MiB", " 5", "9223372036854775807"})
    EXPECT_EQ(LoadIntakeLimitsFromEnv(env(bad)).err().Text(),
              "BRM_PROXY_MAX_REQUEST_BODY_BYTES=\"" + bad +
                  "\": must be a whole number of bytes from 1 to 4611686018427387904");
}

}  // namespace
}  // namespace brm::tunnelproxy
