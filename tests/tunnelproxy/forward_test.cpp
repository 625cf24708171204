// Forwarding through the proxy to a stand-in installation: a multiplexer
// pair over a socket pair, whose far side runs a TLS server with a test
// certificate and a scripted HTTP handler per stream. Real "session" pools,
// the real step-up store and a scripted ticket provider.
#include "tunnelproxy/forward.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "mux/session.h"
#include "net/bufio.h"
#include "net/socket.h"
#include "tests/tunnelproxy/events.h"
#include "tests/tunnelsession/testpki.h"
#include "tunnelsession/pool.h"

namespace brm::tunnelproxy {
namespace {

namespace http = net::http;

using testing::Recorder;

// One request as the installation received it.
struct Received {
  int stream = 0;
  std::string method, uri, stepUp, bnonce, connection, body;
};

// Answers one request with raw bytes; empty closes the stream instead.
using Script = std::function<std::string(const Received& r, net::Conn& tls)>;

// Each accepted stream gets its own task running serve(), so several connections can be in
// progress at once. What those tasks share with the test thread (tasks_, script_, seen_, streams_)
// is guarded by mu_; writeFailures is atomic instead, so scripts can raise it without the lock.
class Installation {
 public:
  Installation() {
    ca_ = testpki::Issue("installation ca");
    // The leaf is signed by ca_ and carries the DNS name that ClientTLS() and the proxy's
    // e2eServerName ask for. All three have to agree or the handshake fails on the name.
    leaf_ = testpki::Issue("installation", testpki::CAFlag::kLeaf, &ca_, {"DNS:install.test"});
    auto pair = net::SocketPair();
    client = *mux::Client(pair->a);
    server_ = *mux::Server(pair->b);
    acceptor_ = Go("installation-acceptor", [this] {
      // Streams are numbered from 1 in the order they are accepted. The number ends up in
      // Received::stream, which lets a test tell whether two requests travelled over the same
      // connection.
      for (int id = 1;; ++id) {
        auto st = server_->AcceptStream();
        // Accepting fails once the session is closed, and that is how the destructor ends this
        // task.
        if (!st.ok()) return;
        std::lock_guard<std::mutex> lk(mu_);
        tasks_.push_back(Go("installation-stream", [this, s = *st, id] { serve(s, id); }));
      }
    });
  }
  ~Installation() {
    client->Close();
    server_->Close();
    // The acceptor appends to tasks_, so it has to be finished before the list is walked; after
    // this wait the list can no longer grow.
    acceptor_.Wait();
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& t : tasks_) t.Wait();
  }
  // Trusts the test CA alone, through a new certificate pool on each call. The proxy and the
  // session pool both take their settings from here, so either path reaches the same certificate.
  net::TLSConfig ClientTLS() const {
    net::TLSConfig c;
    c.root_cas = std::make_shared<net::CertPool>();
    c.root_cas->AddCert(ca_.cert);
    c.server_name = "install.test";
    return c;
  }
  // Takes effect from the next request on, on streams already open too, because serve() fetches
  // the script anew for each request.
  void SetScript(Script s) {
    std::lock_guard<std::mutex> lk(mu_);
    script_ = std::move(s);
  }
  // Returns a copy in order of arrival. A request is recorded before its script runs, so a test
  // can poll this to learn that a request has arrived while its answer is still pending.
  std::vector<Received> Seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  int Streams() {
    std::lock_guard<std::mutex> lk(mu_);
    return streams_;
  }
  // Set by a stream task when a write of its answer failed.
  std::atomic<int> writeFailures{0};

  mux::SessionPtr client;

 private:
  // Serves one stream: TLS handshake, then request after request until reading fails, the script
  // returns an empty answer or a write fails. Looping rather than answering once is what allows a
  // pooled connection to be reused.
  void serve(mux::StreamPtr s, int id) {
    {
      // Counted before the handshake, so Streams() includes connections that carried no request or
      // whose handshake failed.
      std::lock_guard<std::mutex> lk(mu_);
      ++streams_;
    }
    net::TLSConfig cfg;
    cfg.certificates.push_back(net::Certificate{{leaf_.cert}, leaf_.key});
    auto tls = net::TLSConn::Server(s, cfg);
    if (!tls->Handshake().ok()) {
      s->Close();
      return;
    }
    // One reader serves the whole connection, since it may read ahead into the next request. A
    // script reads from the TLS connection itself and does not see bytes already buffered here.
    net::BufReader br(*tls);
    for (;;) {
      Result<http::Request> req = http::ReadRequest(br);
      if (!req.ok()) break;
      // The body is read whole before the request is recorded, so a request cut off midway does
      // not show up in Seen(). The broken POST test counts on this.
      Result<std::string> body = http::ReadBody(req->body);
      if (!body.ok()) break;
      Received r{id,
                 req->method,
                 req->url.RequestURI(),
                 req->header.Get(kHeaderStepUp),
                 req->header.Get(kHeaderStepUpBNonce),
                 req->header.Get("Connection"),
                 *body};
      Script script;
      {
        // The script is copied under the lock and run outside it. Some scripts block until the
        // test lets them go, and the test has to be able to call Seen() in the meantime.
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back(r);
        script = script_;
      }
      // With no script set the answer is empty, which closes the stream just as a script returning
      // an empty string does.
      std::string answer = script ? script(r, *tls) : "";
      if (answer.empty()) break;
      if (!net::WriteString(*tls, answer).err.ok()) {
        ++writeFailures;
        break;
      }
    }
    tls->Close();
  }

  testpki::Issued ca_, leaf_;
  mux::SessionPtr server_;
  Signal acceptor_;
  std::mutex mu_;
  std::vector<Signal> tasks_;
  Script script_;
  std::vector<Received> seen_;
  int streams_ = 0;
};

// The extra text goes in right before the blank line, so it must consist of whole header lines,
// each ending in CRLF.
std::string ok(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The content type carries a charset parameter on purpose: the proxy has to recognise JSON by the
// media type with its parameters set aside.
std::string json401(const std::string& body) {
  return "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Tickets are cached under "session|connection", for example "42|wss-1". Get() looks only in the
// cache, while EnsureFresh() hands out the prepared tickets one at a time and caches each. Tests
// fill the public fields to decide which of the two can succeed.
class ScriptedTickets : public TicketProvider {
 public:
  Ticket Get(const std::string& sid, const std::string& conn) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = cached.find(sid + "|" + conn);
    if (it == cached.end()) return {};
    return {it->second, true};
  }
  Ticket EnsureFresh(const Context&, const std::string& sid, const std::string& conn) override {
    std::lock_guard<std::mutex> lk(mu);
    // Counted before looking whether a ticket is left, so attempts that come back empty count as
    // well.
    ++fetches;
    if (fresh.empty()) return {};
    std::string t = fresh.front();
    fresh.erase(fresh.begin());
    // Cached under the same key, so a later Get() for this session and connection returns the
    // fresh ticket in place of the old one.
    cached[sid + "|" + conn] = t;
    return {t, true};
  }
  void Clear(const std::string& sid) override {
    std::lock_guard<std::mutex> lk(mu);
    for (auto it = cached.begin(); it != cached.end();)
      it = it->first.starts_with(sid + "|") ? cached.erase(it) : std::next(it);
    // Recorded even if nothing was cached for the session, so a test sees that the call was made.
    cleared.push_back(sid);
  }
  std::mutex mu;
  std::map<std::string, std::string> cached;
  std::vector<std::string> fresh;
  std::vector<std::string> cleared;
  int fetches = 0;
};

// Once armed, lets `budget` more bytes through to any pooled entry and
// fails the write that crosses it.
struct WriteFault {
  // A negative value means disarmed. The budget is shared by all entries wrapped with this fault,
  // so it is counted across connections and not for each one.
  std::atomic<int64_t> budget{-1};
};
class faultyConn : public net::Conn {
 public:
  faultyConn(net::ConnPtr c, std::shared_ptr<WriteFault> f) : c_(std::move(c)), f_(std::move(f)) {}
  net::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  // With a budget of 10, a 50-byte write passes 10 bytes on and returns 10 with a connection
  // reset; the budget is then -1 and later writes go through. A write that exactly uses up the
  // budget succeeds and leaves 0, and the next non-empty write fails with nothing passed on.
  net::IOResult Write(std::span<const uint8_t> b) override {
    int64_t left = f_->budget.load();
    if (left < 0 || static_cast<int64_t>(b.size()) <= left) {
      if (left >= 0) f_->budget -= static_cast<int64_t>(b.size());
      return c_->Write(b);
    }
    // The write that crosses the budget is cut there and fails; the fault
    // then disarms itself.
    net::IOResult r{0, {}};
    if (left > 0) r = c_->Write(b.subspan(0, static_cast<size_t>(left)));
    f_->budget = -1;
    return {r.n, mux::ErrConnectionReset};
  }
  Error Close() override { return c_->Close(); }
  Error SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  net::ConnPtr c_;
  std::shared_ptr<WriteFault> f_;
};

// Runs the real proxy on a loopback port against the scripted installation. Start() copies
// faultyEntries and acquireTimeout, so they must be set before it; the installation's script, the
// store, the tickets and openFailures are looked up as requests come in and can change between
// exchanges.
class ForwardTest : public ::testing::Test {
 protected:
  // With pooled set, connections come from a real session pool; otherwise the pool handed to the
  // proxy is null and streams come from the opener that can be told to fail. The call returns once
  // the listener's address is known.
  void Start(bool pooled, ForwardOptions fo = {}) {
    // Connection tasks may outlive the proxy's accept loop for a moment, so
    // what they call holds its state itself instead of the fixture.
    if (!fo.sleep)
      fo.sleep = [sh = shared_](const Context&, Duration d) {
        // Records the wait and returns at once, so tests check the exact backoff without spending
        // the time.
        std::lock_guard<std::mutex> lk(sh->mu);
        sh->sleeps.push_back(d);
        return true;
      };
    // Set after the caller's options are taken, so it replaces any handshake time-out passed in.
    fo.handshakeTimeout = 2s;
    auto deps = std::make_shared<ProxyDeps>();
    deps->tlsConfig = inst.ClientTLS();
    deps->e2eServerName = "install.test";
    deps->emitter =
        EventEmitterFunc([ev = eventsPtr_](const std::string& n, const JSON& a) { ev->Add(n, a); });
    deps->stepUp = StepUpStoreProvider(store);
    deps->tickets = tickets;
    // This id is the second half of the ticket cache keys, which is why tests cache under
    // "|wss-1". The pool below is given the same id.
    deps->wssConnID = tunnelsession::WSSConnIDFunc([] { return std::string("wss-1"); });
    deps->tracker = tracker;
    deps->forwarder = NewForwarder(fo);
    auto opener =
        StreamOpenerFunc([sh = shared_, client = inst.client](const Context&) -> Result<mux::StreamPtr> {
          {
            // Each call uses up one prepared failure from the front; once the list is empty a real
            // stream is opened. Two failures therefore make the third attempt succeed. The lock is
            // released before the stream is opened.
            std::lock_guard<std::mutex> lk(sh->mu);
            if (!sh->openFailures.empty()) {
              Error e = sh->openFailures.front();
              sh->openFailures.erase(sh->openFailures.begin());
              return e;
            }
          }
          return client->OpenStream();
        });
    std::shared_ptr<tunnelsession::LeaseProvider> leases;
    if (pooled) {
      auto entries = tunnelsession::EntryOpenerFunc(
          [client = inst.client, faulty = faultyEntries, f = fault](const Context&) -> Result<net::ConnPtr> {
            // The pool opens its entries here and not through the opener above, so openFailures
            // has no effect on pooled connections; those are broken through the write fault.
            auto s = client->OpenStream();
            if (!s.ok()) return s.err();
            if (!faulty) return net::ConnPtr(*s);
            return net::ConnPtr(std::make_shared<faultyConn>(*s, f));
          });
      pool = tunnelsession::NewSessionPool(
          entries, tunnelsession::WSSConnIDFunc([] { return std::string("wss-1"); }),
          tunnelsession::PoolConfig{true, 1, 1, 45s, 10min, acquireTimeout}, inst.ClientTLS(),
          {tunnelsession::WithPoolEventEmitter(tunnelsession::PoolEventEmitterFunc(
              [ev = eventsPtr_](const std::string& n, const JSON& a) { ev->Add(n, a); }))});
      leases = pool;
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The context is captured as ctx = ctx because a name from a structured binding cannot be
    // captured directly before C++20.
    done_ = Go("test-proxy", [ctx = ctx, opener, leases, deps] {
      runWithOpenerAndPool(ctx, "127.0.0.1:0", opener, leases, deps);
    });
    auto ready = events.WaitFor("tunnel:listener_ready");
    ASSERT_TRUE(ready);
    // The proxy was asked for port 0, so the port the system picked is known only from this event.
    addr = ready->arg.get<std::string>();
  }
  // The proxy is cancelled and waited for before the pool it borrows from is closed. A test may
  // call this itself and TearDown() then runs it again; cancel_ is emptied so that the second pass
  // cancels nothing.
  void Stop() {
    if (cancel_) cancel_();
    done_.Wait();
    cancel_ = nullptr;
    if (pool) pool->Close();
  }
  void TearDown() override { Stop(); }

  net::ConnPtr Dial() {
    auto c = net::DialTCP(Context::Background(), addr);
    EXPECT_TRUE(c.ok());
    (*c)->SetReadDeadline(Now() + 30s);
    return *c;
  }
  // Everything the proxy sends until it closes the connection.
  std::string Exchange(const std::string& bytes) {
    // Returns only when the proxy closes the connection. Where the proxy would keep it open for a
    // further request, the request must say "Connection: close", or the read lasts until Dial()'s
    // deadline.
    net::ConnPtr c = Dial();
    net::WriteString(*c, bytes);
    auto all = net::ReadAll(*c);
    // A failed read gives the error text in angle brackets, which shows up in the failed
    // comparison; bytes that came before the error are not returned.
    return all.ok() ? *all : "<" + all.err().Text() + ">";
  }
  // Reads what has been recorded so far and does not wait. A test that expects an eviction after
  // the answer has ended waits for the event first.
  std::vector<std::string> Evictions() {
    std::vector<std::string> out;
    for (const JSON& j : events.Named("tunnel:pool_evict")) out.push_back(j["reason"].get<std::string>());
    return out;
  }

  // Holds what the sleep and opener callbacks touch. They own it through a shared pointer, so it
  // lives as long as the last of them.
  struct shared {
    std::mutex mu;
    std::vector<Error> openFailures;
    std::vector<Duration> sleeps;
  };
  std::shared_ptr<shared> shared_ = std::make_shared<shared>();
  std::shared_ptr<Recorder> eventsPtr_ = std::make_shared<Recorder>();
  Installation inst;
  // Refers into eventsPtr_, so it must be declared after it; openFailures and sleeps below depend
  // on shared_ in the same way.
  Recorder& events = *eventsPtr_;
  std::shared_ptr<brokerstepup::Store> store = std::make_shared<brokerstepup::Store>();
  std::shared_ptr<ScriptedTickets> tickets = std::make_shared<ScriptedTickets>();
  ActivityTrackerPtr tracker = NewActivityTracker();
  std::shared_ptr<WriteFault> fault = std::make_shared<WriteFault>();
  // Pooled entries are wrapped by the write fault (and are then no longer
  // bare multiplexer streams).
  bool faultyEntries = false;
  Duration acquireTimeout = 5s;
  std::shared_ptr<tunnelsession::Pool> pool;
  std::vector<Error>& openFailures = shared_->openFailures;
  std::vector<Duration>& sleeps = shared_->sleeps;
  std::string addr;
  // For scripts that run on the installation's tasks, which may outlive a
  // test's body.
  std::atomic<bool> stop{false}, readEnded{false};

 private:
  CancelFunc cancel_;
  Signal done_;
};

// Far enough ahead that tokens stored with it do not expire during a test.
const WallTime kLater = WallClock::now() + 1h;

TEST_F(ForwardTest, InjectsStepUpHarvestsRotationAndKeepsThePooledConnection) {
  store->Set("tok-1", kLater, "bn-1", store->Generation());
  // The announced expiry is in whole seconds since the epoch, 60 seconds past that of the first
  // token.
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(kLater.time_since_epoch()).count() + 60;
  inst.SetScript([&](const Received& r, net::Conn&) {
    if (r.uri == "/reports/a")
      return ok("report", "X-BM-Broker-StepUp-Rotated: tok-2\r\nX-BM-Broker-StepUp-AbsExp: " +
                              std::to_string(exp) + "\r\nX-BM-Broker-StepUp-IdleSeconds: 300\r\n");
    return ok("page " + r.uri);
  });
  Start(true);
  net::ConnPtr c = Dial();
  net::BufReader br(*c);
  auto get = [&](const std::string& path, const std::string& extra = "") {
    net::WriteString(*c, "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    auto resp = http::ReadResponse(br, nullptr);
    EXPECT_TRUE(resp.ok()) << resp.err().Text();
    if (!resp.ok()) return http::Response{};
    // The body is read to its end before returning because all responses come through the same
    // reader; unread bytes would be taken for the start of the next response. It is then put back
    // so the caller can still read it.
    resp->SetBody(*http::ReadBody(resp->body));
    return *resp;
  };
  http::Response page = get("/app/x");
  EXPECT_EQ(page.status_code, 200);
  http::Response rep = get("/reports/a", "X-BM-Broker-StepUp: from-browser\r\n");
  EXPECT_EQ(*http::ReadBody(rep.body), "report");
  // The rotation headers are meant for the proxy, so the browser must not receive the new token or
  // its lifetimes.
  for (const char* h : {kHeaderStepUpRotated, kHeaderStepUpAbsExp, kHeaderStepUpIdleSeconds})
    EXPECT_FALSE(rep.header.Has(h)) << h;
  EXPECT_EQ(store->Get().Token, "tok-2");
  // The announced 300 idle seconds become a window of 600 seconds, twice the value.
  EXPECT_EQ(tracker->StopIdleWindow(), 600s);
  get("/reports/b");

  std::vector<Received> seen = inst.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].stepUp, "") << "bootstrap pages carry no token";
  EXPECT_EQ(seen[1].stepUp, "tok-1") << "the browser's own header is replaced";
  EXPECT_EQ(seen[1].bnonce, "bn-1");
  EXPECT_EQ(seen[2].stepUp, "tok-2");
  EXPECT_EQ(seen[2].connection, "");
  EXPECT_EQ(seen[0].stream, seen[2].stream) << "one pooled connection carries all three";
  EXPECT_TRUE(Evictions().empty());
}

TEST_F(ForwardTest, StepUp401RetriesOnceWithAFresherTokenThenAnswers503) {
  // The first request goes out with "old" and the script stores "new" before answering 401, so the
  // proxy finds a fresher token and tries again. The second 401 comes with nothing newer in the
  // store, so "new" is cleared and the browser gets the 503.
  store->Set("old", kLater, "bn", store->Generation());
  inst.SetScript([&](const Received& r, net::Conn&) {
    if (r.stepUp == "old") store->Set("new", kLater, "bn", store->Generation());
    return json401("{\"reason\":\"step_up_required\"}");
  });
  Start(true);
  std::string answer = Exchange("GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer, std::string(kStepUpRequired503));
  std::vector<Received> seen = inst.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].stepUp, "old");
  EXPECT_EQ(seen[1].stepUp, "new");
  EXPECT_FALSE(store->Get().ok) << "the token that was sent the second time is cleared";
  EXPECT_TRUE(events.WaitFor("tunnel:step_up_required"));
  EXPECT_TRUE(Evictions().empty()) << "a 401 read whole leaves the connection clean";

  // A token renewed by someone else during the exchange is not cleared.
  store->Set("a", kLater, "bn", store->Generation());
  inst.SetScript([&](const Received&, net::Conn&) {
    // The second pass stores "b" over "b". The test still expects the token to survive, so a
    // renewal has to be recognised by more than a change in the token's text.
    store->Set("b", kLater, "bn2", store->Generation());
    return json401("{\"Reason\":\"step_up_required\"}");
  });
  // The fresher token earns one retry; its answer renews the token again,
  // so the second 401 clears nothing.
  EXPECT_EQ(Exchange("GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n"), std::string(kStepUpRequired503));
  EXPECT_TRUE(store->Get().ok);
}

TEST_F(ForwardTest, Step401WithoutFresherTokenAndOtherAnswersPassThrough) {
  store->Set("tok", kLater, "bn", store->Generation());
  // Valid JSON of 5029 bytes with the right reason. It is too long to be examined for the reason
  // but below the cap, so it must pass through unchanged.
  const std::string bigBody = "{\"reason\":\"step_up_required\"" + std::string(5000, ' ') + "}";
  inst.SetScript([&](const Received& r, net::Conn&) -> std::string {
    if (r.uri == "/plain")
      return "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nno";
    if (r.uri == "/big") return json401(bigBody);
    // One byte over the cap. The proxy answers 502 here rather than pass on part of a body.
    if (r.uri == "/huge") return json401(std::string(kMax401Body + 1, ' '));
    return json401("{\"reason\":\"step_up_required\"}");
  });
  Start(false);
  // Nobody renews "tok" during this exchange, so there is no second attempt: the token is cleared
  // and the 503 comes at once. The later requests run without a token.
  EXPECT_EQ(Exchange("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"), std::string(kStepUpRequired503));
  EXPECT_FALSE(store->Get().ok);
  std::string plain = Exchange("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << plain;
  EXPECT_TRUE(plain.ends_with("\r\n\r\nno"));
  std::string big = Exchange("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 401")) << big.substr(0, 40);
  EXPECT_TRUE(big.ends_with("\r\n\r\n" + bigBody)) << "the whole body still reaches the browser";
  std::string huge = Exchange("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << huge.substr(0, 40);
  EXPECT_TRUE(huge.ends_with("upstream unavailable\n"));
  auto capped = events.Named("tunnel:proxy_response_error");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0], "401 body exceeded safety cap");
  // Without a pool each exchange makes its own TLS connection; four exchanges and no retry give
  // four events.
  EXPECT_EQ(events.Named("tunnel:e2e_ready").size(), 4u);
}

TEST_F(ForwardTest, FileDownloadTicketRetryAndTicketRequired) {
  tickets->cached["42|wss-1"] = "stale";
  // A single fresh ticket: session 42 uses it up on its retry, which leaves none for session 43
  // below.
  tickets->fresh = {"fresh"};
  inst.SetScript([&](const Received& r, net::Conn&) {
    if (r.uri.find("t=fresh") != std::string::npos) return ok("file bytes");
    return json401("{\"reason\":\"step_up_required\"}");
  });
  Start(true);
  std::string got = Exchange(
      "GET /api/sessions/42/files/r.pdf?z=1&t=browser&a=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.ends_with("\r\n\r\nfile bytes")) << got;
  std::vector<Received> seen = inst.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // The browser's own t value is replaced, and the query comes out sorted by key: z, t, a becomes
  // a, t, z.
  EXPECT_EQ(seen[0].uri, "/api/sessions/42/files/r.pdf?a=2&t=stale&z=1");
  EXPECT_EQ(seen[1].uri, "/api/sessions/42/files/r.pdf?a=2&t=fresh&z=1");
  EXPECT_EQ(Evictions(), std::vector<std::string>{}) << "ticket_required_retry keeps a clean connection";

  // No ticket obtainable: the browser gets the installation's 401.
  std::string refused =
      Exchange("GET /api/sessions/43/files/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("{\"reason\":\"step_up_required\"}"));
  auto req = events.WaitFor("tunnel:ticket_required");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->arg,
            (JSON{{"kind", "file"}, {"session_id", "43"}, {"request_url", "/api/sessions/43/files/x"}}));
  EXPECT_EQ(tickets->cleared, (std::vector<std::string>{"42", "43"}));
}

TEST_F(ForwardTest, PreReplayRetriesWithTheirWaitsAndEvents) {
  inst.SetScript([](const Received&, net::Conn&) { return ok("fine"); });
  Start(false);
  // Two failures, so the third attempt opens a stream. That gives two retry events, two waits and
  // a success event with attempt 3.
  openFailures = {ErrEOF, mux::ErrStreamClosed};
  EXPECT_TRUE(Exchange("GET /app/x?t=secret&tx=1 HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("fine"));
  auto retries = events.Named("tunnel:proxy_pre_replay_retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0], (JSON{{"method", "GET"},
                              {"path", "/app/x?t=[REDACTED]&tx=1"},
                              {"stage", "open"},
                              {"attempt", 1},
                              {"error", "open: EOF"}}));
  EXPECT_EQ(retries[1]["attempt"], 2);
  auto okEvent = events.Named("tunnel:proxy_pre_replay_retry_ok");
  ASSERT_EQ(okEvent.size(), 1u);
  EXPECT_EQ(okEvent[0],
            (JSON{{"method", "GET"}, {"path", "/app/x?t=[REDACTED]&tx=1"}, {"stage", "ok"}, {"attempt", 3}}));
  EXPECT_EQ(sleeps, (std::vector<Duration>{100ms, 250ms}));

  sleeps.clear();
  // Enough failures to outlast every wait in kPreReplayBackoff, so the proxy runs through the
  // whole list and gives up. Any left over are replaced by the next assignment.
  openFailures = std::vector<Error>(6, ErrEOF);
  std::string gaveUp = Exchange("GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(gaveUp.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << gaveUp;
  EXPECT_EQ(sleeps, kPreReplayBackoff);
  EXPECT_EQ(events.Named("tunnel:substream_error").back(), "EOF");

  sleeps.clear();
  openFailures = {mux::ErrTimeout};
  EXPECT_TRUE(Exchange("GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 502"));
  EXPECT_TRUE(sleeps.empty()) << "a time-out is never retried";
}

TEST_F(ForwardTest, WriteFailuresRetryIdempotentRequestsOnlyBeforeAnyByte) {
  inst.SetScript(
      [](const Received& r, net::Conn&) { return ok(r.method + " " + std::to_string(r.body.size())); });
  // Must come before Start(), which copies the flag into the pool's entry opener.
  faultyEntries = true;
  Start(true);
  // Warm one pooled connection, then break its writes: a GET goes out again
  // on a new lease.
  const std::string close = "Host: x\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(Exchange("GET /app/x HTTP/1.1\r\n" + close).ends_with("GET 0"));
  // The pooled connection has finished its handshake, so the next bytes written belong to the
  // request. Ten bytes are less than a whole TLS record, so the installation cannot decrypt any of
  // it. The fault then disarms itself and the retry gets through.
  fault->budget = 10;
  std::string ans = Exchange("GET /app/y HTTP/1.1\r\n" + close);
  EXPECT_TRUE(ans.ends_with("GET 0")) << ans;
  // A POST that failed before any whole TLS record left goes out again.
  fault->budget = 10;
  EXPECT_TRUE(Exchange("POST /app/up HTTP/1.1\r\nContent-Length: 3\r\n" + close + "abc").ends_with("POST 3"));
  // A POST whose head already left is never sent again.
  fault->budget = 1000;
  // Far larger than the budget of 1000 bytes, so the write must break inside the body, after the
  // head has gone out.
  std::string body(200000, 'p');
  std::string post =
      Exchange("POST /app/up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
  EXPECT_TRUE(post.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << post.substr(0, 60);
  fault->budget = -1;
  // One for each broken write: the GET, the short POST and the long POST. The first two succeeded
  // on their second try, the last was given up.
  EXPECT_EQ(events.Named("tunnel:proxy_replay_error").size(), 3u);
  EXPECT_EQ(Evictions(), (std::vector<std::string>{"write_error", "write_error", "write_error"}));
  std::vector<Received> seen = inst.Seen();
  ASSERT_EQ(seen.size(), 3u) << "the broken POST never reached the handler whole";
  EXPECT_EQ(seen[1].uri, "/app/y");
}

TEST_F(ForwardTest, AnswersStreamAndABrokenAnswerIsNeverPassedAsComplete) {
  inst.SetScript([&](const Received& r, net::Conn& tls) -> std::string {
    if (r.uri == "/short") {
      net::WriteString(tls, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 's'));
      return "";  // the stream ends 50 bytes short
    }
    // An endless download the browser walks away from.
    net::WriteString(tls, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
    std::string chunk(16384, 'd');
    // Runs until the proxy drops the stream and the write fails. The stop flag lets the task end
    // even if that does not happen.
    while (!stop && net::WriteString(tls, chunk).err.ok()) {
    }
    // Counted here because the script returns an empty answer, so serve() has no write of its own
    // that could fail.
    ++inst.writeFailures;
    return "";
  });
  Start(true);
  std::string shortAns = Exchange("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(shortAns, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 's'))
      << "no 502 text behind a started answer";
  EXPECT_TRUE(events.WaitFor("tunnel:proxy_response_write_error"));

  {
    net::ConnPtr c = Dial();
    net::WriteString(*c, "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    // Reading 1 MiB of an answer that does not end shows that the proxy passes data on as it
    // arrives instead of collecting the whole body first.
    while (got.size() < 1 << 20) {
      std::string part;
      ASSERT_TRUE(net::ReadSome(*c, part, 65536).err.ok());
      got += part;
    }
    c->Close();
  }
  // The installation's writes fail once the browser is gone.
  for (int i = 0; i < 3000 && inst.writeFailures == 0; ++i) std::this_thread::sleep_for(10ms);
  stop = true;
  EXPECT_EQ(inst.writeFailures, 1);
  // The second eviction happens after the browser has gone, so the test waits for it before
  // comparing the list; the first belongs to the short answer.
  ASSERT_TRUE(events.WaitFor("tunnel:pool_evict", 2));
  EXPECT_EQ(Evictions(), (std::vector<std::string>{"browser_write_error", "browser_write_error"}));
}

TEST_F(ForwardTest, ABrowserLeavingAStalledAnswerEndsTheExchange) {
  inst.SetScript([&](const Received&, net::Conn& tls) -> std::string {
    // Never answers; the read ends when the proxy gives the stream up.
    std::string b;
    net::ReadSome(tls, b, 1);
    readEnded = true;
    return "";
  });
  Start(true);
  net::ConnPtr c = Dial();
  net::WriteString(*c, "GET /app/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Closing before the request has reached the installation would test a different case, so the
  // browser leaves only once the handler holds it.
  for (int i = 0; i < 3000 && inst.Seen().empty(); ++i) std::this_thread::sleep_for(1ms);
  c->Close();
  ASSERT_TRUE(events.WaitFor("tunnel:pool_evict"));
  EXPECT_EQ(Evictions(), std::vector<std::string>{"response_error"});
  for (int i = 0; i < 3000 && !readEnded; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(readEnded) << "the installation's stream was reset";
}

TEST_F(ForwardTest, APoolThatCannotLendInTimeAnswers503WithRetryAfter) {
  inst.SetScript([this](const Received& r, net::Conn&) {
    if (r.uri == "/app/slow")
      while (!stop) std::this_thread::sleep_for(1ms);
    return ok("done");
  });
  // Copied into the pool's settings by Start(), so it has to be set first. It is short because the
  // second request below waits it out in full.
  acquireTimeout = 100ms;
  Start(true);
  // The pool's only connection is lent to a request that takes its time.
  net::ConnPtr slow = Dial();
  net::WriteString(*slow, "GET /app/slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Makes sure the connection is really lent out before the second request asks for one.
  for (int i = 0; i < 3000 && inst.Seen().empty(); ++i) std::this_thread::sleep_for(1ms);
  std::string ans = Exchange("GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ans,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            "21\r\nConnection: close\r\nRetry-After: 1\r\n\r\nupstream unavailable\n");
  EXPECT_TRUE(events.Named("tunnel:error").empty()) << "the acquire time-out is no handshake failure";
  EXPECT_TRUE(events.Named("tunnel:substream_error").empty());
  // Lets the slow request finish, which shows that the refused one did not disturb the exchange
  // holding the connection.
  stop = true;
  EXPECT_TRUE(net::ReadAll(*slow)->ends_with("done"));
}

TEST_F(ForwardTest, WebSocketSpliceDeliversBufferedBytesBothWays) {
  tickets->cached["s1|wss-1"] = "tick?t";
  inst.SetScript([](const Received& r, net::Conn& tls) -> std::string {
    // The browser's ticket in the path is replaced by the cached "tick?t" in URL-safe base64,
    // dGljaz90, and the t in the query is dropped.
    if (r.uri != "/ws/s1/t/dGljaz90") return ok("wrong path " + r.uri);
    // The 101 and the first server bytes in one write.
    net::WriteString(tls,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "X-BM-Broker-StepUp-Rotated: leak\r\n\r\nhello-from-installation|");
    std::string buf;
    for (;;) {
      if (!net::ReadSome(tls, buf, 4096).err.ok()) break;
      if (!net::WriteString(tls, "echo:" + buf).err.ok()) break;
    }
    return "";
  });
  Start(true);
  net::ConnPtr c = Dial();
  // Frame bytes follow the request in the same write, before any 101 has come back. The proxy has
  // likely read them together with the head and must still deliver them.
  net::WriteString(*c,
                   "GET /ws/s1/t/browser-ticket?t=x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\n\r\nframe-behind-request");
  std::string got;
  while (got.find("echo:frame-behind-request") == std::string::npos) {
    std::string part;
    ASSERT_TRUE(net::ReadSome(*c, part, 4096).err.ok()) << got;
    got += part;
  }
  // The exact comparison also shows that the rotation header sent with the 101 does not reach the
  // browser.
  EXPECT_EQ(got.substr(0, got.find("\r\n\r\n") + 4),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_NE(got.find("\r\n\r\nhello-from-installation|echo:"), std::string::npos) << got;
  EXPECT_TRUE(tracker->ShouldTick()) << "an open WebSocket counts as activity";
  c->Close();
  auto done = events.WaitFor("tunnel:session_done");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->arg.get<std::string>().ends_with("|both_eof")) << done->arg;
  // "frame-behind-request" is 20 bytes. In the other direction come 24 bytes of greeting and 25 of
  // echo, the 5 of "echo:" plus those 20. Neither count includes the HTTP heads.
  EXPECT_EQ(events.Named("tunnel:bytes_out")[0], 20);
  EXPECT_EQ(events.Named("tunnel:bytes_in")[0], 24 + 25);
  EXPECT_EQ(inst.Streams(), pool->Stats().Open + 2) << "the preflight's, then the upgrade's own stream";
}

TEST_F(ForwardTest, FakeUpgradeAndMissingTicketAndCancellation) {
  inst.SetScript([](const Received& r, net::Conn& tls) -> std::string {
    if (r.uri == "/app/ws") return ok("not an upgrade", "Connection: keep-alive\r\n");
    if (r.uri.starts_with("/ws/s2")) return json401("{\"reason\":\"step_up_required\"}");
    net::WriteString(tls,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    std::string buf;
    while (net::ReadSome(tls, buf, 4096).err.ok()) {
    }
    return "";
  });
  Start(false);
  // Starts with the protocol version, so callers put the method, the path and a space before it.
  const std::string upgrade = "HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  std::string fake = Exchange("GET /app/ws " + upgrade);
  // The installation's "Connection: keep-alive" is replaced by close, so the browser cannot go on
  // using a connection it had asked to upgrade. The 14 is the length of "not an upgrade".
  EXPECT_EQ(fake, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nnot an upgrade");
  EXPECT_EQ(events.WaitFor("tunnel:proxy_fake_upgrade_neutralized")->arg, "200");

  // Nothing is cached for s9 and no fresh ticket is prepared, so the proxy answers 503 itself with
  // a Retry-After of 5 seconds.
  std::string noTicket = Exchange("GET /ws/s9 " + upgrade);
  EXPECT_TRUE(noTicket.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << noTicket;
  EXPECT_NE(noTicket.find("Retry-After: 5\r\n"), std::string::npos);

  tickets->cached["s2|wss-1"] = "t2";
  std::string refused = Exchange("GET /ws/s2 " + upgrade);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
  auto tr = events.WaitFor("tunnel:ticket_required");
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->arg["kind"], "ws");
  EXPECT_EQ(events.WaitFor("tunnel:proxy_fake_upgrade_neutralized", 2)->arg, "401");

  tickets->cached["s3|wss-1"] = "t3";
  net::ConnPtr c = Dial();
  net::WriteString(*c, "GET /ws/s3 " + upgrade);
  std::string head;
  // The 101 must have arrived before Stop(), so that the cancellation hits a running WebSocket and
  // not an upgrade still being set up.
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string part;
    ASSERT_TRUE(net::ReadSome(*c, part, 4096).err.ok());
    head += part;
  }
  Stop();
  auto done = events.WaitFor("tunnel:session_done");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->arg.get<std::string>().ends_with("|ctx_cancelled")) << done->arg;
}

TEST(TelemetryPathTest, TicketsAreHidden) {
  // Only a query key that is exactly "t" is hidden, so "tt=2" and "x=t" stay. A bare "t" gains
  // "=[REDACTED]", repeated keys are all hidden, and an empty ticket segment is left as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"/ws/abc/t/secret", "/ws/abc/t/[REDACTED]"},
      {"/ws/abc/t/secret/more?x=1", "/ws/abc/t/[REDACTED]/more?x=1"},
      {"/ws/abc/t/", "/ws/abc/t/"},
      {"/ws/abc/x/secret", "/ws/abc/x/secret"},
      {"/a?t=1&tt=2&t&x=t", "/a?t=[REDACTED]&tt=2&t=[REDACTED]&x=t"},
      {"/a?t=1&t=2", "/a?t=[REDACTED]&t=[REDACTED]"},
      {"/a?", "/a?"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizePathForTelemetry(in), want) << in;
}

TEST(RotationHeadersTest, OnlyCompleteValidAnnouncementsCount) {
  // An empty argument leaves its header out altogether, so the cases below can tell a missing
  // header from an invalid value.
  auto with = [](std::string rotated, std::string exp, std::string idle) {
    http::Header h;
    if (!rotated.empty()) h.Set(kHeaderStepUpRotated, rotated);
    if (!exp.empty()) h.Set(kHeaderStepUpAbsExp, exp);
    if (!idle.empty()) h.Set(kHeaderStepUpIdleSeconds, idle);
    return h;
  };
  stepUpRotation r = parseStepUpRotationHeaders(with("n", "2000000000", "90"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.token, "n");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r.expiresAt.time_since_epoch()).count(),
            2000000000);
  EXPECT_EQ(r.idleTTL, 90s);
  // In order: no idle time, no token, a zero expiry, an expiry that is no number, a negative idle
  // time, and an expiry too large for 64 bits.
  for (const auto& h : {with("n", "2000000000", ""), with("", "1", "1"), with("n", "0", "1"),
                        with("n", "x", "1"), with("n", "1", "-5"), with("n", "99999999999999999999", "1")})
    EXPECT_FALSE(parseStepUpRotationHeaders(h).ok);

  // Two of three headers: nothing stored, all stripped.
  auto s = std::make_shared<brokerstepup::Store>();
  s->Set("old", kLater, "bn", s->Generation());
  auto p = StepUpStoreProvider(s);
  // Taken while "old" is the current token. Storing "other" further down makes this snapshot out
  // of date, which the second half of the test needs.
  stepUpRotationSnapshot snap = captureStepUpRotationSnapshot(p.get());
  http::Response resp;
  resp.header = with("n", "2000000000", "");
  EXPECT_FALSE(harvestAndStripStepUpRotationHeaders(&resp, snap, nullptr, p.get()));
  EXPECT_FALSE(resp.header.Has(kHeaderStepUpRotated));
  EXPECT_EQ(s->Get().Token, "old");
  // A snapshot that is no longer current: reported valid, not stored.
  s->Set("other", kLater, "bn", s->Generation());
  ActivityTracker tr;
  resp.header = with("n", "4000000000", "90");
  EXPECT_TRUE(harvestAndStripStepUpRotationHeaders(&resp, snap, &tr, p.get()));
  EXPECT_EQ(s->Get().Token, "other");
  EXPECT_EQ(tr.StopIdleWindow(), 0s) << "the tracker is untouched";
  EXPECT_TRUE(resp.header.empty());
}

TEST(Inspect401Test, OnlyJSONStepUpReasonsAreRecognised) {
  struct Case {
    int status;
    std::string type, body;
    requestKind kind;
    verdict401 want;
  };
  // The same 401 body means a step-up for a regular request but a missing ticket for a WebSocket
  // or a file. The reason's key matches in any letter case. The padded body is 4129 bytes, too
  // long to be examined, yet not reported as too large.
  const Case cases[] = {
      {401, " Application/JSON; charset=utf-8", "{\"reason\":\"step_up_required\"}", requestKind::regular,
       verdict401::stepUpRequired},
      {401, "application/json", "{\"REASON\":\"step_up_required\",\"x\":1}", requestKind::ws,
       verdict401::ticketRequired},
      {401, "application/json", "{\"reason\":\"step_up_required\"}", requestKind::file,
       verdict401::ticketRequired},
      {401, "text/plain", "{\"reason\":\"step_up_required\"}", requestKind::regular, verdict401::none},
      {401, "application/json", "{\"reason\":\"other\"}", requestKind::regular, verdict401::none},
      {401, "application/json", "{\"reason\":\"step_up_required\"}" + std::string(4100, ' '),
       requestKind::regular, verdict401::none},
      {403, "application/json", "{\"reason\":\"step_up_required\"}", requestKind::regular, verdict401::none},
  };
  for (const Case& c : cases) {
    http::Response r;
    r.status_code = c.status;
    r.header.Set("Content-Type", c.type);
    r.SetBody(c.body);
    inspect401Result got = inspect401(r, c.kind);
    EXPECT_EQ(got.verdict, c.want) << c.type << " " << c.body.substr(0, 40);
    EXPECT_FALSE(got.tooLarge);
  }
}

TEST(TicketInjectionTest, PathAndQueryPlacement) {
  http::Request ws;
  ws.url = *net::ParseRequestURI("/ws/s1?t=old&b=2&a=1");
  injectTicketWS(ws, "s1", "t?k/");
  // "t?k/" becomes dD9rLw in URL-safe base64, with the padding left off. The old t is removed from
  // the query and the rest is sorted.
  EXPECT_EQ(ws.url.RequestURI(), "/ws/s1/t/dD9rLw?a=1&b=2");
  http::Request file;
  file.url = *net::ParseRequestURI("/api/sessions/1/files/x?z=1&t=a&t=b&c=3");
  injectTicketFile(file, "tk=1");
  // Both t values give way to a single one, whose "=" is escaped as %3D so that it cannot be taken
  // for a separator.
  EXPECT_EQ(file.url.RequestURI(), "/api/sessions/1/files/x?c=3&t=tk%3D1&z=1");
}

}  // namespace
}  // namespace brm::tunnelproxy
