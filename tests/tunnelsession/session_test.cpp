// The broker session against an in-test WebSocket broker on loopback: what
// goes on the wire, the hello_ack rules, close codes, waiting, redials and
// Close. Plain ws:// keeps these tests about the session, not TLS; the
// mutual-TLS road is covered against the development broker.
#include "tunnelsession/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/task.h"
#include "mux/errors.h"
#include "nativesshwire/wire.h"
#include "net/socket.h"
#include "session_events.h"
#include "tests/tunnelsession/session_access.h"
#include "tunnelsession/wire.h"

namespace brm::tunnelsession {
namespace {

using testing::EventLog;

// Takes one byte at a time so that nothing behind the newline is consumed; in serve() the rest of
// the stream has to be left for the echo loop. The newline stays in the result. A read that brings
// no byte, or 256 bytes without a newline, ends it early with what has been gathered.
std::string ReadLine(net::Conn& c) {
  std::string line;
  uint8_t b = 0;
  while (line.size() < 256) {
    if (c.Read(std::span<uint8_t>(&b, 1)).n != 1) break;
    line += static_cast<char>(b);
    if (b == '\n') break;
  }
  return line;
}

// A complete hello_ack that the session accepts. The number goes into connect_session_id and
// wss_conn_id alone, so a handler that passes its connection index lets the test see which
// connection is in use: GoodAck(2) shows up as cs-2 and wss-2.
JSON GoodAck(int n = 1) {
  JSON a = JSON::object();
  a["protocol_version"] = 2;
  a["broker_session_id"] = "bs-1";
  a["your_peer_id"] = "peer-1";
  a["real_ip_pubkey_kid"] = "kid-1";
  a["connect_session_id"] = "cs-" + std::to_string(n);
  a["wss_conn_id"] = "wss-" + std::to_string(n);
  a["features"] = JSON::array({"native_ssh_v1"});
  return a;
}

// A broker on 127.0.0.1: every accepted WebSocket connection is handed to
// the handler (with its index from 0 and the hello it sent) in its own task.
// serve() answers with an ack and then runs the multiplexer server, which
// records each stream's preface line and echoes what follows.
class FakeBroker : public std::enable_shared_from_this<FakeBroker> {
 public:
  using Handler = std::function<void(FakeBroker& b, int index, const net::WebSocketConnPtr& ws)>;

  // Port 0 lets the system pick a free port, so URL() is known once the listener exists. The
  // accept task holds a shared pointer and keeps the broker alive until the loop returns; listener
  // and handler are set before that task starts because it uses both without a lock.
  static std::shared_ptr<FakeBroker> Start(Handler handler) {
    auto b = std::shared_ptr<FakeBroker>(new FakeBroker());
    auto ln = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln.ok()) << ln.err().Text();
    b->ln_ = *ln;
    b->handler_ = std::move(handler);
    b->loop_ = Go("fake-broker", [b] { b->AcceptLoop(); });
    return b;
  }
  ~FakeBroker() = default;

  std::string URL() const { return "ws://" + ln_->Address().address + "/client"; }
  std::string HostPort() const { return ln_->Address().address; }

  // The order matters. Closing the listener makes Accept fail and ends the loop, and after that
  // wait tasks_ no longer changes and can be read without a lock. Closing the multiplexers and
  // sockets then wakes handlers blocked in AcceptStream or ReadMessage, without which the last
  // waits could hang.
  void Stop() {
    ln_->Close();
    loop_.Wait();
    std::vector<net::WebSocketConnPtr> ws;
    std::vector<mux::SessionPtr> ms;
    {
      // Copies the lists so that the closing below runs without mu, which the connection and
      // stream tasks also take to record what they saw.
      std::lock_guard lock(mu);
      ws = conns_;
      ms = muxes;
    }
    for (auto& m : ms) m->Close();
    for (auto& w : ws) w->CloseNow();
    for (auto& t : tasks_) t.Wait();
  }

  // Sends the ack, then serves the multiplexer until it ends.
  void serve(const net::WebSocketConnPtr& ws, const JSON& ack) {
    // The ack has to go out before the multiplexer starts, since the same WebSocket carries
    // multiplexer bytes from then on.
    if (!ws->WriteText(ack.dump()).ok()) return;
    auto cfg = mux::DefaultConfig();
    cfg->LogOutput = mux::DiscardLogOutput();
    auto m = mux::Server(std::make_shared<net::WebSocketByteConn>(ws), cfg);
    if (!m.ok()) return;
    {
      // Makes the multiplexer visible to Mux() and to Stop(), which run on other threads.
      std::lock_guard lock(mu);
      muxes.push_back(*m);
    }
    for (;;) {
      auto st = (*m)->AcceptStream();
      // Fails once the multiplexer has ended, by either side. Returning here ends the handler and
      // with it the connection's task that Stop() waits for.
      if (!st.ok()) return;
      auto s = *st;
      auto self = shared_from_this();
      // This task is not kept in tasks_, so Stop() does not wait for it; the check for live tasks
      // at the end of Fixture covers it. The captured pointer keeps the broker alive while the
      // stream is served.
      Go("fake-broker-stream", [self, s] {
        std::string line = ReadLine(*s);
        {
          // Recorded before the first echo, so a client that has its echo back can rely on the
          // preface being in the list.
          std::lock_guard lock(self->mu);
          self->prefaces.push_back(line);
        }
        std::string buf;
        for (;;) {
          auto r = net::ReadSome(*s, buf, 4096);
          // Bytes are echoed before the read's error is looked at, so data that arrives together
          // with the end of the stream is not lost.
          if (r.n > 0 && !net::WriteString(*s, buf).err.ok()) break;
          if (!r.err.ok()) break;
        }
        s->Close();
      });
    }
  }

  // The broker's multiplexer of the i-th served connection (it may start
  // just after the client saw the ack).
  mux::SessionPtr Mux(size_t i) {
    // Polls 500 times with 2ms between, about one second in all. On failure it records a test
    // failure and returns null, so callers assert on the result before using it.
    for (int n = 0; n < 500; ++n) {
      {
        std::lock_guard lock(mu);
        if (muxes.size() > i) return muxes[i];
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no multiplexer " << i;
    return nullptr;
  }

  // Counts connections whose first read has returned, not raw TCP accepts. One that fails the
  // WebSocket handshake is left out, while one whose hello could not be read still counts, with
  // whatever payload the read gave.
  int accepted() {
    std::lock_guard lock(mu);
    return static_cast<int>(hellos.size());
  }

  // Guards the public lists below and conns_. Tests that read the lists directly must hold it,
  // because connection and stream tasks append to them.
  std::mutex mu;
  std::vector<std::string> hellos, origins, prefaces;
  std::vector<mux::SessionPtr> muxes;

 private:
  FakeBroker() = default;
  void AcceptLoop() {
    int index = 0;
    for (;;) {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      auto self = shared_from_this();
      // The index is taken in the accept loop, not in the task, so it follows the order of
      // accepting even when several handshakes run at once.
      int i = index++;
      auto conn = *c;
      tasks_.push_back(Go("fake-broker-conn", [self, i, conn] {
        net::WebSocketAcceptOptions o;
        std::string origin;
        // Used to observe, not to filter: it notes the Origin header and returns no refusal, so
        // the handshake goes on. The captured local outlives the call, as AcceptWebSocket is
        // called in this same task.
        o.check = [&origin](const net::WebSocketRequest& r) -> std::optional<net::WebSocketRefusal> {
          origin = r.header.Get("Origin");
          return std::nullopt;
        };
        auto ws = net::AcceptWebSocket(Context::Background(), conn, o);
        if (!ws.ok()) return;
        {
          std::lock_guard lock(self->mu);
          self->conns_.push_back(*ws);
        }
        (*ws)->SetReadDeadline(Now() + 5s);
        // The 5s deadline keeps a client that sends no hello from holding the task. It is cleared
        // right after, since the same connection may go on to carry the multiplexer for longer
        // than that.
        auto hello = (*ws)->ReadMessage();
        (*ws)->SetReadDeadline(std::nullopt);
        {
          // The hello is stored before the handler can answer it, so once a client has seen an
          // ack, accepted() already includes its connection.
          std::lock_guard lock(self->mu);
          self->hellos.push_back(hello.payload);
          self->origins.push_back(origin);
        }
        self->handler_(*self, i, *ws);
      }));
    }
  }

  net::ListenerPtr ln_;
  Handler handler_;
  Signal loop_;
  std::vector<Signal> tasks_;  // written by the accept loop only, read after it ended
  std::vector<net::WebSocketConnPtr> conns_;
};

// One broker, one event log and one session wired together for a test. The log is declared before
// the session, so it is destroyed after it; the session's Emit holds a pointer to that log.
struct Fixture {
  std::shared_ptr<FakeBroker> broker;
  EventLog events;
  SessionPtr session;

  explicit Fixture(FakeBroker::Handler h, std::function<void(SessionConfig&)> adjust = {}) {
    broker = FakeBroker::Start(std::move(h));
    SessionConfig cfg;
    cfg.Device.DeviceID = "dev-1";
    cfg.Device.TenantID = "tenant-1";
    cfg.Device.BrokerURL = broker->URL();
    cfg.BrokerWSSURL = broker->URL();
    cfg.BootNonce = "nonce-1";
    // Short limits keep redials quick. With the capped doubling the delay is at most 5ms for
    // attempt 0, 10ms for attempt 1 and 20ms from attempt 2 on.
    cfg.InitialBackoff = 5ms;
    cfg.MaxBackoff = 20ms;
    cfg.OpenSubstreamTimeout = 5s;
    cfg.Emit = events.Sink();
    // Runs after the defaults are set and before the session is built, so a test can override any
    // of them.
    if (adjust) adjust(cfg);
    session = NewSession(cfg);
  }
  // The session closes first so that it does not redial while the broker is going down. The broker
  // then ends its own tasks, and last comes the check that no background task is left over for the
  // next test.
  ~Fixture() {
    session->Close();
    broker->Stop();
    EXPECT_TRUE(testing::WaitNoTasks()) << LiveTasks() << " tasks still running";
  }
  // Uses a context that never ends, so the configured OpenSubstreamTimeout is the limit on waiting
  // for a stream.
  Result<mux::StreamPtr> Open(const std::string& cls = "session") {
    return SessionTestAccess::OpenSubstream(*session, Context::Background(), cls);
  }
};

TEST(SessionWire, HelloPrefaceAndDefaults) {
  hello h;
  h.TenantID = "t";
  h.BootNonce = "n";
  h.Features = {"native_ssh_v1"};
  EXPECT_EQ(*encodeHello(h),
            R"({"tenant_id":"t","protocol_version":2,"boot_nonce":"n","features":["native_ssh_v1"]})");
  h.Features.clear();
  EXPECT_EQ(*encodeHello(h), R"({"tenant_id":"t","protocol_version":2,"boot_nonce":"n"})");
  // The nonce alone is 4096 bytes, so with the JSON around it the hello is longer than that and
  // has to be refused instead of being sent.
  h.BootNonce = std::string(4096, 'x');
  EXPECT_TRUE(encodeHello(h).err().Is(nativesshwire::ErrProtocol));

  EXPECT_EQ(classPreface("session"), "{\"class\":\"session\"}\n");
  // The line is 13 bytes plus the class name: 13 + 7 = 20 for session, and 13 + 13 = 26 for
  // native_ssh_v1.
  EXPECT_EQ(classPreface("session").size(), 20u);
  EXPECT_EQ(classPreface("native_ssh_v1").size(), 26u);
  EXPECT_EQ(classPreface("credential_grade"), "{\"class\":\"credential_grade\"}\n");

  auto y = defaultYamuxConfig();
  EXPECT_EQ(y->MaxStreamWindowSize, 1048576u);
  EXPECT_EQ(y->KeepAliveInterval, 30s);
  EXPECT_EQ(y->ConnectionWriteTimeout, 10s);
  EXPECT_EQ(y->StreamOpenTimeout, 75s);
  EXPECT_EQ(y->StreamCloseTimeout, 300s);
  EXPECT_TRUE(mux::VerifyConfig(*y).ok());

  SessionConfig cfg;
  // A negative duration is replaced by the default, just as the fields left unset are.
  cfg.InitialBackoff = -1s;
  auto s = NewSession(cfg);
  EXPECT_EQ(s->config().InitialBackoff, 1s);
  EXPECT_EQ(s->config().MaxBackoff, 60s);
  EXPECT_EQ(s->config().OpenSubstreamTimeout, 20s);
  EXPECT_EQ(s->config().PrefaceWriteTimeout, 2s);
  EXPECT_EQ(s->config().HelloTimeout, 5s);
  EXPECT_EQ(s->config().YamuxConfig->MaxStreamWindowSize, 1048576u);
  // Building a session starts no dial; that waits for the first request.
  EXPECT_EQ(SessionTestAccess::State(*s), stateIdle);
}

TEST(SessionWire, HelloAckReader) {
  std::string good = GoodAck().dump();
  auto ack = parseHelloAck(good);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->ProtocolVersion, 2);
  EXPECT_EQ(ack->ConnectSessionID, "cs-1");
  EXPECT_EQ(ack->WSSConnID, "wss-1");
  EXPECT_EQ(ack->Features, std::vector<std::string>{"native_ssh_v1"});
  // The byte ff can't occur in UTF-8, so the reader must refuse the text although its JSON
  // structure is intact.
  EXPECT_TRUE(parseHelloAck(std::string(good).replace(good.find("peer-1"), 6, "pe\xff"))
                  .err()
                  .Is(nativesshwire::ErrProtocol));
  // Trailing spaces are legal JSON whitespace, so length is the one thing that differs here: 4097
  // bytes are refused and, below, 4096 are accepted.
  EXPECT_TRUE(
      parseHelloAck(good + std::string(4097 - good.size(), ' ')).err().Is(nativesshwire::ErrProtocol));
  EXPECT_TRUE(parseHelloAck(good + std::string(4096 - good.size(), ' ')).ok());
}

TEST(SessionWire, DialDelayIsUniformUpToTheCappedDoubling) {
  SessionConfig cfg;
  auto s = NewSession(cfg);
  struct Case {
    int attempt;
    Duration cap;
  } cases[] = {{0, 1s}, {1, 2s}, {2, 4s}, {5, 32s}, {6, 60s}, {7, 60s}, {5000, 60s}};
  // Attempt 5 gives 1s doubled five times, 32s. Attempt 6 would give 64s and is cut to 60s.
  // Attempt 5000 checks that the doubling does not overflow into a negative or tiny limit.
  for (const auto& c : cases) {
    Duration lo = c.cap, hi{0};
    for (int i = 0; i < 400; ++i) {
      Duration d = s->nextDialDelay(c.attempt);
      ASSERT_GE(d.count(), 0);
      ASSERT_LE(d, c.cap) << c.attempt;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    // Shows that the delay is spread over the range and not bunched at one end. A uniform draw
    // misses the lowest quarter with chance 0.75, so 400 misses in a row have a chance of about
    // 1e-50 and the test does not flake.
    EXPECT_LT(lo, c.cap / 4) << c.attempt;
    EXPECT_GT(hi, c.cap * 3 / 4) << c.attempt;
  }
}

TEST(Session, FirstSubstreamDialsOnceForConcurrentCallersAndWritesTheHelloAndPreface) {
  Fixture f([](FakeBroker& b, int, const net::WebSocketConnPtr& ws) { b.serve(ws, GoodAck()); });
  // Neither building the session nor asking for its ID dials; the first substream request does.
  EXPECT_EQ(f.broker->accepted(), 0);
  EXPECT_EQ(f.session->ConnectSessionID(), "");

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto st = f.Open();
      if (!st.ok()) return;
      std::string msg = "ping";
      if (!net::WriteString(**st, msg).err.ok()) return;
      std::string back;
      if (net::ReadSome(**st, back, 16).n == 4 && back == "ping") ok++;
      (*st)->Close();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(f.broker->accepted(), 1);
  // Sent just after the callers were woken.
  ASSERT_TRUE(f.events.WaitCount("tunnel:session_ready", 1));
  EXPECT_EQ(f.events.Count("tunnel:session_ready"), 1u);
  EXPECT_EQ(f.events.Named("tunnel:session_ready")[0].args, JSON::array({f.broker->URL()}));
  {
    std::lock_guard lock(f.broker->mu);
    EXPECT_EQ(
        f.broker->hellos[0],
        R"({"tenant_id":"tenant-1","protocol_version":2,"boot_nonce":"nonce-1","features":["native_ssh_v1"]})");
    // The origin uses https with the host and port of the broker URL, even though this URL is
    // plain ws.
    EXPECT_EQ(f.broker->origins[0], "https://" + f.broker->HostPort());
    // All eight are present by now: each caller that succeeded has read its echo, and serve()
    // records the preface before echoing.
    ASSERT_EQ(f.broker->prefaces.size(), 8u);
    for (const auto& p : f.broker->prefaces) EXPECT_EQ(p, "{\"class\":\"session\"}\n");
  }
  EXPECT_EQ(f.session->ConnectSessionID(), "cs-1");
  EXPECT_EQ(f.session->WSSConnID(), "wss-1");
  EXPECT_TRUE(f.session->LastDialErr().ok());
  auto v = f.session->nativeState();
  EXPECT_EQ(v.state, stateReady);
  EXPECT_TRUE(v.nativeSupported);
  // Native SSH shares the session's multiplexer; it has no connection of its own.
  EXPECT_TRUE(v.sess && v.sess == v.nativePeer);
}

TEST(Session, PrefaceBytesAreExactlyTheLine) {
  Fixture f([](FakeBroker& b, int, const net::WebSocketConnPtr& ws) { b.serve(ws, GoodAck()); });
  auto st = f.Open("native_ssh_v1");
  ASSERT_TRUE(st.ok()) << st.err().Text();
  // The broker's side echoes what follows the preface line; nothing does.
  (*st)->SetReadDeadline(Now() + 200ms);
  std::string buf;
  auto r = net::ReadSome(**st, buf, 64);
  // A byte sent behind the newline would come back as an echo and make n nonzero. Requiring a
  // timeout also shows that the stream was still open, not ended by the broker.
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Timeout());
  // No echo confirms the preface here; the 200ms read above is what gave the broker's task time to
  // record it.
  std::lock_guard lock(f.broker->mu);
  ASSERT_EQ(f.broker->prefaces.size(), 1u);
  EXPECT_EQ(f.broker->prefaces[0], "{\"class\":\"native_ssh_v1\"}\n");
}

TEST(Session, FeaturesAbsentLeavesNativeSSHOff) {
  Fixture f([](FakeBroker& b, int, const net::WebSocketConnPtr& ws) {
    JSON a = GoodAck();
    a.erase("features");
    b.serve(ws, a);
  });
  ASSERT_TRUE(f.Open().ok());
  auto v = f.session->nativeState();
  EXPECT_FALSE(v.nativeSupported);
  // The peer is set even when the feature is off, so callers must look at nativeSupported and not
  // at whether nativePeer is null.
  EXPECT_EQ(v.nativePeer, v.sess);
}

// Each bad hello_ack is answered by the session with a retry; the second
// connection gets a good ack and the substream request succeeds.
TEST(Session, BadHelloAcksAreRetried) {
  std::string good = GoodAck().dump();
  // Builds an ack from the good one with a single change, so that a case fails for that change and
  // nothing else.
  auto with = [](const std::function<void(JSON&)>& f) {
    JSON a = GoodAck();
    f(a);
    return a.dump();
  };
  struct Case {
    std::string name;
    std::string ack;
    std::string dialError;
    bool binary = false;
  } cases[] = {
      {"extra key", with([](JSON& a) { a["extra"] = "x"; }), "protocol_error"},
      {"duplicate key", good.substr(0, good.size() - 1) + R"(,"wss_conn_id":"again"})", "protocol_error"},
      {"null value", with([](JSON& a) { a["real_ip_pubkey_kid"] = nullptr; }), "protocol_error"},
      {"null features", with([](JSON& a) { a["features"] = nullptr; }), "protocol_error"},
      {"missing your_peer_id", with([](JSON& a) { a.erase("your_peer_id"); }), "protocol_error"},
      {"version as text", with([](JSON& a) { a["protocol_version"] = "2"; }), "protocol_error"},
      {"version 2.5", with([](JSON& a) { a["protocol_version"] = 2.5; }), "protocol_error"},
      {"trailing value", good + " {}", "protocol_error"},
      {"two objects", good + good, "protocol_error"},
      {"not an object", "[1]", "protocol_error"},
      // The WebSocket layer itself fails a text message that is not UTF-8
      // (RFC 6455), before the hello_ack reader sees it.
      {"invalid utf-8", std::string(good).replace(good.find("peer-1"), 6, "pe\xff"),
       "hello_ack read: failed"},
      {"nine features", with([](JSON& a) { a["features"] = std::vector<std::string>(9, "f"); }),
       "protocol_error"},
      {"feature of 65 bytes", with([](JSON& a) { a["features"] = JSON::array({std::string(65, 'f')}); }),
       "protocol_error"},
      {"null feature entry", with([](JSON& a) {
         a["features"] = JSON::array({"native_ssh_v1", nullptr});
       }),
       "protocol_error"},
      {"4097 bytes", with([](JSON& a) { a["your_peer_id"] = ""; }), "protocol_error"},
      {"far too long", with([](JSON& a) { a["your_peer_id"] = std::string(9000, 'p'); }), "protocol_error"},
      {"empty connect_session_id", with([](JSON& a) { a["connect_session_id"] = ""; }),
       "hello_ack v2: missing mandatory ID: protocol_error"},
      {"empty wss_conn_id", with([](JSON& a) { a["wss_conn_id"] = ""; }),
       "hello_ack v2: missing mandatory ID: protocol_error"},
      {"binary message", good, "hello_ack: unexpected message type 2", true},
  };
  // Padded to exactly 4097 bytes.
  for (auto& c : cases) {
    // Each added letter lengthens the JSON by one byte. With an empty peer ID the ack has 175
    // bytes, so 3922 letters bring it to 4097, one more than the reader accepts.
    if (c.name == "4097 bytes") {
      JSON a = GoodAck();
      a["your_peer_id"] = "";
      size_t base = a.dump().size();
      a["your_peer_id"] = std::string(4097 - base, 'p');
      c.ack = a.dump();
      ASSERT_EQ(c.ack.size(), 4097u);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&c](FakeBroker& b, int i, const net::WebSocketConnPtr& ws) {
      // The first connection gets the bad ack; the next has index 1, which is why cs-1 is expected
      // below.
      if (i > 0) return b.serve(ws, GoodAck(i));
      if (c.binary)
        ws->WriteBinary(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.ack.data()), c.ack.size()));
      else
        ws->WriteText(c.ack);
      ws->SetReadDeadline(Now() + 5s);
      ws->ReadMessage();  // until the session drops the connection
    });
    auto st = f.Open();
    ASSERT_TRUE(st.ok()) << st.err().Text();
    EXPECT_EQ(f.broker->accepted(), 2);
    auto errs = f.events.Named("tunnel:session_dial_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].args, JSON::array({c.dialError}));
    EXPECT_EQ(f.session->ConnectSessionID(), "cs-1");
    // A successful dial clears the error left by the failed one.
    EXPECT_TRUE(f.session->LastDialErr().ok());
  }
}

TEST(Session, ProtocolErrorsKeepTheirIdentity) {
  Fixture f([](FakeBroker&, int, const net::WebSocketConnPtr& ws) {
    ws->WriteText(R"({"protocol_version":2})");
    ws->SetReadDeadline(Now() + 5s);
    ws->ReadMessage();
  });
  // The caller gives up after 100ms, but dialing goes on without it: the test then waits for a
  // second failure.
  auto c = WithTimeout(Context::Background(), 100ms);
  EXPECT_FALSE(SessionTestAccess::OpenSubstream(*f.session, c.ctx, "session").ok());
  ASSERT_TRUE(f.events.WaitCount("tunnel:session_dial_error", 2));
  EXPECT_TRUE(f.session->LastDialErr().Is(nativesshwire::ErrProtocol));
  // The state stays dialing between attempts too, so a failed handshake does not bring the session
  // back to idle.
  EXPECT_EQ(SessionTestAccess::State(*f.session), stateDialing);
}

TEST(Session, OtherProtocolVersionEndsTheSession) {
  Fixture f([](FakeBroker& b, int, const net::WebSocketConnPtr& ws) {
    JSON a = GoodAck();
    // A well-formed ack with another version is final, unlike a malformed version such as 2.5 or
    // text, which is retried as a protocol error.
    a["protocol_version"] = 3;
    b.serve(ws, a);
  });
  std::vector<std::thread> callers;
  std::atomic<int> unsupported{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto st = f.Open();
      if (!st.ok() && st.err().Is(ErrUnsupportedProtocol)) unsupported++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(unsupported, 3);
  // A request after the end gets the same error at once and causes no new connection, as the count
  // of one below shows.
  auto later = f.Open();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.err().Text(), "tunnel: broker hello_ack protocol_version != 2 (unsupported)");
  EXPECT_EQ(SessionTestAccess::State(*f.session), stateClosed);
  EXPECT_EQ(f.broker->accepted(), 1);
  EXPECT_EQ(f.events.Count("tunnel:session_dial_error"), 0u);
  EXPECT_TRUE(f.session->nativeState().unsupportedProtocol);
  EXPECT_TRUE(f.session->Close().ok());
}

TEST(Session, CloseCodesFromTheBroker) {
  // The code and the whole reason must match for special treatment: 4001 with cert_revoked ends
  // the session, while cert_revoked_soon is an ordinary failed dial.
  struct Case {
    int code;
    std::string reason;
    bool terminal;
    bool fatalEvent;
  } cases[] = {
      {4001, "cert_revoked", true, false},
      {4001, "cert_revoked_soon", false, false},
      {1008, "invalid_boot_nonce", false, true},
      {1008, "tenant_mismatch", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.reason);
    Fixture f([&c](FakeBroker& b, int i, const net::WebSocketConnPtr& ws) {
      // Connections 0 and 1 are closed with the case's code and the third is served, which gives
      // two dial errors and three accepted connections when the close is not terminal.
      if (i >= 2) return b.serve(ws, GoodAck(i));
      ws->Close(c.code, c.reason);
    });
    std::vector<std::thread> waiters;
    std::vector<Error> errs(3);
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&, i] {
        auto st = f.Open();
        // Each thread writes its own element of a vector that is not resized, so no lock is
        // needed; the results are read after the joins.
        if (!st.ok()) errs[i] = st.err();
      });
    }
    for (auto& t : waiters) t.join();
    if (c.terminal) {
      for (const auto& e : errs) EXPECT_TRUE(e.Is(ErrDeviceRevoked)) << e.Text();
      auto later = f.Open();
      ASSERT_FALSE(later.ok());
      EXPECT_EQ(later.err().Text(), "device_revoked");
      EXPECT_EQ(f.broker->accepted(), 1);
      // Sent after the waiters were woken.
      ASSERT_TRUE(f.events.WaitCount("tunnel:device_denied", 1));
      // Leaves time for a repeated event to arrive, so that the count of exactly one means
      // something.
      std::this_thread::sleep_for(20ms);
      auto denied = f.events.Named("tunnel:device_denied");
      ASSERT_EQ(denied.size(), 1u);
      EXPECT_EQ(
          denied[0].args,
          JSON::array({JSON{{"status", "denied"}, {"reason", "device_revoked"}, {"device_id", "dev-1"}}}));
      EXPECT_EQ(f.events.Count("tunnel:session_dial_error"), 0u);
      continue;
    }
    for (const auto& e : errs) EXPECT_TRUE(e.ok()) << e.Text();
    EXPECT_EQ(f.broker->accepted(), 3);
    auto dialErrs = f.events.Named("tunnel:session_dial_error");
    ASSERT_EQ(dialErrs.size(), 2u);
    EXPECT_EQ(dialErrs[0].args, JSON::array({"hello_ack read: failed"}));
    // The event is sent for each of the two failed dials. Despite its name it does not end the
    // session: the waiters still get their streams from the third connection.
    EXPECT_EQ(f.events.Count("tunnel:fatal"), c.fatalEvent ? 2u : 0u);
    if (c.fatalEvent) {
      EXPECT_EQ(f.events.Named("tunnel:fatal")[0].args, JSON::array({"invalid_boot_nonce"}));
    }
    EXPECT_EQ(f.events.Count("tunnel:device_denied"), 0u);
  }
}

TEST(Session, FailedDialKeepsTheCloseInItsChain) {
  Fixture f([](FakeBroker&, int, const net::WebSocketConnPtr& ws) { ws->Close(1008, "invalid_boot_nonce"); });
  f.session->nativeState();  // starts the dial
  ASSERT_TRUE(f.events.WaitCount("tunnel:session_dial_error", 1));
  Error err = f.session->LastDialErr();
  // The text names just the failed phase. The close code and reason are left out of it and have to
  // be taken from the error chain, as below.
  EXPECT_EQ(err.Text(), "hello_ack read: failed");
  const auto* hs = err.As<handshakeIOError>();
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->phase, "hello_ack read");
  const auto* close = err.As<net::WebSocketCloseError>();
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->code, 1008);
  EXPECT_EQ(close->reason, "invalid_boot_nonce");
}

TEST(Session, SilentBrokerIsAHelloAckReadTimeout) {
  Fixture f(
      [](FakeBroker&, int, const net::WebSocketConnPtr& ws) {
        ws->SetReadDeadline(Now() + 5s);
        ws->ReadMessage();
      },
      [](SessionConfig& c) { c.HelloTimeout = 150ms; });
  // Called to start the dial. The broker stays silent for up to 5s, so the session's 150ms
  // HelloTimeout runs out first.
  f.session->nativeState();
  ASSERT_TRUE(f.events.WaitCount("tunnel:session_dial_error", 1));
  Error err = f.session->LastDialErr();
  EXPECT_EQ(err.Text(), "hello_ack read: failed");
  // The cause sits one level down; the outer text is the same as for a connection the broker
  // closed.
  EXPECT_TRUE(err.Unwrap().Is(context::DeadlineExceeded)) << err.Unwrap().Text();
}

TEST(Session, ConfigurationFailuresAreRetriedDialErrors) {
  struct Case {
    std::string url, nonce, want;
    bool prefix = false;
  } cases[] = {
      {"", "", "boot_nonce required"},
      {"wss:///client", "n", "broker WSS URL missing host: \"wss:///client\""},
      {"wss://[::1/client", "n", "broker WSS URL parse: ", true},
      {"wss://127.0.0.1:1/client", "n", "WSS dial: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Fixture f([](FakeBroker&, int, const net::WebSocketConnPtr&) {},
              [&c](SessionConfig& cfg) {
                // An empty URL keeps the broker's own, so in that case the missing nonce is the
                // one thing wrong.
                if (!c.url.empty()) cfg.BrokerWSSURL = c.url;
                cfg.BootNonce = c.nonce;
                // Long enough for several attempts, since the delays between them are at most
                // 20ms, and short enough to keep the test quick. The caller sees just the timeout;
                // the reason for it is in the events.
                cfg.OpenSubstreamTimeout = 150ms;
              });
    auto st = f.Open();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.err().Is(ErrOpenSubstreamTimeout));
    EXPECT_EQ(st.err().Text(), "tunnel: OpenSubstream timed out");
    auto errs = f.events.Named("tunnel:session_dial_error");
    ASSERT_GE(errs.size(), 2u);
    std::string got = errs[0].args[0].get<std::string>();
    // Where the text goes on with details from the URL parser or the system, only its start is
    // compared.
    if (c.prefix) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(f.broker->accepted(), 0);
    EXPECT_EQ(SessionTestAccess::State(*f.session), stateDialing);
  }
}

TEST(Session, WaitingEndsWithTheCallersContext) {
  // Every connection is closed with an ordinary code, so the session keeps redialing and the
  // caller is released by its own context, at 100ms, long before the 5s open timeout.
  Fixture f([](FakeBroker&, int, const net::WebSocketConnPtr& ws) { ws->Close(1011, "busy"); });
  auto c = WithCancel(Context::Background());
  AfterFunc(100ms, [cancel = c.cancel] { cancel(); });
  auto st = SessionTestAccess::OpenSubstream(*f.session, c.ctx, "session");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.err().Is(context::Canceled)) << st.err().Text();
}

TEST(Session, CallerWaitsAcrossFailedDials) {
  Fixture f([](FakeBroker& b, int i, const net::WebSocketConnPtr& ws) {
    // Two dials fail and the third, with index 2, is served, so one request outlasts both failures
    // and ends up on cs-2.
    if (i < 2) return void(ws->Close(1011, "not yet"));
    b.serve(ws, GoodAck(i));
  });
  auto st = f.Open();
  ASSERT_TRUE(st.ok()) << st.err().Text();
  EXPECT_EQ(f.events.Count("tunnel:session_dial_error"), 2u);
  EXPECT_EQ(f.session->ConnectSessionID(), "cs-2");
  EXPECT_TRUE(f.session->LastDialErr().ok());
}

TEST(Session, DeadMultiplexerIsRedialed) {
  Fixture f([](FakeBroker& b, int i, const net::WebSocketConnPtr& ws) { b.serve(ws, GoodAck(i)); });
  ASSERT_TRUE(f.Open().ok());
  EXPECT_EQ(f.session->ConnectSessionID(), "cs-0");

  // The broker refuses new streams: the next open meets the go-away, the
  // session gives that multiplexer up and the request is served on a new one.
  auto first = f.broker->Mux(0);
  ASSERT_TRUE(first);
  first->GoAway();
  // Until the go-away has arrived an open may still reach the old one (and
  // be refused by the broker with a reset).
  for (int i = 0; i < 200 && f.session->ConnectSessionID() == "cs-0"; ++i) {
    f.Open();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(f.session->ConnectSessionID(), "cs-1");
  auto st = f.Open();
  ASSERT_TRUE(st.ok()) << st.err().Text();
  // Giving up a multiplexer that was in use is not reported as a failed dial.
  EXPECT_EQ(f.events.Count("tunnel:session_dial_error"), 0u);
  EXPECT_EQ(f.broker->accepted(), 2);

  // The broker drops the connection: the watcher redials on its own.
  auto second = f.broker->Mux(1);
  ASSERT_TRUE(second);
  second->Close();
  // Three ready events stand for cs-0, cs-1 and cs-2. No Open is made in between, so the last one
  // comes from the session itself.
  ASSERT_TRUE(f.events.WaitCount("tunnel:session_ready", 3));
  EXPECT_EQ(f.session->ConnectSessionID(), "cs-2");
  EXPECT_EQ(f.broker->accepted(), 3);
  ASSERT_TRUE(f.Open().ok());
}

TEST(Session, CloseEndsWaitersAndLaterRequests) {
  // Holds back the broker's ack until the session has been closed. Declared before the fixture
  // because the handler uses it by reference until the fixture's destructor has waited for the
  // broker's tasks.
  Signal release;
  Fixture f([&release](FakeBroker&, int, const net::WebSocketConnPtr& ws) {
    release.WaitFor(5s);
    ws->WriteText(GoodAck().dump());
    ws->SetReadDeadline(Now() + 5s);
    ws->ReadMessage();
  });
  std::thread waiter([&] {
    auto st = f.Open();
    EXPECT_FALSE(st.ok());
    if (!st.ok()) {
      EXPECT_TRUE(st.err().Is(ErrSessionClosed)) << st.err().Text();
    }
  });
  // Waits up to about a second for the hello to arrive, so that Close meets a dial in the middle
  // of its handshake.
  for (int i = 0; i < 200 && f.broker->accepted() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(f.session->Close().ok());
  waiter.join();
  // Lets the ack go out after Close. The sleep further down gives it time to arrive; it must not
  // make the session ready or set its ID.
  release.Close();
  // A second Close succeeds and changes nothing.
  EXPECT_TRUE(f.session->Close().ok());
  EXPECT_EQ(SessionTestAccess::State(*f.session), stateClosed);
  auto later = f.Open();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.err().Text(), "tunnel: persistent broker session closed");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.events.Count("tunnel:session_ready"), 0u);
  EXPECT_EQ(f.session->ConnectSessionID(), "");
}

// Needs no broker: the session is closed before any dial, and the later request has to be refused
// instead of starting the first one.
TEST(Session, CloseOfAnIdleSession) {
  SessionConfig cfg;
  auto s = NewSession(cfg);
  EXPECT_TRUE(s->Close().ok());
  auto st = SessionTestAccess::OpenSubstream(*s, Context::Background(), "session");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.err().Is(ErrSessionClosed));
}

}  // namespace
}  // namespace brm::tunnelsession
