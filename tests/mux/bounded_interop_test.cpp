// Bounded streams and TLS over them against the independent yamux peer.
#include <gtest/gtest.h>

#include <thread>

#include "mux/session.h"
#include "mux/stream.h"
#include "tests/mux/peer.h"
#include "tests/mux/testutil.h"
#include "tests/net/testcerts.h"
#include "tls/tls.h"

namespace brm::mux {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

std::string Pattern(size_t n) {
  std::string s(n, 0);
  // The period of 251 is prime, so lost or shifted blocks show up: skipping 4096 bytes moves the
  // pattern by 4096 % 251 = 80.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string ReadLine(Stream& s, const Context& ctx) {
  std::string line;
  uint8_t b;
  // Reading one byte at a time leaves whatever follows the line feed in the stream. End of input
  // or an error also ends the loop, so a partial line is returned as it stands.
  while (s.ReadContext(ctx, std::span<uint8_t>(&b, 1)).n == 1 && b != '\n')
    line.push_back(static_cast<char>(b));
  return line;
}

// One byte connection made of two bounded streams to the peer's echo: what
// one end writes on its stream comes back to the other end's reads.
class CrossedConn : public net::Conn {
 public:
  CrossedConn(StreamPtr w, StreamPtr r) : w_(std::move(w)), r_(std::move(r)) {}
  net::IOResult Read(std::span<uint8_t> b) override { return r_->ReadContext(Context::Background(), b); }
  net::IOResult Write(std::span<const uint8_t> b) override {
    return w_->WriteContext(Context::Background(), b);
  }
  // Only the write stream is closed here. The read stream is the other end's write stream, and
  // that end closes it itself.
  Error Close() override { return w_->CloseContext(Context::Background()); }
  Error SetReadDeadline(Deadline t) override { return r_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return w_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return w_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return w_->RemoteAddr(); }

 private:
  StreamPtr w_, r_;
};

// The peer program is built once for the suite, while each test gets its own peer process and
// session.
class MuxBoundedInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peerBin_ =
        new std::string(testing::BuildPeer(BRM_SOURCE_DIR "/../shared", BRM_BINARY_DIR "/tests", &why_));
  }
  static void TearDownTestSuite() {
    delete peerBin_;
    peerBin_ = nullptr;
  }
  void SetUp() override {
    // An empty path means the build gave no usable peer, so the test is skipped rather than
    // failed.
    if (peerBin_->empty()) GTEST_SKIP() << "interop peer unavailable: " << why_;
    std::string line;
    ASSERT_TRUE(peer_.Start(*peerBin_, {"-listen", "127.0.0.1:0", "-window", "1048576", "-once"}, &line));
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
    int port = std::stoi(line.substr(line.rfind(':') + 1));
    auto conn = testing::DialLoopback(port);
    ASSERT_TRUE(conn);
    auto config = testing::TestConfig();
    // Same value as the peer's -window argument, so both ends are set to 1 MiB.
    config->MaxStreamWindowSize = 1048576;
    config->ConnectionWriteTimeout = 10s;
    session_ = *Client(conn, config);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion in SetUp, when there may be no session
    // yet.
    if (session_) session_->Close();
    peer_.Stop();
  }
  // Opens a new stream whose first line names the peer's job; the stream stays open for the data
  // that follows.
  StreamPtr Command(const std::string& cmd) {
    auto s = session_->OpenStreamContext(Context::Background());
    EXPECT_TRUE(s.ok()) << s.err().Text();
    EXPECT_TRUE(((*s)->WriteContext(Context::Background(), Bytes(cmd + "\n")).err).ok());
    return *s;
  }

  static std::string* peerBin_;
  static std::string why_;
  testing::PeerProcess peer_;
  SessionPtr session_;
};

std::string* MuxBoundedInterop::peerBin_ = nullptr;
std::string MuxBoundedInterop::why_;

TEST_F(MuxBoundedInterop, EchoSourceAndSink) {
  const auto bg = Context::Background();
  const std::string msg = Pattern(4 << 20);
  StreamPtr echo = Command("echo");
  // The 4 MiB message is four times the window, so writing and reading back must overlap. Closing
  // after the write ends the echo, which lets ReadAll return.
  std::thread w([&] {
    EXPECT_TRUE(echo->WriteContext(bg, Bytes(msg)).err.ok());
    EXPECT_TRUE(echo->CloseContext(bg).ok());
  });
  auto back = net::ReadAll(*echo->ContextConn(bg));
  // Join before the assertion: a fatal failure returns from the test, and destroying a thread that
  // is still joinable terminates the program.
  w.join();
  ASSERT_TRUE(back.ok()) << back.err().Text();
  EXPECT_TRUE(*back == msg);

  StreamPtr source = Command("source 3000000");
  auto got = net::ReadAll(*source->ContextConn(bg));
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_TRUE(*got == Pattern(3000000));
  source->CloseContext(bg);

  StreamPtr sink = Command("sink");
  EXPECT_TRUE(sink->WriteContext(bg, Bytes(msg)).err.ok());
  EXPECT_TRUE(sink->CloseContext(bg).ok());
  // The close above ends only the writing direction, so the peer's byte count, 4194304 here, can
  // still be read.
  EXPECT_EQ(ReadLine(*sink, bg), std::to_string(msg.size()));

  // A read cancelled while the peer is silent leaves the stream usable.
  StreamPtr quiet = Command("echo");
  auto [ctx, cancel] = WithTimeout(bg, 50ms);
  uint8_t b[4];
  EXPECT_TRUE(quiet->ReadContext(ctx, b).err.Is(context::DeadlineExceeded));
  cancel();
  EXPECT_TRUE(quiet->WriteContext(bg, Bytes("ping")).err.ok());
  // The stream is still open, so this reads exactly the four bytes of b instead of waiting for the
  // end of input.
  auto r = net::ReadFull(*quiet->ContextConn(bg), b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "ping");
  // A reset: the peer forgets the stream, the session goes on.
  EXPECT_TRUE(quiet->ResetContext(bg).ok());
  auto ping = session_->Ping();
  EXPECT_TRUE(ping.ok());
  // Streams may take a moment to be dropped, so the count is polled for about one second (200
  // times 5 ms).
  for (int i = 0; i < 200 && session_->NumStreams() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session_->NumStreams(), 0);
}

TEST_F(MuxBoundedInterop, TLSOverEchoStreams) {
  testcerts::KeyPair ca = testcerts::MakeCA("interop CA");
  testcerts::KeyPair server = testcerts::MakeServer(ca);
  net::TLSConfig ccfg, scfg;
  ccfg.root_cas = ca.Pool();
  ccfg.server_name = "localhost";
  scfg.certificates = {server.certificate};
  // The client's records travel through the peer on one stream, the
  // server's on the other.
  StreamPtr up = Command("echo"), down = Command("echo");
  auto cli = net::TLSConn::Client(std::make_shared<CrossedConn>(up, down), ccfg);
  // The streams are swapped: the server reads the echo of what the client wrote on up, and answers
  // on down.
  auto srv = net::TLSConn::Server(std::make_shared<CrossedConn>(down, up), scfg);
  Error serr;
  // Each side waits for the other's handshake messages, so the two handshakes must run at the same
  // time.
  std::thread hs([&] { serr = srv->Handshake(); });
  ASSERT_TRUE(cli->Handshake().ok()) << "client handshake";
  hs.join();
  ASSERT_TRUE(serr.ok()) << serr.Text();
  const std::string msg = Pattern(16 << 20);
  std::string got(msg.size(), 0);
  // 16 MiB is sixteen times the window, so the server has to read while the client writes.
  std::thread reader([&] {
    auto r = net::ReadFull(*srv, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    EXPECT_TRUE(r.err.ok()) << r.err.Text();
  });
  EXPECT_TRUE(cli->Write(Bytes(msg)).err.ok());
  reader.join();
  EXPECT_TRUE(got == msg);
  cli->Close();
  srv->Close();
}

}  // namespace
}  // namespace brm::mux
