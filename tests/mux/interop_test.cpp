// Interoperability with an independent yamux implementation, in both roles.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mux/session.h"
#include "mux/stream.h"
#include "tests/mux/peer.h"
#include "tests/mux/testutil.h"

namespace brm::mux {
namespace {

using testing::Bytes;

// Runs our session against a separately built yamux process over loopback TCP, once with our side
// as client and once as server. The suite obtains the peer binary once, and tests are skipped when
// there is none. A test calls Connect first, which starts a fresh process and sets up the session;
// Command then opens a stream whose first line tells the peer what to do with it. Payloads come
// from Pattern, where a byte depends only on its offset, so lost, repeated or shifted data shows
// up without keeping a copy.
std::string Pattern(size_t n, size_t offset = 0) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((offset + i) % 251);
  return s;
}

// Reads single bytes so that nothing after the newline is consumed. An error or end of stream also
// ends the line, so the caller gets whatever had arrived, possibly an empty string.
std::string ReadLine(net::Conn& c) {
  std::string line;
  uint8_t b;
  while (c.Read(std::span<uint8_t>(&b, 1)).n == 1) {
    if (b == '\n') break;
    line.push_back(static_cast<char>(b));
  }
  return line;
}

enum class Role { kOurClient, kOurServer };

class MuxInterop : public ::testing::TestWithParam<Role> {
 protected:
  static void SetUpTestSuite() {
    // BuildPeer returns an empty path on failure and puts the reason in why_; SetUp turns that
    // into a skip for each test.
    peerBin_ =
        new std::string(testing::BuildPeer(BRM_SOURCE_DIR "/../shared", BRM_BINARY_DIR "/tests", &why_));
  }
  static void TearDownTestSuite() {
    delete peerBin_;
    peerBin_ = nullptr;
  }

  // Skipping here (not in a helper) keeps the test body from running.
  void SetUp() override {
    if (peerBin_->empty()) GTEST_SKIP() << "interop peer unavailable: " << why_;
  }

  // Starts the peer and connects our session to it.
  void Connect(uint32_t window = 262144, std::vector<std::string> extra = {}) {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the peer reports
    // the chosen one in its first output line.
    std::vector<std::string> args{"-listen", "127.0.0.1:0", "-window", std::to_string(window), "-once"};
    // Only the yamux role is swapped. The TCP connection is dialled from our side in both cases.
    if (GetParam() == Role::kOurServer) args.push_back("-client");
    args.insert(args.end(), extra.begin(), extra.end());
    std::string line;
    ASSERT_TRUE(peer_.Start(*peerBin_, args, &line)) << "peer did not start";
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
    std::string addr = line.substr(10);
    int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    auto conn = testing::DialLoopback(port);
    ASSERT_TRUE(conn);
    config_ = testing::TestConfig(&logs_);
    config_->MaxStreamWindowSize = window;
    config_->ConnectionWriteTimeout = 10s;
    auto s = GetParam() == Role::kOurClient ? Client(conn, config_) : Server(conn, config_);
    ASSERT_TRUE(s.ok()) << s.err().Text();
    session_ = *s;
  }
  // session_ is still null if the test was skipped or Connect stopped early. Stop then ends the
  // peer process and waits for it.
  void TearDown() override {
    if (session_) session_->Close();
    peer_.Stop();
  }

  // The newline ends the command; the stream stays open in both directions for the data that
  // follows. Returns null if the open failed, so callers that may go on must check.
  StreamPtr Command(const std::string& cmd) {
    auto s = session_->OpenStream();
    EXPECT_TRUE(s.ok()) << s.err().Text();
    if (!s.ok()) return nullptr;
    EXPECT_TRUE(net::WriteString(**s, cmd + "\n").err.ok());
    return *s;
  }

  // Sends `n` bytes through an echo stream and checks them coming back.
  void EchoBulk(size_t n) {
    StreamPtr s = Command("echo");
    ASSERT_TRUE(s);
    constexpr size_t kChunk = 1 << 20;
    // Writing needs its own thread: the peer echoes while we send, and with nobody reading, the
    // flow-control windows would fill and both sides would stall long before n bytes were through.
    std::thread writer([&] {
      for (size_t off = 0; off < n; off += kChunk) {
        // Passing the offset continues the pattern across chunks, and the last chunk shrinks to
        // what is left.
        std::string c = Pattern(std::min(kChunk, n - off), off);
        ASSERT_TRUE(s->Write(Bytes(c)).err.ok());
      }
      // The FIN tells the peer that the input is complete; without it the echo would not end and
      // the read loop would wait for more.
      ASSERT_TRUE(s->CloseWrite().ok());
    });
    size_t got = 0;
    bool same = true;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto r = s->Read(buf);
      // Compares by absolute offset: with got at 65536 the first byte must be 65536 % 251 = 25.
      // After a mismatch the loop keeps draining, so the writer can still finish.
      for (size_t i = 0; i < r.n && same; ++i) same = buf[i] == static_cast<uint8_t>((got + i) % 251);
      // Counted before the error is looked at, because a read may deliver bytes together with its
      // error.
      got += r.n;
      if (!r.err.ok()) {
        EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Text();
        break;
      }
    }
    writer.join();
    EXPECT_EQ(got, n);
    EXPECT_TRUE(same);
  }

  static std::string* peerBin_;
  static std::string why_;
  testing::PeerProcess peer_;
  std::shared_ptr<testing::CaptureLogger> logs_;
  std::shared_ptr<Config> config_;
  SessionPtr session_;
};

std::string* MuxInterop::peerBin_ = nullptr;
std::string MuxInterop::why_;

TEST_P(MuxInterop, EchoWithHalfCloseBothWays) {
  Connect();
  // We half-close first; the peer's rest still arrives, then its FIN.
  StreamPtr echo = Command("echo");
  ASSERT_TRUE(net::WriteString(*echo, "hello over yamux").err.ok());
  ASSERT_TRUE(echo->CloseWrite().ok());
  EXPECT_TRUE(echo->Write(Bytes("x")).err.Is(ErrStreamClosed));
  auto back = net::ReadAll(*echo);
  ASSERT_TRUE(back.ok()) << back.err().Text();
  EXPECT_EQ(*back, "hello over yamux");

  // The peer half-closes first; this side can still write afterwards.
  StreamPtr src = Command("source 300000");
  auto all = net::ReadAll(*src);
  ASSERT_TRUE(all.ok());
  // 300000 bytes exceed the 262144-byte window, so the peer can send the last 37856 only after our
  // reads have granted it more credit.
  EXPECT_EQ(*all, Pattern(300000));
  EXPECT_TRUE(net::WriteString(*src, "after your FIN").err.ok());
  EXPECT_TRUE(src->Close().ok());

  // The peer reads to our FIN and answers with the count.
  StreamPtr sink = Command("sink");
  ASSERT_TRUE((sink->Write(Bytes(Pattern(123457))).err).ok());
  ASSERT_TRUE(sink->CloseWrite().ok());
  EXPECT_EQ(ReadLine(*sink), "123457");
}

TEST_P(MuxInterop, BulkWithOneMebibyteWindow) {
  Connect(1 << 20);
  // 64 MiB is 64 full windows here and 256 with the default window below, so both runs depend on a
  // steady flow of window updates in each direction.
  EchoBulk(64u << 20);
}

TEST_P(MuxInterop, BulkWithDefaultWindow) {
  Connect();
  EchoBulk(64u << 20);
}

TEST_P(MuxInterop, HundredConcurrentStreams) {
  Connect();
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 100; ++i) {
    ts.emplace_back([&, i] {
      StreamPtr s = Command("echo");
      if (!s) return;
      // Length and starting offset both vary with i, up to 65536 + 99 * 97 = 75139 bytes, so data
      // delivered to the wrong stream cannot match.
      std::string msg = Pattern(65536 + static_cast<size_t>(i) * 97, static_cast<size_t>(i));
      std::thread w([&] {
        EXPECT_TRUE(s->Write(Bytes(msg)).err.ok());
        s->CloseWrite();
      });
      auto back = net::ReadAll(*s);
      // The writer uses s and msg by reference, so it must be joined before this thread's function
      // returns.
      w.join();
      if (back.ok() && *back == msg) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 100);
}

TEST_P(MuxInterop, StreamsOpenedByThePeer) {
  Connect();
  StreamPtr cmd = Command("open 5");
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; ++i) {
    auto in = session_->AcceptStream();
    ASSERT_TRUE(in.ok());
    // The peer's IDs have the other parity.
    EXPECT_EQ((*in)->StreamID() % 2, GetParam() == Role::kOurClient ? 0u : 1u);
    // The stream pointer is copied into the thread because `in` ends with this loop pass.
    ts.emplace_back([&ok, s = *in] {
      std::string hello = ReadLine(*s);
      if (hello.rfind("hello 5/", 0) != 0) return;
      net::WriteString(*s, "reply to " + hello);
      s->CloseWrite();
      auto back = net::ReadAll(*s);
      if (back.ok() && *back == "reply to " + hello) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(ReadLine(*cmd), "opened 5");
}

TEST_P(MuxInterop, PingBothWays) {
  Connect();
  auto rtt = session_->Ping();
  ASSERT_TRUE(rtt.ok()) << rtt.err().Text();
  EXPECT_GT(rtt->count(), 0);
  StreamPtr s = Command("ping");
  EXPECT_EQ(ReadLine(*s), "pong");
}

TEST_P(MuxInterop, NormalGoAway) {
  Connect();
  StreamPtr existing = Command("echo");
  ASSERT_TRUE(net::WriteString(*existing, "before").err.ok());
  StreamPtr ga = Command("goaway");
  // Waiting for this reply gives the go-away time to arrive; without it the open below could still
  // be accepted.
  EXPECT_EQ(ReadLine(*ga), "goaway");
  auto refused = session_->OpenStream();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().Text(), "remote end is not accepting connections");
  // A go-away refuses new streams only, so the stream opened earlier must still carry data both
  // ways and finish normally.
  ASSERT_TRUE(net::WriteString(*existing, " after").err.ok());
  ASSERT_TRUE(existing->CloseWrite().ok());
  auto back = net::ReadAll(*existing);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "before after");
  EXPECT_FALSE(session_->IsClosed());
}

TEST_P(MuxInterop, PeerClosesTheSession) {
  Connect();
  StreamPtr held = Command("hold");
  // The peer may end the session before our write has reported back, so
  // this write's result is not checked.
  auto closer = session_->OpenStream();
  ASSERT_TRUE(closer.ok());
  net::WriteString(**closer, "close-session\n");
  // Waits for our side to notice the end of the session, so the checks below do not race with it.
  ASSERT_TRUE(session_->CloseChan().WaitFor(10s));
  uint8_t b[1];
  EXPECT_TRUE(held->Read(b).err.Is(ErrEOF));
  EXPECT_TRUE(session_->OpenStream().err().Is(ErrSessionShutdown));
}

INSTANTIATE_TEST_SUITE_P(Roles, MuxInterop, ::testing::Values(Role::kOurClient, Role::kOurServer),
                         [](const auto& info) {
                           return info.param == Role::kOurClient ? "OurClient" : "OurServer";
                         });

}  // namespace
}  // namespace brm::mux
