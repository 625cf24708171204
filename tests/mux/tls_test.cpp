// TLS over one bounded stream: our client against our server, and the
// guarded calls' reactions to contexts, deadlines and silent peers.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "mux/session.h"
#include "mux/stream_core.h"
#include "mux/tls_conn.h"
#include "tests/mux/testutil.h"
#include "tests/net/testcerts.h"

namespace brm::mux {

// Runs TLS on top of multiplexed streams and checks how a TLS call that ends early affects the
// stream below it. TLSPair builds two sessions, one stream and a TLS client and server, handshaken
// unless told otherwise; the tests with a silent peer use RawPeer to count the frames that leave.
// A call cut off midway by its context or deadline resets the whole stream, while a TLS half-close
// leaves the stream open both ways. StreamTestAccess looks at the state beneath TLS and expects
// streams that are streamCore objects.
struct StreamTestAccess {
  static streamState State(Stream& s) { return static_cast<streamCore&>(s).stateForTest(); }
};

namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RawPeer;
using testing::TestConfig;

struct Certs {
  // The CA must stay above the server pair: members are initialised in declaration order, and the
  // server's pair is made from the CA.
  testcerts::KeyPair ca = testcerts::MakeCA("stream CA");
  testcerts::KeyPair server = testcerts::MakeServer(ca);
  net::TLSConfig Client() const {
    net::TLSConfig c;
    c.root_cas = ca.Pool();
    c.server_name = "localhost";
    return c;
  }
  net::TLSConfig Server() const {
    net::TLSConfig s;
    s.certificates = {server.certificate};
    return s;
  }
};

// Built on first use and then shared, so client and server configs come from the same CA in each
// test.
const Certs& C() {
  static Certs c;
  return c;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, then
// about every 2 ms on the caller's thread.
bool WaitFor(const std::function<bool()>& cond, Duration limit = 3s) {
  TimePoint until = Now() + limit;
  while (!cond()) {
    if (Now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Two of our sessions, and a TLS client and server over one bounded stream.
// Counts the bytes the server's session reads.
class TapConn : public net::Conn {
 public:
  explicit TapConn(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  net::IOResult Read(std::span<uint8_t> b) override {
    net::IOResult r = c_->Read(b);
    read_.fetch_add(r.n);
    return r;
  }
  net::IOResult Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }
  Error SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  size_t BytesRead() const { return read_.load(); }

 private:
  std::shared_ptr<net::Conn> c_;
  std::atomic<size_t> read_{0};
};

// The client's connection passes through a gate; the server's is tapped.
struct TLSPair {
  SessionPtr client, server;
  StreamPtr out, in;
  std::shared_ptr<TLSConn> cli, srv;
  std::shared_ptr<testing::GateConn> gate;
  std::shared_ptr<TapConn> tap;
  explicit TLSPair(bool handshake = true) {
    auto config = TestConfig();
    config->MaxStreamWindowSize = 1 << 20;
    auto [a, b] = testing::SocketPair();
    gate = std::make_shared<testing::GateConn>(a);
    tap = std::make_shared<TapConn>(b);
    client = *Client(gate, config);
    server = *Server(tap, config);
    out = *client->OpenStreamContext(Context::Background());
    in = *server->AcceptStreamContext(Context::Background());
    cli = out->TLSClient(Context::Background(), C().Client());
    srv = in->TLSServer(Context::Background(), C().Server());
    if (handshake) {
      Error serr;
      std::thread t([&] { serr = srv->HandshakeContext(Context::Background()); });
      Error cerr = cli->HandshakeContext(Context::Background());
      t.join();
      EXPECT_TRUE(cerr.ok()) << cerr.Text();
      EXPECT_TRUE(serr.ok()) << serr.Text();
    }
  }
  ~TLSPair() {
    gate->Open();
    client->Close();
    server->Close();
  }
};

std::string ReadString(TLSConn& c, size_t n) {
  std::string s(n, 0);
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()) + got, n - got));
    got += r.n;
    if (!r.err.ok()) break;
  }
  s.resize(got);
  return s;
}

TEST(MuxTLS, SixteenMiBBothWaysIntact) {
  TLSPair p;
  EXPECT_EQ(p.cli->ConnectionState().version, TLS1_3_VERSION);
  EXPECT_EQ(p.cli->ConnectionState().peer_certificates.size(), 2u);
  constexpr size_t kSize = 16 << 20;
  std::string up(kSize, 0), down(kSize, 0);
  for (size_t i = 0; i < kSize; ++i) {
    up[i] = static_cast<char>(i % 251);
    // 247 is 13 × 19, so this pattern repeats every 19 bytes (0, 13, up to 234) against 251 for
    // the other direction; data mixed between directions shows up.
    down[i] = static_cast<char>(i * 13 % 247);
  }
  std::string gotUp, gotDown;
  // Each direction carries 16 times the 1 MiB window, so the readers have to run alongside the
  // writers or the writes would stall.
  std::thread srvRead([&] { gotUp = ReadString(*p.srv, kSize); });
  std::thread srvWrite([&] { EXPECT_TRUE(p.srv->Write(Bytes(down)).err.ok()); });
  std::thread cliWrite([&] { EXPECT_TRUE(p.cli->Write(Bytes(up)).err.ok()); });
  gotDown = ReadString(*p.cli, kSize);
  cliWrite.join();
  srvWrite.join();
  srvRead.join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);

  // Close: close-notify, then the stream's FIN; the server reads the end.
  EXPECT_TRUE(p.cli->CloseContext(Context::Background()).ok());
  uint8_t b[4];
  // EOF can come from the close-notify alone, before the stream's FIN is handled; hence the state
  // is polled next instead of checked at once.
  EXPECT_TRUE(p.srv->Read(b).err.Is(ErrEOF));
  ASSERT_TRUE(WaitFor([&] { return StreamTestAccess::State(*p.in) == streamRemoteClose; }));
  EXPECT_TRUE(p.srv->Close().ok());
  EXPECT_TRUE(WaitFor([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
}

TEST(MuxTLS, HandshakeAgainstSilentPeerEndsWithItsContext) {
  auto [a, b] = testing::SocketPair();
  SessionPtr session = *Client(a, TestConfig());
  RawPeer raw(b);
  StreamPtr s = *session->OpenStreamContext(Context::Background());
  auto tls = s->TLSClient(Context::Background(), C().Client());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  TimePoint start = Now();
  Error err = tls->HandshakeContext(ctx);
  Duration took = Now() - start;
  cancel();
  EXPECT_TRUE(err.Is(context::DeadlineExceeded)) << err.Text();
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 1s);
  // SYN, the client hello, then the reset.
  int rst = 0, data = 0;
  while (auto f = raw.NextNonPing(200ms)) {
    if (f->hdr.Flags() & kFlagRST) ++rst;
    if (f->hdr.MsgType() == kTypeData) ++data;
  }
  EXPECT_EQ(rst, 1);
  EXPECT_GE(data, 1);
  EXPECT_EQ(session->NumStreams(), 0);
  uint8_t buf[1];
  // The deadline error belongs to the handshake call; a later call, even with a live context,
  // reports the reset it caused.
  EXPECT_TRUE(tls->ReadContext(Context::Background(), buf).err.Is(ErrConnectionReset));
  session->Close();
}

TEST(MuxTLS, CancelledReadResetsTheStream) {
  TLSPair p;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  uint8_t buf[16];
  auto r = p.cli->ReadContext(ctx, buf);
  canceller.join();
  EXPECT_TRUE(r.err.Is(context::Canceled)) << r.err.Text();
  EXPECT_FALSE(p.cli->WriteContext(Context::Background(), Bytes("after")).err.ok()) << "stream must be reset";
  // The peer learns of the reset.
  EXPECT_FALSE(p.srv->Read(buf).err.ok());
}

// The connection is stuck under the send loop's write: writes return with
// their records queued behind it, and everything arrives in order once it
// moves, the close's end of stream last.
TEST(MuxTLS, WritesReturnQueuedAndArriveInOrderBeforeTheClose) {
  TLSPair p;
  p.gate->Shut();
  std::thread pinger([&] { p.client->Ping(); });
  ASSERT_TRUE(WaitFor([&] { return p.gate->Held() == 1; }));
  std::string sent;
  for (const char* part : {"first ", "second ", "third"}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
    auto w = p.cli->WriteContext(ctx, Bytes(part));
    cancel();
    ASSERT_TRUE(w.err.ok()) << w.err.Text();
    EXPECT_EQ(w.n, strlen(part));
    sent += part;
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    p.gate->Open();
  });
  EXPECT_TRUE(p.cli->CloseContext(Context::Background()).ok());
  opener.join();
  pinger.join();
  EXPECT_EQ(ReadString(*p.srv, sent.size()), sent);
  uint8_t b[1];
  EXPECT_TRUE(p.srv->Read(b).err.Is(ErrEOF));
}

// Small records the writers write themselves while the connection is free
// and larger ones queued for the send loop, from several streams both ways
// at once: each stream's records reach its peer in order.
TEST(MuxTLS, SmallAndLargeWritesOfManyStreamsArriveIntact) {
  auto config = TestConfig();
  auto [a, b] = testing::SocketPair();
  SessionPtr client = *Client(a, config);
  SessionPtr server = *Server(b, config);
  constexpr int kStreams = 4;
  // Sizes around the record and frame sizes, repeated.
  const std::vector<size_t> sizes = {1, 300, 4000, 4200, 16384, 20000, 70000, 9};
  std::string payload;
  for (int i = 0; i < 40; ++i)
    for (size_t n : sizes) payload += std::string(n, static_cast<char>('a' + (payload.size() + n) % 26));
  // A broken record stream may leave a side waiting: the context ends it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  std::vector<std::thread> ts;
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&] {
      auto in = server->AcceptStreamContext(ctx);
      ASSERT_TRUE(in.ok());
      auto tls = (*in)->TLSServer(ctx, C().Server());
      ASSERT_TRUE(tls->Handshake().ok());
      // Echoes what arrives, in the pieces it arrives in.
      std::vector<uint8_t> buf(32 * 1024);
      for (;;) {
        auto r = tls->Read(buf);
        if (r.n > 0 && !tls->Write(std::span<const uint8_t>(buf.data(), r.n)).err.ok()) break;
        if (!r.err.ok()) break;
      }
      tls->Close();
    });
  }
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&] {
      auto out = client->OpenStreamContext(ctx);
      ASSERT_TRUE(out.ok());
      auto tls = (*out)->TLSClient(ctx, C().Client());
      ASSERT_TRUE(tls->Handshake().ok());
      std::string back;
      std::thread reader([&] { back = ReadString(*tls, payload.size()); });
      size_t off = 0;
      for (int round = 0; off < payload.size(); ++round) {
        size_t n = std::min(sizes[round % sizes.size()], payload.size() - off);
        if (auto w = tls->Write(Bytes(payload.substr(off, n))); !w.err.ok()) {
          ADD_FAILURE() << w.err.Text();
          break;
        }
        off += n;
      }
      reader.join();
      EXPECT_TRUE(back == payload) << "echo differs (" << back.size() << " of " << payload.size()
                                   << " bytes)";
      tls->Close();
    });
  }
  for (auto& t : ts) t.join();
  cancel();
  client->Close();
  server->Close();
}

// A write that is interrupted while earlier writes' records still wait in
// the send queue resets the stream: none of those records reaches the peer,
// which sees the reset instead of a record stream with a gap.
TEST(MuxTLS, InterruptedWriteKeepsQueuedRecordsFromThePeer) {
  TLSPair p;
  // The client reads nothing, so it sends no window updates either.
  const size_t before = p.tap->BytesRead();
  p.gate->Shut();
  // The send loop is stuck writing a ping; the records wait behind it.
  std::thread pinger([&] { p.client->Ping(); });
  ASSERT_TRUE(WaitFor([&] { return p.gate->Held() == 1; }));
  Error failed;
  int returned = 0;
  for (int i = 0; i < 64 && failed.ok(); ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto w = p.cli->WriteContext(ctx, Bytes("queued record"));
    cancel();
    failed = w.err;
    if (w.err.ok()) ++returned;
  }
  EXPECT_TRUE(failed.Is(context::DeadlineExceeded)) << failed.Text();
  EXPECT_GT(returned, 0);
  p.gate->Open();
  pinger.join();
  uint8_t b[64];
  auto r = p.srv->Read(b);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(ErrConnectionReset)) << r.err.Text();
  // The ping's and the reset's headers are all that crossed.
  EXPECT_TRUE(WaitFor([&] { return p.tap->BytesRead() - before >= 2 * kHeaderSize; }));
  EXPECT_EQ(p.tap->BytesRead() - before, 2 * kHeaderSize);
  EXPECT_FALSE(p.cli->WriteContext(Context::Background(), Bytes("after")).err.ok());
}

TEST(MuxTLS, StreamDeadlineBoundsCalls) {
  TLSPair p;
  // A plain stream can be read again after a timeout; here the timed-out call also drops the
  // stream, though its own context has no limit.
  p.cli->SetReadDeadline(Now() + 50ms);
  uint8_t buf[16];
  auto r = p.cli->ReadContext(Context::Background(), buf);
  EXPECT_TRUE(r.err.Is(ErrTimeout)) << r.err.Text();
  EXPECT_TRUE(WaitFor([&] { return p.client->NumStreams() == 0; }));
}

TEST(MuxTLS, HalfCloseThenReadPeersLaterData) {
  TLSPair p;
  ASSERT_TRUE(p.cli->Write(Bytes("request")).err.ok());
  // This sends the TLS close-notify without the stream's FIN, which is why the server reads EOF
  // while its stream stays established and its answer still gets through.
  EXPECT_TRUE(p.cli->CloseWriteContext(Context::Background()).ok());
  EXPECT_FALSE(p.cli->Write(Bytes("more")).err.ok());
  EXPECT_EQ(ReadString(*p.srv, 7), "request");
  uint8_t b[8];
  EXPECT_TRUE(p.srv->Read(b).err.Is(ErrEOF));
  // The stream itself is still open both ways.
  EXPECT_EQ(StreamTestAccess::State(*p.in), streamEstablished);
  ASSERT_TRUE(p.srv->Write(Bytes("answer")).err.ok());
  EXPECT_EQ(ReadString(*p.cli, 6), "answer");
  EXPECT_TRUE(p.srv->CloseContext(Context::Background()).ok());
  EXPECT_TRUE(p.cli->Read(b).err.Is(ErrEOF));
}

TEST(MuxTLS, HalfCloseBeforeHandshakeLeavesStreamUsable) {
  TLSPair p(false);
  // Fails without harming the stream, so the handshake below can still run on it.
  Error early = p.cli->CloseWriteContext(Context::Background());
  EXPECT_FALSE(early.ok());
  EXPECT_EQ(p.client->NumStreams(), 1);
  Error serr;
  std::thread t([&] { serr = p.srv->HandshakeContext(Context::Background()); });
  EXPECT_TRUE(p.cli->HandshakeContext(Context::Background()).ok());
  t.join();
  EXPECT_TRUE(serr.ok()) << serr.Text();
  ASSERT_TRUE(p.cli->Write(Bytes("ok")).err.ok());
  EXPECT_EQ(ReadString(*p.srv, 2), "ok");
}

TEST(MuxTLS, CancelledParentFailsEveryCallAndAbortsOnClose) {
  auto [a, b] = testing::SocketPair();
  SessionPtr session = *Client(a, TestConfig());
  RawPeer raw(b);
  StreamPtr s = *session->OpenStreamContext(Context::Background());
  ASSERT_TRUE(raw.NextNonPing());  // the SYN
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The parent given here binds the later calls too: each passes a live context of its own and
  // still ends in Canceled.
  auto tls = s->TLSClient(ctx, C().Client());
  EXPECT_TRUE(tls->HandshakeContext(Context::Background()).Is(context::Canceled));
  EXPECT_FALSE(raw.NextNonPing(150ms));  // nothing sent
  EXPECT_TRUE(tls->CloseContext(Context::Background()).Is(context::Canceled));
  int rst = 0;
  while (auto f = raw.NextNonPing(150ms))
    if (f->hdr.Flags() & kFlagRST) ++rst;
  EXPECT_EQ(rst, 1);
  session->Close();
}

TEST(MuxTLS, SessionShutdownEndsBlockedCall) {
  TLSPair p;
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    // The TLSPair destructor closes this session again, so Close has to accept a second call.
    p.client->Close();
  });
  uint8_t buf[4];
  auto r = p.cli->ReadContext(Context::Background(), buf);
  closer.join();
  EXPECT_TRUE(r.err.Is(ErrSessionShutdown) || r.err.Is(ErrConnectionReset)) << r.err.Text();
}

}  // namespace
}  // namespace brm::mux
