#include "websocket/websocket.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "net/bufio.h"
#include "net/socket.h"
#include "tests/net/testcerts.h"
#include "tests/testing/pass_through_conn.h"

namespace brm::net {
namespace {

using testcerts::KeyPair;
using testcerts::LeafOptions;

struct Pki {
  KeyPair ca = testcerts::MakeCA("ws test CA");
  KeyPair server = testcerts::MakeLeaf(ca, LeafOptions().CN("broker").DNS({"broker.test"}));
  KeyPair client = testcerts::MakeClient(ca, "device-1");
};
const Pki& P() {
  static const Pki* p = new Pki();
  return *p;
}

TLSConfig ServerTLS() {
  TLSConfig c;
  c.certificates = {P().server.certificate};
  c.client_cas = P().ca.Pool();
  c.client_auth = ClientAuth::kRequireAndVerify;
  c.min_version = TLS1_3_VERSION;
  return c;
}

// The broker URL names a host that does not resolve; the dial hook takes the
// connection to the test server, while TLS still checks the URL's host name.
constexpr const char* kURL = "wss://broker.test:18443/client?v=2";

std::string CommonName(const X509Ptr& cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One-connection WebSocket server on loopback. The handler runs in the
// server thread with the accepted WebSocket (or the accept error).
class Server {
 public:
  using Handler = std::function<void(Result<WebSocketConnPtr>)>;
  // `wrap` may put a transport between the accepted socket and TLS.
  explicit Server(Handler handler, WebSocketAcceptOptions opts = {},
                  std::function<ConnPtr(ConnPtr)> wrap = {}) {
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.err().Text();
    ln_ = *l;
    th_ = std::thread([this, handler, opts, wrap] {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      ConnPtr raw = wrap ? wrap(*c) : *c;
      handler(AcceptWebSocket(Context::Background(), TLSConn::Server(raw, ServerTLS()), opts));
    });
  }
  ~Server() { Join(); }
  void Join() {
    if (th_.joinable()) th_.join();
    ln_->Close();
  }
  std::string Address() const { return ln_->Address().address; }

  WebSocketDialOptions Options() const {
    WebSocketDialOptions o;
    o.tls.certificates = {P().client.certificate};
    o.tls.root_cas = P().ca.Pool();
    o.tls.min_version = TLS1_3_VERSION;
    o.header.Set("Origin", "https://broker.test:18443");
    std::string addr = Address();
    o.dial = [addr](const Context& ctx, std::string_view) { return DialTCP(ctx, addr); };
    return o;
  }
  Result<WebSocketConnPtr> Dial() const { return DialWebSocket(Context::Background(), kURL, Options()); }

 private:
  ListenerPtr ln_;
  std::thread th_;
};

TEST(WebSocketTest, HelloAndAnswerBothWays) {
  WebSocketRequest seen;
  WebSocketAcceptOptions opts;
  opts.check = [&](const WebSocketRequest& r) -> std::optional<WebSocketRefusal> {
    seen = r;
    return std::nullopt;
  };
  std::string got_hello;
  Server srv(
      [&](Result<WebSocketConnPtr> ws) {
        ASSERT_TRUE(ws.ok()) << ws.err().Text();
        WebSocketMessage m = (*ws)->ReadMessage();
        ASSERT_TRUE(m.err.ok()) << m.err.Text();
        EXPECT_EQ(m.type, MessageType::kText);
        got_hello = m.payload;
        EXPECT_TRUE((*ws)->WriteText(R"({"protocol_version":2})").ok());
        // The client's normal closure.
        m = (*ws)->ReadMessage();
        const auto* ce = m.err.As<WebSocketCloseError>();
        ASSERT_NE(ce, nullptr) << m.err.Text();
        EXPECT_EQ(ce->code, 1000);
        EXPECT_EQ(m.err.Text(), "websocket: close 1000 (normal)");
      },
      opts);

  auto ws = srv.Dial();
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  ASSERT_TRUE((*ws)->WriteText(R"({"tenant_id":"t1","protocol_version":2})").ok());
  (*ws)->SetReadLimit(4097);
  WebSocketMessage ack = (*ws)->ReadMessage();
  ASSERT_TRUE(ack.err.ok()) << ack.err.Text();
  EXPECT_EQ(ack.type, MessageType::kText);
  EXPECT_EQ(ack.payload, R"({"protocol_version":2})");
  EXPECT_TRUE((*ws)->Close().ok());
  srv.Join();

  EXPECT_EQ(got_hello, R"({"tenant_id":"t1","protocol_version":2})");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/client?v=2");
  EXPECT_EQ(seen.url.path, "/client");
  EXPECT_EQ(seen.host, "broker.test:18443");
  EXPECT_EQ(seen.header.Get("Origin"), "https://broker.test:18443");
  EXPECT_EQ(seen.header.Get("User-Agent"), http::kDefaultUserAgent);
  ASSERT_FALSE(seen.peer_certificates.empty());
  EXPECT_EQ(CommonName(seen.peer_certificates.front()), "device-1");
  EXPECT_TRUE((*ws)->WriteText("late").Is(ErrCloseSent));
}

// The broker's refusals during the hello reach the client's read as a typed
// record with code and reason, also through a wrapping dial error.
TEST(WebSocketTest, PeerCloseCodeAndReasonReachTheReader) {
  struct Case {
    int code;
    std::string reason;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {4001, "cert_revoked", "websocket: close 4001: cert_revoked"},
           {1008, "invalid_boot_nonce", "websocket: close 1008 (policy violation): invalid_boot_nonce"},
       }) {
    SCOPED_TRACE(c.text);
    Error server_close;
    Server srv([&](Result<WebSocketConnPtr> ws) {
      ASSERT_TRUE(ws.ok()) << ws.err().Text();
      ASSERT_TRUE((*ws)->ReadMessage().err.ok());
      server_close = (*ws)->Close(c.code, c.reason);
    });
    auto ws = srv.Dial();
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    ASSERT_TRUE((*ws)->WriteText("{}").ok());
    WebSocketMessage m = (*ws)->ReadMessage();
    Error wrapped = Error::Wrap("hello_ack read", m.err);
    const auto* ce = wrapped.As<WebSocketCloseError>();
    ASSERT_NE(ce, nullptr) << m.err.Text();
    EXPECT_EQ(ce->code, c.code);
    EXPECT_EQ(ce->reason, c.reason);
    EXPECT_EQ(m.err.Text(), c.text);
    // The connection stays failed with the same error.
    EXPECT_EQ((*ws)->ReadMessage().err.Text(), c.text);
    EXPECT_TRUE((*ws)->WriteText("{}").Is(ErrCloseSent));
    srv.Join();
    EXPECT_TRUE(server_close.ok()) << server_close.Text();
  }
}

TEST(WebSocketTest, CloseKeepsItsBoundWhenDeadlinesMoveMeanwhile) {
  // The peer never answers the close frame, and another thread clears the
  // read deadline while Close waits for that answer.
  Server srv([&](Result<WebSocketConnPtr> ws) {
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    ASSERT_TRUE((*ws)->ReadMessage().err.ok());
    std::thread meddler([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      (*ws)->SetReadDeadline(std::nullopt);
    });
    auto start = std::chrono::steady_clock::now();
    (*ws)->Close(4001, "cert_revoked", std::chrono::milliseconds(100));
    // Ended by its bound rather than left waiting for an answer that never
    // comes; seconds of slack for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    meddler.join();
  });
  auto ws = srv.Dial();
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  ASSERT_TRUE((*ws)->WriteText("{}").ok());
  srv.Join();
}

TEST(WebSocketTest, RefusedUpgradeReportsStatus) {
  Error accept_err;
  WebSocketAcceptOptions opts;
  opts.check = [](const WebSocketRequest&) -> std::optional<WebSocketRefusal> {
    return WebSocketRefusal{403, "device not enrolled\n", {}};
  };
  Server srv([&](Result<WebSocketConnPtr> ws) { accept_err = ws.err(); }, opts);
  auto ws = srv.Dial();
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.err().Text(), R"(websocket: bad handshake (status 403): "device not enrolled")");
  const auto* he = ws.err().As<WebSocketHandshakeError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->status, 403);
  EXPECT_EQ(he->body, "device not enrolled\n");
  srv.Join();
  EXPECT_EQ(accept_err.Text(), "websocket: upgrade refused (status 403)");
}

TEST(WebSocketTest, PlainRequestIsNotUpgraded) {
  Error accept_err;
  Server srv([&](Result<WebSocketConnPtr> ws) { accept_err = ws.err(); });
  auto raw = DialTCP(Context::Background(), srv.Address());
  ASSERT_TRUE(raw.ok());
  TLSConfig cfg = srv.Options().tls;
  cfg.server_name = "broker.test";
  auto tls = TLSConn::Client(*raw, cfg);
  ASSERT_TRUE(WriteString(*tls, "GET /client HTTP/1.1\r\nHost: broker.test\r\n\r\n").err.ok());
  auto answer = ReadAll(*tls);
  ASSERT_TRUE(answer.ok()) << answer.err().Text();
  EXPECT_EQ(answer->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << *answer;
  srv.Join();
  EXPECT_EQ(accept_err.Text(), "websocket: not a websocket handshake");
}

// 4097 bytes pass a limit of 4097; 5000 fail, the stream is failed (close
// 1009 to the peer) and the rest of the long message never reads as a message.
TEST(WebSocketTest, ReadLimit) {
  Error server_saw;
  Server srv([&](Result<WebSocketConnPtr> ws) {
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    ASSERT_TRUE((*ws)->WriteText(std::string(4097, 'a')).ok());
    ASSERT_TRUE((*ws)->WriteText(std::string(5000, 'b')).ok());
    ASSERT_TRUE((*ws)->WriteText("next").ok());
    server_saw = (*ws)->ReadMessage().err;
  });
  auto ws = srv.Dial();
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  (*ws)->SetReadLimit(4097);
  WebSocketMessage m = (*ws)->ReadMessage();
  ASSERT_TRUE(m.err.ok()) << m.err.Text();
  EXPECT_EQ(m.payload.size(), 4097u);
  m = (*ws)->ReadMessage();
  EXPECT_TRUE(m.err.Is(ErrReadLimit)) << m.err.Text();
  EXPECT_TRUE((*ws)->ReadMessage().err.Is(ErrReadLimit));
  srv.Join();
  const auto* ce = server_saw.As<WebSocketCloseError>();
  ASSERT_NE(ce, nullptr) << server_saw.Text();
  EXPECT_EQ(ce->code, kCloseMessageTooBig);
}

TEST(WebSocketTest, ConcurrentWritersKeepMessagesWhole) {
  constexpr int kWriters = 4, kEach = 150;
  std::vector<int> count(kWriters, 0);
  int broken = 0;
  Server srv([&](Result<WebSocketConnPtr> ws) {
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    for (int i = 0; i < kWriters * kEach; ++i) {
      WebSocketMessage m = (*ws)->ReadMessage();
      ASSERT_TRUE(m.err.ok()) << m.err.Text();
      ASSERT_FALSE(m.payload.empty());
      char id = m.payload[0];
      if (m.payload.find_first_not_of(id) != std::string::npos || id < 'a' || id >= 'a' + kWriters)
        ++broken;
      else
        ++count[id - 'a'];
    }
  });
  auto ws = srv.Dial();
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string msg(1 + (i * 7919 + w * 104729) % 40000, static_cast<char>('a' + w));
        EXPECT_TRUE((*ws)->WriteBinary(Bytes(msg)).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  srv.Join();
  EXPECT_EQ(broken, 0);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(count[w], kEach);
}

// A peer that speaks raw bytes: it upgrades a plain connection by hand and
// then sends frames as given.
class RawClient {
 public:
  explicit RawClient(const std::string& addr) {
    auto c = DialTCP(Context::Background(), addr);
    EXPECT_TRUE(c.ok()) << c.err().Text();
    conn = *c;
    conn->SetDeadline(Now() + std::chrono::seconds(20));
  }
  // The sample key of RFC 6455 and the answer it must get.
  bool Upgrade() {
    if (!WriteString(
             *conn,
             "GET /client HTTP/1.1\r\nHost: broker.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
             .err.ok())
      return false;
    std::string head;
    uint8_t b;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!conn->Read({&b, 1}).err.ok()) return false;
      head.push_back(static_cast<char>(b));
    }
    return head.rfind("HTTP/1.1 101", 0) == 0 &&
           head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != std::string::npos;
  }
  // Everything the server sends until it closes the connection.
  std::string Rest() {
    auto all = ReadAll(*conn);
    return all.ok() ? *all : std::string();
  }
  ConnPtr conn;
};

// A masked client frame header claiming `len` bytes of binary payload, and
// the first two of them.
std::string HostileFrame(uint64_t len) {
  std::string f = {static_cast<char>(0x82)};
  if (len < 126) {
    f.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int i = 1; i >= 0; --i) f.push_back(static_cast<char>(len >> (8 * i)));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(len >> (8 * i)));
  }
  f += std::string("\x11\x22\x33\x44", 4);
  f += "ab";
  return f;
}

// A frame header is the peer's claim, not a size to allocate: a message
// longer than the read limit (by default 16 MiB for a whole message) fails
// at its header with ErrReadLimit and a close 1009 to the peer, whatever the
// header says and however little follows it. Reads in pieces need no limit.
TEST(WebSocketTest, HostileFrameLengthsAreRefusedAtTheHeader) {
  struct Case {
    const char* name;
    uint64_t len;
    size_t limit;  // 0: the default
  };
  const Case cases[] = {
      {"2^63-1 bytes, default limit", 0x7fffffffffffffffull, 0},
      {"16 MiB + 1, default limit", (16u << 20) + 1, 0},
      {"4 GiB, limit 4097", 4ull << 30, 4097},
      {"70000 bytes, limit 4097", 70000, 4097},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    ListenerPtr ln = *l;
    Error read_err, again;
    std::thread server([&] {
      auto conn = ln->Accept();
      if (!conn.ok()) return;
      auto ws = AcceptWebSocket(Context::Background(), *conn);
      if (!ws.ok()) return;
      if (c.limit > 0) (*ws)->SetReadLimit(c.limit);
      read_err = (*ws)->ReadMessage().err;
      again = (*ws)->ReadMessage().err;
      (*ws)->CloseNow();
    });
    RawClient peer(ln->Address().address);
    ASSERT_TRUE(peer.Upgrade());
    ASSERT_TRUE(WriteString(*peer.conn, HostileFrame(c.len)).err.ok());
    std::string answer = peer.Rest();
    server.join();
    ln->Close();
    EXPECT_TRUE(read_err.Is(ErrReadLimit)) << read_err.Text();
    EXPECT_TRUE(again.Is(ErrReadLimit)) << again.Text();
    // An unmasked close frame with code 1009.
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x88);
    EXPECT_EQ((static_cast<uint8_t>(answer[2]) << 8) | static_cast<uint8_t>(answer[3]), kCloseMessageTooBig);
  }

  // The byte stream reads any length in pieces: the claimed 2^63 bytes are
  // simply what the stream still has to deliver.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  ListenerPtr ln = *l;
  IOResult got;
  std::string first;
  std::thread server([&] {
    auto conn = ln->Accept();
    if (!conn.ok()) return;
    auto ws = AcceptWebSocket(Context::Background(), *conn);
    if (!ws.ok()) return;
    WebSocketByteConn bc(*ws);
    uint8_t buf[16];
    got = bc.Read(buf);
    first.assign(reinterpret_cast<char*>(buf), got.n);
    (*ws)->CloseNow();
  });
  RawClient peer(ln->Address().address);
  ASSERT_TRUE(peer.Upgrade());
  ASSERT_TRUE(WriteString(*peer.conn, HostileFrame(0x7fffffffffffffffull)).err.ok());
  server.join();
  ln->Close();
  EXPECT_TRUE(got.err.ok()) << got.err.Text();
  // The payload arrives unmasked.
  EXPECT_EQ(first, std::string({static_cast<char>('a' ^ 0x11), static_cast<char>('b' ^ 0x22)}));
}

uint8_t Pattern(uint64_t seed, uint64_t i) {
  uint64_t x = (i >> 3) * 0x9E3779B97F4A7C15ull + seed;
  return static_cast<uint8_t>((x >> 29) ^ i);
}

// Writes `total` bytes in pieces of many sizes; each Write is one message.
void WriteStream(Conn& c, uint64_t seed, size_t total) {
  static const size_t kSizes[] = {1, 7, 100, 1500, 4096, 16383, 65536, 65537, 200000, 1 << 20, 3};
  std::vector<uint8_t> buf;
  size_t off = 0;
  for (size_t k = 0; off < total; ++k) {
    size_t n = std::min(kSizes[k % std::size(kSizes)], total - off);
    buf.resize(n);
    for (size_t i = 0; i < n; ++i) buf[i] = Pattern(seed, off + i);
    IOResult r = c.Write(buf);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    ASSERT_EQ(r.n, n);
    off += n;
  }
}

// Reads `total` bytes with reads of many sizes and checks every byte.
void ReadStream(Conn& c, uint64_t seed, size_t total) {
  static const size_t kSizes[] = {1, 3, 512, 4096, 70000, 1 << 20, 9};
  std::vector<uint8_t> buf;
  size_t off = 0;
  for (size_t k = 0; off < total; ++k) {
    buf.resize(std::min(kSizes[k % std::size(kSizes)], total - off));
    IOResult r = c.Read(buf);
    ASSERT_TRUE(r.err.ok()) << r.err.Text() << " at " << off;
    for (size_t i = 0; i < r.n; ++i) ASSERT_EQ(buf[i], Pattern(seed, off + i)) << "byte " << off + i;
    off += r.n;
  }
}

#if defined(__SANITIZE_THREAD__)
constexpr size_t kStreamBytes = 8u << 20;  // the race checks need no bulk
#else
constexpr size_t kStreamBytes = 64u << 20;
#endif

TEST(WebSocketByteConnTest, BulkBothWaysAtOnce) {
  Error server_end;
  Server srv([&](Result<WebSocketConnPtr> ws) {
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    WebSocketByteConn bc(*ws);
    std::thread writer([&] { WriteStream(bc, 2, kStreamBytes); });
    // Pings between this side's messages; the client answers them from its
    // reading thread while its writer is busy.
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
      while (!stop.load() && (*ws)->WritePing("p").ok())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ReadStream(bc, 1, kStreamBytes);
    writer.join();
    stop.store(true);
    pinger.join();
    // The client's Close is a normal closure: the end of the stream.
    uint8_t b[16];
    server_end = bc.Read(b).err;
    bc.Close();
  });
  auto ws = srv.Dial();
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  WebSocketByteConn bc(*ws);
  std::thread writer([&] { WriteStream(bc, 1, kStreamBytes); });
  ReadStream(bc, 2, kStreamBytes);
  writer.join();
  EXPECT_TRUE(bc.Close().ok());
  srv.Join();
  EXPECT_TRUE(server_end.Is(ErrEOF)) << server_end.Text();
}

// Both directions busy on both sides, the server pinging in between, and
// the client closing at a different moment each round: every call ends, each
// with an error of its kind, and nothing races (this test runs under
// ThreadSanitizer too).
TEST(WebSocketByteConnTest, CloseWhileBothDirectionsAreBusy) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 12;
#else
  constexpr int kRounds = 40;
#endif
  auto pump = [](Conn& c, size_t piece) {
    std::vector<uint8_t> buf(piece, 0x5a);
    for (;;) {
      IOResult r = c.Write(buf);
      if (!r.err.ok()) return r.err;
    }
  };
  auto drain = [](Conn& c) {
    std::vector<uint8_t> buf(70000);
    for (;;) {
      IOResult r = c.Read(buf);
      if (!r.err.ok()) return r.err;
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Error server_read, server_write;
    Server srv([&](Result<WebSocketConnPtr> ws) {
      ASSERT_TRUE(ws.ok()) << ws.err().Text();
      auto bc = std::make_shared<WebSocketByteConn>(*ws);
      std::thread writer([&] { server_write = pump(*bc, 1 + round * 7919 % 300000); });
      std::thread pinger([&] {
        while ((*ws)->WritePing("p").ok()) std::this_thread::sleep_for(std::chrono::microseconds(300));
      });
      server_read = drain(*bc);
      // The client has gone; end this side's writers too.
      bc->Close();
      writer.join();
      pinger.join();
    });
    auto ws = srv.Dial();
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    auto bc = std::make_shared<WebSocketByteConn>(*ws);
    Error read_err, write_err, close_err;
    Signal read_done, write_done;
    std::thread reader([&] {
      read_err = drain(*bc);
      read_done.Close();
    });
    std::thread writer([&] {
      write_err = pump(*bc, 1 + round * 104729 % 1000000);
      write_done.Close();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 1500));
    close_err = bc->Close();
    // Close ends both calls; the bound only tells "ended" from "hung".
    EXPECT_TRUE(read_done.WaitFor(std::chrono::seconds(20)));
    EXPECT_TRUE(write_done.WaitFor(std::chrono::seconds(20)));
    if (!read_done.IsClosed() || !write_done.IsClosed()) (*ws)->NetConn()->Close();
    reader.join();
    writer.join();
    srv.Join();
    // Closed under it (or stopped at a pong due after the close frame), or
    // the peer's answering close frame came first. On a loaded machine the
    // message being written may not finish within Close's time-out, which
    // then ends it (and the connection) with the deadline error. The server
    // closes its socket while our writer's bytes are still unread there, so
    // its kernel may answer with a reset that reaches either of our calls.
    auto reset = [](const Error& e) { return SysErrno(e) == ECONNRESET || SysErrno(e) == EPIPE; };
    EXPECT_TRUE(read_err.Is(ErrNetClosed) || read_err.Is(ErrCloseSent) || read_err.Is(ErrEOF) ||
                read_err.Timeout() || reset(read_err))
        << read_err.Text();
    // Refused after the close frame, or ended with the Conn or the deadline.
    EXPECT_TRUE(write_err.Is(ErrCloseSent) || write_err.Is(ErrNetClosed) || write_err.Timeout() ||
                reset(write_err))
        << write_err.Text();
    EXPECT_FALSE(server_read.ok());
    EXPECT_FALSE(server_write.ok());
    EXPECT_TRUE(bc->Close().Is(ErrNetClosed));
  }
}

// The peer's close frame reaches our reader while a long client message is
// half written. The reply to it must wait for the end of that message: a
// close frame put in the middle of a data frame is read by the peer as that
// frame's payload, and the message arrives cut short.
TEST(WebSocketTest, ACloseReplyWaitsForTheMessageBeingWritten) {
  // Much more than the loopback socket buffers hold: the writer is still in
  // the middle of the frame when the peer stops reading.
  constexpr size_t kSize = 32u << 20;
  constexpr size_t kFirst = 64 * 1024;
  auto pattern = [](size_t i) { return static_cast<uint8_t>(i * 13 + i / 65536); };
  Signal reader_done;
  std::string server_saw;
  Server srv([&](Result<WebSocketConnPtr> ws) {
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    // The frames are read by hand from here on, byte for byte.
    Conn& raw = *(*ws)->NetConn();
    raw.SetReadDeadline(Now() + std::chrono::seconds(60));
    BufReader br(raw);
    auto take = [&](size_t n) -> std::string {
      std::string out(n, '\0');
      size_t got = 0;
      while (got < n) {
        IOResult r = br.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
        got += r.n;
        if (!r.err.ok()) break;
      }
      out.resize(got);
      return out;
    };
    std::string head = take(2 + 8 + 4);
    if (head.size() < 14 || static_cast<uint8_t>(head[0]) != 0x82 || static_cast<uint8_t>(head[1]) != 0xff) {
      server_saw = "no single binary frame of 64-bit length";
      return;
    }
    uint64_t len = 0;
    for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<uint8_t>(head[i]);
    const std::string key = head.substr(10, 4);
    size_t at = 0;
    auto check = [&](const std::string& part) {
      for (size_t i = 0; i < part.size(); ++i, ++at) {
        if (static_cast<uint8_t>(part[i] ^ key[at % 4]) != pattern(at)) return false;
      }
      return true;
    };
    if (len != kSize || !check(take(kFirst))) {
      server_saw = "a wrong start of the message";
      return;
    }
    // Close from this side, then give our reader time to take the close
    // frame in while the writer is stuck in the middle of the message.
    const uint8_t close_frame[] = {0x88, 0x02, 0x03, 0xe8};
    raw.Write(close_frame);
    reader_done.WaitFor(std::chrono::milliseconds(500));
    std::string rest = take(kSize - kFirst);
    if (!check(rest)) {
      server_saw = "the message changed at byte " + std::to_string(at);
      return;
    }
    if (rest.size() < kSize - kFirst) {
      server_saw = "the message ended after " + std::to_string(kFirst + rest.size()) + " bytes";
      return;
    }
    std::string next = take(2);
    server_saw = next.size() == 2 && static_cast<uint8_t>(next[0]) == 0x88
                     ? "the message, then a close frame"
                     : "no close frame behind the message";
  });
  auto ws = srv.Dial();
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  Error read_err;
  std::thread reader([&] {
    read_err = (*ws)->ReadMessage().err;
    reader_done.Close();
  });
  std::vector<uint8_t> msg(kSize);
  for (size_t i = 0; i < kSize; ++i) msg[i] = pattern(i);
  Error write_err = (*ws)->WriteBinary(msg);
  reader.join();
  (*ws)->CloseNow();
  srv.Join();
  EXPECT_EQ(server_saw, "the message, then a close frame");
  EXPECT_TRUE(write_err.ok()) << write_err.Text();
  const auto* ce = read_err.As<WebSocketCloseError>();
  ASSERT_NE(ce, nullptr) << read_err.Text();
  EXPECT_EQ(ce->code, kCloseNormalClosure);
}

// How the peer's ending reads on the byte stream.
TEST(WebSocketByteConnTest, PeerEndings) {
  struct Case {
    const char* name;
    std::function<void(WebSocketConn&)> end;
    std::function<void(const Error&)> check;
  };
  std::vector<Case> cases = {
      {"normal closure", [](WebSocketConn& ws) { ws.Close(1000, "bye"); },
       [](const Error& e) { EXPECT_TRUE(e.Is(ErrEOF)) << e.Text(); }},
      {"revoked", [](WebSocketConn& ws) { ws.Close(4001, "cert_revoked"); },
       [](const Error& e) {
         ASSERT_NE(e.As<WebSocketCloseError>(), nullptr) << e.Text();
         EXPECT_EQ(e.As<WebSocketCloseError>()->code, 4001);
       }},
      {"no close frame", [](WebSocketConn& ws) { ws.CloseNow(); },
       [](const Error& e) {
         ASSERT_NE(e.As<WebSocketCloseError>(), nullptr) << e.Text();
         EXPECT_EQ(e.As<WebSocketCloseError>()->code, kCloseAbnormalClosure);
         EXPECT_TRUE(e.Is(ErrUnexpectedEOF));
       }},
      {"text message", [](WebSocketConn& ws) { ws.WriteText("hello"); },
       [](const Error& e) { EXPECT_TRUE(e.Is(ErrTextInByteStream)) << e.Text(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv([&](Result<WebSocketConnPtr> ws) {
      ASSERT_TRUE(ws.ok()) << ws.err().Text();
      ASSERT_TRUE((*ws)->WriteBinary(Bytes("abc")).ok());
      c.end(**ws);
      // Wait for the client to go away before closing (text case).
      (*ws)->SetReadDeadline(Now() + std::chrono::seconds(5));
      (*ws)->ReadMessage();
    });
    auto ws = srv.Dial();
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    WebSocketByteConn bc(*ws);
    uint8_t buf[16];
    IOResult r = bc.Read(buf);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "abc");
    r = bc.Read(buf);
    c.check(r.err);
    // Sticky: the next read says the same.
    EXPECT_EQ(bc.Read(buf).err.Text(), r.err.Text());
    bc.Close();
    srv.Join();
  }
}

// The multiplexer closes the byte stream while its receive loop is blocked
// in Read: the read ends at once, without waiting for the peer's answering
// close frame (the peer here reads only once Close has returned), and the
// peer sees a normal closure.
TEST(WebSocketByteConnTest, CloseWhileReadBlocked) {
  Error server_end;
  Signal client_closed;
  Server srv([&](Result<WebSocketConnPtr> ws) {
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    WebSocketByteConn bc(*ws);
    client_closed.WaitFor(std::chrono::seconds(60));
    uint8_t b[16];
    server_end = bc.Read(b).err;
  });
  auto ws = srv.Dial();
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  auto bc = std::make_shared<WebSocketByteConn>(*ws);
  Signal read_done;
  Error read_err;
  std::thread reader([&] {
    uint8_t b[16];
    read_err = bc->Read(b).err;
    read_done.Close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TimePoint start = Now();
  // The byte stream's Close with a time-out far beyond the bound below: a
  // Close that waited for the answer would run into it.
  EXPECT_TRUE(bc->WebSocket()->Close(kCloseNormalClosure, {}, std::chrono::seconds(60)).ok());
  EXPECT_TRUE(read_done.WaitFor(std::chrono::seconds(10)));
  EXPECT_LT(Now() - start, std::chrono::seconds(10));
  client_closed.Close();
  EXPECT_TRUE(bc->Close().Is(ErrNetClosed));
  reader.join();
  // Closed under it, or the peer's answering close frame came first.
  EXPECT_TRUE(read_err.Is(ErrNetClosed) || read_err.Is(ErrEOF)) << read_err.Text();
  srv.Join();
  EXPECT_TRUE(server_end.Is(ErrEOF)) << server_end.Text();
}

// A server that accepts connections and then says nothing (optionally after
// the TLS handshake): the dial ends when its context does.
TEST(WebSocketTest, DialEndsWithItsContext) {
  struct Case {
    const char* name;
    std::string url;
    bool tls_handshake;
    Duration handshake_timeout;
    Error want;
  };
  std::vector<Case> cases = {
      {"ws, silent", "ws://broker.test/client", false, {}, context::Canceled},
      {"wss, no TLS answer", kURL, false, {}, context::Canceled},
      {"wss, silent after TLS", kURL, true, {}, context::Canceled},
      {"handshake timeout", kURL, true, std::chrono::milliseconds(150), context::DeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    ListenerPtr ln = *l;
    std::thread silent([&] {
      auto conn = ln->Accept();
      if (!conn.ok()) return;
      ConnPtr held = *conn;
      if (c.tls_handshake) {
        auto tls = TLSConn::Server(held, ServerTLS());
        tls->Handshake();
        held = tls;
      }
      uint8_t b[512];
      held->SetReadDeadline(Now() + std::chrono::seconds(30));
      while (held->Read(b).err.ok()) {
      }  // until the client goes away
      held->Close();
    });
    WebSocketDialOptions o;
    o.tls.certificates = {P().client.certificate};
    o.tls.root_cas = P().ca.Pool();
    std::string addr = ln->Address().address;
    o.dial = [addr](const Context& ctx, std::string_view) { return DialTCP(ctx, addr); };
    o.handshake_timeout = c.handshake_timeout;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller;
    if (c.handshake_timeout == Duration::zero()) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        cancel();
      });
    }
    TimePoint start = Now();
    auto ws = DialWebSocket(ctx, c.url, o);
    Duration took = Now() - start;
    ASSERT_FALSE(ws.ok());
    EXPECT_TRUE(ws.err().Is(c.want)) << ws.err().Text();
    // Ended by the context, not by the silent peer's 30 s: seconds of slack
    // for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(10));
    if (canceller.joinable()) canceller.join();
    cancel();
    silent.join();
    ln->Close();
  }
}

TEST(WebSocketTest, DialRejectsBadURLsAndHeaders) {
  EXPECT_EQ(DialWebSocket(Context::Background(), "https://broker.test/client").err().Text(),
            "websocket: malformed ws or wss URL");
  EXPECT_EQ(DialWebSocket(Context::Background(), "wss:///client").err().Text(),
            "websocket: malformed ws or wss URL");
  WebSocketDialOptions o;
  o.header.Set("Sec-WebSocket-Key", "x");
  EXPECT_EQ(DialWebSocket(Context::Background(), kURL, o).err().Text(),
            "websocket: duplicate header not allowed: Sec-Websocket-Key");
}

}  // namespace
}  // namespace brm::net

namespace brm::net {
namespace {

using testconn::HaltingConn;
using testconn::PassThroughConn;

constexpr Duration kHang = std::chrono::seconds(20);  // only a hang reaches it

// A read on its own thread into a buffer the test owns, so that the test
// can interrupt it and then go on with the same buffer.
class ReaderThread {
 public:
  ReaderThread(Conn& c, std::span<uint8_t> buf)
      : th_([this, &c, buf] {
          r_ = c.Read(buf);
          done_.Close();
        }) {}
  ~ReaderThread() {
    if (th_.joinable()) th_.join();
  }
  // The result, or nullopt when the read is still blocked after kHang.
  std::optional<IOResult> Wait() {
    if (!done_.WaitFor(kHang)) return std::nullopt;
    th_.join();
    return r_;
  }

 private:
  IOResult r_;
  Signal done_;
  std::thread th_;
};

// Gives a read about to block a moment to get there; a read that has not
// blocked yet must end the same, so this decides nothing.
void LetItBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

std::string Str(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A server's (unmasked) binary frame with a 16-bit length.
std::string ServerFrame(const std::string& payload) {
  std::string f = {static_cast<char>(0x82), static_cast<char>(126), static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size() & 0xff)};
  return f + payload;
}

// A read interrupted from another thread (the read deadline moved into the
// past) wherever the stream stands: between messages, inside a frame's
// header or payload, inside a TLS record. It ends with the deadline error
// and nothing else; with the deadline cleared, the same buffer goes on and
// gets every byte of the message, and the connection works both ways.
TEST(WebSocketByteConnTest, InterruptedReadGoesOnWithTheSameBuffer) {
  std::string payload(300, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(Pattern(9, i));
  const std::string frame = ServerFrame(payload);
  struct Case {
    const char* name;
    size_t first;        // bytes of the frame sent before the interrupt
    bool inside_record;  // the rest goes out as one TLS record, cut in half
    size_t read_first;   // payload bytes the client takes before the interrupt
  };
  const Case cases[] = {
      {"between messages", 0, false, 0},
      {"inside the frame header", 3, false, 0},
      {"inside the payload", 4 + 100, false, 100},
      {"inside a TLS record", 0, true, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<HaltingConn> halting;
    Signal part_sent, go, client_done;
    std::string server_got;
    Server srv(
        [&](Result<WebSocketConnPtr> ws) {
          ASSERT_TRUE(ws.ok()) << ws.err().Text();
          // The frame goes out by hand, in the pieces of the case.
          Conn& tls = *(*ws)->NetConn();
          if (tc.first > 0) {
            ASSERT_TRUE(WriteString(tls, frame.substr(0, tc.first)).err.ok());
          }
          if (tc.inside_record) {
            halting->HaltNextWrite();
            ASSERT_TRUE(WriteString(tls, frame.substr(tc.first)).err.ok());  // halts until Resume
          } else {
            part_sent.Close();
            go.WaitFor(kHang);
            ASSERT_TRUE(WriteString(tls, frame.substr(tc.first)).err.ok());
          }
          WebSocketByteConn bc(*ws);
          uint8_t b[16];
          IOResult r = bc.Read(b);
          server_got = Str(std::span<const uint8_t>(b, r.n));
          client_done.WaitFor(kHang);
        },
        {}, [&](ConnPtr c) -> ConnPtr { return halting = std::make_shared<HaltingConn>(std::move(c)); });
    auto ws = srv.Dial();
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    WebSocketByteConn bc(*ws);
    EXPECT_TRUE(bc.ReadsSurviveTimeouts());
    ASSERT_TRUE((tc.inside_record ? halting->Halted() : part_sent).WaitFor(kHang));
    std::string got(tc.read_first, '\0');
    if (tc.read_first > 0) {
      ASSERT_TRUE(
          ReadFull(bc, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())).err.ok());
    }

    std::vector<uint8_t> buf(4096, 0xee);
    {
      ReaderThread reader(bc, buf);
      LetItBlock();
      ASSERT_TRUE(bc.SetReadDeadline(Now() - std::chrono::milliseconds(1)).ok());
      std::optional<IOResult> r = reader.Wait();
      ASSERT_TRUE(r.has_value()) << "the read was not interrupted";
      EXPECT_EQ(r->n, 0u);
      EXPECT_TRUE(r->err.Is(ErrDeadlineExceeded)) << r->err.Text();
      EXPECT_TRUE(r->err.Timeout());
    }
    EXPECT_EQ(buf[0], 0xee) << "the interrupted read wrote into the buffer";
    ASSERT_TRUE(bc.SetReadDeadline(std::nullopt).ok());
    if (tc.inside_record)
      halting->Resume();
    else
      go.Close();
    while (got.size() < payload.size()) {
      IOResult r = bc.Read(buf);
      ASSERT_TRUE(r.err.ok()) << r.err.Text() << " after " << got.size() << " bytes";
      got += Str(std::span<const uint8_t>(buf.data(), r.n));
    }
    EXPECT_TRUE(got == payload) << "the message differs";
    ASSERT_TRUE(WriteString(bc, "after").err.ok());
    client_done.Close();
    srv.Join();
    EXPECT_EQ(server_got, "after");
    bc.Close();
  }
}

// Interrupts landing anywhere while both sides stream (the server also
// pings, so pongs go out around the interrupted reads): every byte arrives
// once and in order, each way.
TEST(WebSocketByteConnTest, ManyInterruptsWhileStreaming) {
  constexpr size_t kBytes = 4u << 20;
  Error server_end;
  Server srv([&](Result<WebSocketConnPtr> ws) {
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    WebSocketByteConn bc(*ws);
    std::thread writer([&] { WriteStream(bc, 3, kBytes); });
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
      while (!stop.load() && (*ws)->WritePing("p").ok())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ReadStream(bc, 4, kBytes);
    writer.join();
    stop.store(true);
    pinger.join();
    uint8_t b[16];
    server_end = bc.Read(b).err;
  });
  auto ws = srv.Dial();
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  WebSocketByteConn bc(*ws);
  std::thread writer([&] { WriteStream(bc, 4, kBytes); });
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    while (!stop.load()) {
      bc.SetReadDeadline(Now() - std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      bc.SetReadDeadline(std::nullopt);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  static const size_t kSizes[] = {1, 3, 512, 4096, 70000, 9};
  std::vector<uint8_t> buf;
  size_t off = 0, interrupts = 0;
  bool resume = false;
  const TimePoint give_up = Now() + kHang;  // reads that only ever time out
  for (size_t k = 0; off < kBytes;) {
    ASSERT_LT(Now(), give_up) << "no progress after " << off << " bytes";
    // After an interrupt the same buffer goes on; otherwise the size varies.
    if (!resume) buf.resize(std::min(kSizes[k++ % std::size(kSizes)], kBytes - off));
    IOResult r = bc.Read(buf);
    if (r.err.Is(ErrDeadlineExceeded)) {
      ASSERT_EQ(r.n, 0u);
      ++interrupts;
      resume = true;
      continue;
    }
    ASSERT_TRUE(r.err.ok()) << r.err.Text() << " at " << off;
    for (size_t i = 0; i < r.n; ++i) ASSERT_EQ(buf[i], Pattern(3, off + i)) << "byte " << off + i;
    off += r.n;
    resume = false;
  }
  stop.store(true);
  interrupter.join();
  writer.join();
  bc.SetReadDeadline(std::nullopt);
  EXPECT_TRUE(bc.Close().ok());
  srv.Join();
  EXPECT_TRUE(server_end.Is(ErrEOF)) << server_end.Text();
  std::cout << "interrupted reads: " << interrupts << std::endl;
}

// The read after a time-out must bring the interrupted read's buffer: any
// other (another pointer, another size), or a whole-message read, fails
// with the error that says so, writes nothing and changes nothing.
TEST(WebSocketByteConnTest, AnotherBufferAfterATimeOutIsRefused) {
  Signal go;
  Server srv([&](Result<WebSocketConnPtr> ws) {
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    go.WaitFor(kHang);
    EXPECT_TRUE((*ws)->WriteBinary(Bytes("hello")).ok());
    (*ws)->ReadMessage();  // until the client closes
  });
  auto ws = srv.Dial();
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  WebSocketByteConn bc(*ws);
  std::vector<uint8_t> buf(64, 0xee), other(64, 0xee);
  ASSERT_TRUE(bc.SetReadDeadline(Now() - std::chrono::milliseconds(1)).ok());
  IOResult r = bc.Read(buf);
  ASSERT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Text();
  ASSERT_TRUE(bc.SetReadDeadline(std::nullopt).ok());
  go.Close();
  for (std::span<uint8_t> wrong : {std::span<uint8_t>(other), std::span<uint8_t>(buf).first(32)}) {
    r = bc.Read(wrong);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.Is(ErrReadBufferChanged)) << r.err.Text();
  }
  EXPECT_TRUE((*ws)->ReadMessage().err.Is(ErrReadBufferChanged));
  EXPECT_EQ(other, std::vector<uint8_t>(64, 0xee));
  r = bc.Read(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(Str(std::span<const uint8_t>(buf.data(), r.n)), "hello");
  bc.Close();
  srv.Join();
}

// Close after an interrupted read: the peer sees the normal closure, the
// pending read is dropped without writing into its buffer (though the peer
// sent a message meanwhile), and reads report the closed error.
TEST(WebSocketByteConnTest, CloseAfterAnInterruptedRead) {
  Signal interrupted, sent;
  Error server_end;
  Server srv([&](Result<WebSocketConnPtr> ws) {
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    WebSocketByteConn bc(*ws);
    interrupted.WaitFor(kHang);
    EXPECT_TRUE(bc.Write(Bytes("late")).err.ok());
    sent.Close();
    uint8_t b[16];
    server_end = bc.Read(b).err;
  });
  auto ws = srv.Dial();
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  auto bc = std::make_shared<WebSocketByteConn>(*ws);
  std::vector<uint8_t> buf(64, 0xee);
  ASSERT_TRUE(bc->SetReadDeadline(Now() - std::chrono::milliseconds(1)).ok());
  IOResult first = bc->Read(buf);
  interrupted.Close();
  ASSERT_TRUE(first.err.Is(ErrDeadlineExceeded)) << first.err.Text();
  ASSERT_TRUE(sent.WaitFor(kHang));
  ASSERT_TRUE(bc->SetReadDeadline(std::nullopt).ok());
  EXPECT_TRUE(bc->Close().ok());
  srv.Join();
  EXPECT_TRUE(server_end.Is(ErrEOF)) << server_end.Text();
  EXPECT_EQ(buf, std::vector<uint8_t>(64, 0xee));
  IOResult r = bc->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(ErrNetClosed)) << r.err.Text();
  EXPECT_EQ(buf, std::vector<uint8_t>(64, 0xee));
}

// Over a transport that promises nothing about its time-outs, a read's
// time-out fails the byte stream as before: later reads return it again.
TEST(WebSocketByteConnTest, TimeOutFailsReadsOverATransportThatPromisesNothing) {
  Server srv([&](Result<WebSocketConnPtr> ws) {
    ASSERT_TRUE(ws.ok()) << ws.err().Text();
    (*ws)->ReadMessage();
  });
  WebSocketDialOptions o = srv.Options();
  DialFunc dial = o.dial;
  o.dial = [dial](const Context& ctx, std::string_view a) -> Result<ConnPtr> {
    auto c = dial(ctx, a);
    if (!c.ok()) return c;
    return ConnPtr(std::make_shared<PassThroughConn>(*c, true));
  };
  auto ws = DialWebSocket(Context::Background(), kURL, o);
  ASSERT_TRUE(ws.ok()) << ws.err().Text();
  WebSocketByteConn bc(*ws);
  EXPECT_FALSE(bc.ReadsSurviveTimeouts());
  uint8_t b[16];
  ASSERT_TRUE(bc.SetReadDeadline(Now() - std::chrono::milliseconds(1)).ok());
  EXPECT_TRUE(bc.Read(b).err.Is(ErrDeadlineExceeded));
  ASSERT_TRUE(bc.SetReadDeadline(std::nullopt).ok());
  IOResult r = bc.Read(std::span<uint8_t>(b, 8));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Text();
  bc.Close();
  srv.Join();
}

}  // namespace
}  // namespace brm::net
