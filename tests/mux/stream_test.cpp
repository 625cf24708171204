// Streams between two sessions of our own, and stream edge cases against a
// raw frame peer.
#include <gtest/gtest.h>

#include <thread>

#include "mux/session.h"
#include "mux/stream_core.h"
#include "tests/mux/testutil.h"

namespace brm::mux {

struct StreamTestAccess {
  static streamState State(Stream& s) { return static_cast<streamCore&>(s).stateForTest(); }
  // A reader waits with its buffer lent to the receive loop.
  static bool Lending(Stream& s) {
    auto& c = static_cast<streamCore&>(s);
    std::lock_guard<std::mutex> lk(c.recvLock_);
    return c.loan_.owner != nullptr;
  }
};

namespace {

using testing::Bytes;
using testing::CaptureLogger;
using testing::RawPeer;
using testing::TestConfig;

// 251 divides no power of two, so a lost or swapped block shifts the pattern: the byte at 65536 is
// 65536 % 251 = 25, not 0.
std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The read error is dropped and a stream that ends early gives a shorter string, so callers must
// compare length or content to notice a failure.
std::string ReadN(net::Conn& c, size_t n) {
  std::string out(n, 0);
  auto r = net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  out.resize(r.n);
  return out;
}

// A connected client and server of our own.
struct Pair {
  std::shared_ptr<Config> config;
  SessionPtr client, server;
  explicit Pair(std::function<void(Config&)> tweak = {}) {
    config = TestConfig();
    if (tweak) tweak(*config);
    auto [a, b] = testing::SocketPair();
    client = *Client(a, config);
    server = *Server(b, config);
  }
  ~Pair() {
    client->Close();
    server->Close();
  }
  std::pair<StreamPtr, StreamPtr> Open() {
    auto out = client->OpenStream();
    EXPECT_TRUE(out.ok());
    auto in = server->AcceptStream();
    EXPECT_TRUE(in.ok());
    return {*out, *in};
  }
};

// Our session against a raw peer.
struct Raw {
  std::shared_ptr<CaptureLogger> logs;
  std::shared_ptr<Config> config;
  SessionPtr session;
  std::unique_ptr<RawPeer> raw;
  explicit Raw(std::function<void(Config&)> tweak = {}) {
    config = TestConfig(&logs);
    if (tweak) tweak(*config);
    auto [a, b] = testing::SocketPair();
    session = *Client(a, config);
    raw = std::make_unique<RawPeer>(b);
  }
  ~Raw() { session->Close(); }
  // A window update with SYN and length 0 opens the stream without granting extra window. Taking
  // the ACK off the wire here lets a test that opens one stream see, from its first Next(), the
  // frames it causes itself.
  StreamPtr PeerOpens(uint32_t id) {
    raw->Send(kTypeWindowUpdate, kFlagSYN, id, 0);
    auto s = session->AcceptStream();
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(raw->Next());  // the ACK
    return *s;
  }
};

TEST(MuxStream, EchoWithHalfCloseBothWays) {
  Pair p;
  auto [out, in] = p.Open();
  const std::string msg = Pattern(100000);
  std::thread echo([in = in] {
    auto all = net::ReadAll(*in);
    ASSERT_TRUE(all.ok());
    // After the peer's FIN this side can still write.
    ASSERT_TRUE(net::WriteString(*in, *all).err.ok());
    ASSERT_TRUE(net::CloseWrite(*in).ok());
  });
  ASSERT_TRUE(out->Write(Bytes(msg)).err.ok());
  ASSERT_TRUE(out->CloseWrite().ok());
  // Closed locally: writing fails, reading goes on until the peer's FIN.
  EXPECT_TRUE(out->Write(Bytes("x")).err.Is(ErrStreamClosed));
  auto back = net::ReadAll(*out);
  echo.join();
  ASSERT_TRUE(back.ok()) << back.err().Text();
  EXPECT_EQ(*back, msg);
  uint8_t b[1];
  EXPECT_TRUE(out->Read(b).err.Is(ErrEOF));
  // Both sides closed: the streams leave their sessions.
  for (int i = 0; i < 100 && (p.client->NumStreams() || p.server->NumStreams()); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(p.client->NumStreams(), 0);
  EXPECT_EQ(p.server->NumStreams(), 0);
}

TEST(MuxStream, BulkTransferAcrossManyStreams) {
  Pair p([](Config& c) { c.MaxStreamWindowSize = 1 << 20; });
  constexpr int kStreams = 16;
  const std::string msg = Pattern(3 << 20);
  std::vector<std::thread> threads;
  std::thread acceptor([&] {
    std::vector<std::thread> echoes;
    for (int i = 0; i < kStreams; ++i) {
      auto in = p.server->AcceptStream();
      ASSERT_TRUE(in.ok());
      echoes.emplace_back([s = *in] {
        uint8_t buf[65536];
        for (;;) {
          auto r = s->Read(buf);
          // Bytes are echoed before the error is looked at, so data returned together with an
          // error would still go back.
          if (r.n > 0) {
            ASSERT_TRUE(s->Write(std::span<const uint8_t>(buf, r.n)).err.ok());
          }
          if (!r.err.ok()) break;
        }
        s->Close();
      });
    }
    for (auto& t : echoes) t.join();
  });
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&] {
      auto out = p.client->OpenStream();
      ASSERT_TRUE(out.ok());
      // Writing and reading must overlap. If the 3 MiB were written first, the echo side could
      // take about 1 MiB in the outgoing window, 64 KiB in its buffer and 1 MiB in the returning
      // window, then stop reading, and both sides would wait for each other.
      std::thread w([&] {
        ASSERT_TRUE(((*out)->Write(Bytes(msg)).err).ok());
        (*out)->Close();
      });
      auto back = net::ReadAll(**out);
      w.join();
      ASSERT_TRUE(back.ok());
      EXPECT_TRUE(*back == msg);
    });
  }
  for (auto& t : threads) t.join();
  acceptor.join();
}

TEST(MuxStream, ReadAfterPeerFinDrainsBufferEvenIfTheWindowUpdateFails) {
  Raw r;
  StreamPtr s = r.PeerOpens(2);
  // Enough to make the reader owe a window update, then FIN, then the
  // connection goes away so that update cannot be sent.
  const std::string data = Pattern(200000);
  r.raw->Send(kTypeData, kFlagFIN, 2, static_cast<uint32_t>(data.size()), data);
  r.raw->conn().Close();
  // Waiting for the session to notice the lost connection fixes the order: the reads below start
  // when no window update can be sent any more, and must still hand out all 200000 buffered bytes
  // and then EOF.
  ASSERT_TRUE(r.session->CloseChan().WaitFor(5s));
  std::string got = ReadN(*s, data.size());
  EXPECT_EQ(got, data);
  uint8_t b[1];
  EXPECT_TRUE(s->Read(b).err.Is(ErrEOF));
}

TEST(MuxStream, WindowUpdateThresholds) {
  Raw r([](Config& c) { c.MaxStreamWindowSize = 1048576; });
  StreamPtr s = r.PeerOpens(2);  // our ACK raised the window to 1 MiB
  const std::string data = Pattern(1048576);
  for (size_t off = 0; off < data.size(); off += 65536)
    r.raw->Send(kTypeData, 0, 2, 65536, std::string_view(data).substr(off, 65536));
  // Half the window is 524288, so 524287 bytes read must stay silent and the next single byte must
  // trigger the update, which returns everything consumed so far.
  EXPECT_EQ(ReadN(*s, 524287), data.substr(0, 524287));
  EXPECT_FALSE(r.raw->NextNonPing(100ms)) << "no update before half the window was consumed";
  EXPECT_EQ(ReadN(*s, 1), data.substr(524287, 1));
  auto upd = r.raw->NextNonPing();
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->hdr.MsgType(), kTypeWindowUpdate);
  EXPECT_EQ(upd->hdr.Flags(), 0);
  EXPECT_EQ(upd->hdr.Length(), 524288u);
}

TEST(MuxStream, WritesNeverExceedThePeerWindow) {
  Raw r;
  StreamPtr s = r.PeerOpens(2);
  size_t seen = 0;
  std::thread peer([&] {
    // The peer grants no window here, so the loop ends exactly at the initial 262144 bytes. The
    // counter has no lock; the main thread may read it only after the join.
    while (seen < 262144) {
      auto f = r.raw->Next();
      ASSERT_TRUE(f);
      ASSERT_EQ(f->hdr.MsgType(), kTypeData);
      seen += f->payload.size();
    }
  });
  s->SetWriteDeadline(Now() + 300ms);
  auto w = s->Write(Bytes(Pattern(300000)));
  peer.join();
  EXPECT_EQ(w.n, 262144u);
  EXPECT_TRUE(w.err.Is(ErrTimeout));
  EXPECT_TRUE(w.err.Timeout());
  EXPECT_EQ(seen, 262144u);
  // A window update lets the rest through.
  s->SetWriteDeadline(std::nullopt);
  // The window is used up, so this Write can finish only through the update of 10 bytes, which
  // covers the 4 it needs; it does not matter which of the two comes first.
  std::thread more([&] { EXPECT_TRUE(s->Write(Bytes("tail")).err.ok()); });
  r.raw->Send(kTypeWindowUpdate, 0, 2, 10);
  more.join();
  auto f = r.raw->Next();
  ASSERT_TRUE(f);
  // The 300000 - 262144 = 37856 bytes given up by the timed-out Write are not sent later: the next
  // frame holds the new data.
  EXPECT_EQ(f->payload, "tail");
}

TEST(MuxStream, DeadlineInThePastWakesABlockedRead) {
  Pair p;
  auto [out, in] = p.Open();
  std::thread t([s = in] {
    uint8_t b[4];
    auto r = s->Read(b);
    EXPECT_TRUE(r.err.Is(ErrTimeout));
    EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded));
    EXPECT_TRUE(r.err.Timeout());
  });
  // The pause lets the reader block first. If it has not yet, its Read meets a deadline already
  // past and fails the same way, so the outcome does not depend on timing.
  std::this_thread::sleep_for(30ms);
  in->SetReadDeadline(Now() - 1s);
  t.join();
  // Cleared again, the stream reads normally.
  in->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(out->Write(Bytes("ok")).err.ok());
  EXPECT_EQ(ReadN(*in, 2), "ok");
}

TEST(MuxStream, ResetByPeer) {
  Raw r;
  StreamPtr s = r.PeerOpens(2);
  std::thread t([&] {
    uint8_t b[4];
    EXPECT_TRUE(s->Read(b).err.Is(ErrConnectionReset));
  });
  std::this_thread::sleep_for(20ms);
  r.raw->Send(kTypeWindowUpdate, kFlagRST, 2, 0);
  t.join();
  EXPECT_TRUE(s->Write(Bytes("x")).err.Is(ErrConnectionReset));
  EXPECT_EQ(r.session->NumStreams(), 0);
}

TEST(MuxStream, CloseTimeoutResetsTheStream) {
  Raw r([](Config& c) { c.StreamCloseTimeout = 100ms; });
  StreamPtr s = r.PeerOpens(2);
  ASSERT_TRUE(s->Close().ok());
  auto fin = r.raw->Next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->hdr.Flags(), kFlagFIN);
  EXPECT_EQ(r.session->NumStreams(), 1);
  auto rst = r.raw->Next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->hdr.MsgType(), kTypeWindowUpdate);
  EXPECT_EQ(rst->hdr.Flags(), kFlagRST);
  EXPECT_EQ(rst->hdr.StreamID(), 2u);
  // Checked without polling once the RST has arrived, so the stream has to leave the session
  // before its RST goes out.
  EXPECT_EQ(r.session->NumStreams(), 0);
}

TEST(MuxStream, NoCloseTimeoutKeepsWaitingForFin) {
  // Zero switches the close timer off instead of firing it at once.
  Raw r([](Config& c) { c.StreamCloseTimeout = Duration::zero(); });
  StreamPtr s = r.PeerOpens(2);
  ASSERT_TRUE(s->Close().ok());
  ASSERT_TRUE(r.raw->Next());  // FIN
  EXPECT_FALSE(r.raw->Next(200ms));
  EXPECT_EQ(StreamTestAccess::State(*s), streamLocalClose);
  EXPECT_EQ(r.session->NumStreams(), 1);
  // The peer's data still arrives after a local close, then its FIN ends it.
  r.raw->Send(kTypeData, kFlagFIN, 2, 4, "late");
  EXPECT_EQ(ReadN(*s, 4), "late");
  EXPECT_EQ(r.session->NumStreams(), 0);
}

TEST(MuxStream, DataCarryingFinReachesAWaitingReader) {
  // The reader is already waiting when the frame lands, so it is woken by
  // the frame itself; it must see the bytes before the end of the stream.
  Raw r;
  // Ids run 2, 4 and so on up to 400, which makes 200 rounds: a single pass could miss a bad
  // wake-up order. The FIN uses up a stream, so each round opens a new one.
  for (uint32_t id = 2; id < 2 + 2 * 200; id += 2) {
    StreamPtr s = r.PeerOpens(id);
    std::string got;
    std::thread reader([&] { got = ReadN(*s, 4); });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    r.raw->Send(kTypeData, kFlagFIN, id, 4, "tail");
    reader.join();
    ASSERT_EQ(got, "tail") << "stream " << id;
    s->Close();
  }
}

// Waits until a reader of s has lent its buffer.
bool WaitLending(Stream& s) {
  for (int i = 0; i < 5000; ++i) {
    if (StreamTestAccess::Lending(s)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(MuxStream, FramesLandingOnAWaitingReaderArriveWholeAndInOrder) {
  // The receive loop copies what it holds of a payload straight into the
  // waiting reader's buffer and the rest into the stream's; frames behind
  // it queue up. The reader must see every byte once, in order, and the
  // window it grants must be what it consumed.
  struct Case {
    size_t readBuf;
    std::vector<size_t> frames;
  };
  const Case cases[] = {
      {1, {1}}, {1000, {65536}}, {65536, {65536}}, {65536, {5000, 70000}}, {200000, {100000, 100000, 30000}},
  };
  const uint32_t max = TestConfig()->MaxStreamWindowSize;
  Raw r;
  uint32_t id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frames) + " read " + std::to_string(c.readBuf));
    StreamPtr s = r.PeerOpens(id);
    std::string all, wire;
    for (size_t n : c.frames) {
      std::string payload = Pattern(n + all.size()).substr(all.size());
      all += payload;
      Header h = Header::Make(kTypeData, 0, id, static_cast<uint32_t>(n));
      wire.append(reinterpret_cast<const char*>(h.data()), kHeaderSize);
      wire += payload;
    }
    ASSERT_LE(all.size(), max);
    std::string got;
    std::thread reader([&] {
      std::vector<uint8_t> buf(c.readBuf);
      while (got.size() < all.size()) {
        auto n = s->Read(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), n.n);
        if (!n.err.ok()) break;
      }
    });
    ASSERT_TRUE(WaitLending(*s));
    net::WriteString(r.raw->conn(), wire);
    reader.join();
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
    uint64_t granted = 0;
    while (auto f = r.raw->Next(std::chrono::milliseconds(100))) {
      if (f->hdr.MsgType() == kTypeWindowUpdate && f->hdr.StreamID() == id) granted += f->hdr.Length();
    }
    EXPECT_LE(granted, all.size());
    EXPECT_LT(all.size() - granted, max / 2);
    id += 2;
  }
}

TEST(MuxStream, AReadThatTimedOutLendsNothingAnyMore) {
  // The timed-out reader's buffer is gone: data that comes later goes to
  // the stream's buffer for the next Read.
  Raw r;
  StreamPtr s = r.PeerOpens(2);
  {
    auto gone = std::make_unique<uint8_t[]>(65536);
    s->SetReadDeadline(Now() + std::chrono::milliseconds(20));
    EXPECT_TRUE(s->Read(std::span<uint8_t>(gone.get(), 65536)).err.Is(ErrTimeout));
  }
  EXPECT_FALSE(StreamTestAccess::Lending(*s));
  s->SetReadDeadline(std::nullopt);
  const std::string msg = Pattern(65536);
  r.raw->Send(kTypeData, 0, 2, static_cast<uint32_t>(msg.size()), msg);
  EXPECT_TRUE(ReadN(*s, msg.size()) == msg);
}

TEST(MuxStream, CloseAfterPeerFinRemovesWithoutTimer) {
  Raw r([](Config& c) { c.StreamCloseTimeout = 50ms; });
  StreamPtr s = r.PeerOpens(2);
  r.raw->Send(kTypeWindowUpdate, kFlagFIN, 2, 0);
  uint8_t b[1];
  // Besides checking EOF, this read waits until the FIN has been handled, so the later Close
  // starts from the half-closed state.
  EXPECT_TRUE(s->Read(b).err.Is(ErrEOF));
  // A half-closed stream can still write.
  ASSERT_TRUE(s->Write(Bytes("after")).err.ok());
  auto d = r.raw->Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "after");
  ASSERT_TRUE(s->Close().ok());
  // With the peer's FIN already in, Close goes straight to the closed state and leaves no timer
  // behind; the 150 ms of silence below is three times the configured timeout.
  EXPECT_EQ(StreamTestAccess::State(*s), streamClosed);
  EXPECT_EQ(r.session->NumStreams(), 0);
  auto fin = r.raw->Next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->hdr.Flags(), kFlagFIN);
  EXPECT_FALSE(r.raw->Next(150ms)) << "no reset follows";
}

TEST(MuxStream, ShrinkDropsOnlyAnEmptyBuffer) {
  Pair p;
  auto [out, in] = p.Open();
  ASSERT_TRUE(out->Write(Bytes("abcdef")).err.ok());
  EXPECT_EQ(ReadN(*in, 3), "abc");
  in->Shrink();  // three bytes still buffered: kept
  EXPECT_EQ(ReadN(*in, 3), "def");
  in->Shrink();
  ASSERT_TRUE(out->Write(Bytes("again")).err.ok());
  EXPECT_EQ(ReadN(*in, 5), "again");
}

TEST(MuxStream, ConcurrentWritersDoNotInterleaveWithinAWrite) {
  Pair p;
  auto [out, in] = p.Open();
  // 400000 bytes exceed the 262144-byte initial window, so each Write has to pause for window
  // updates midway, where the other writer would get its chance to cut in.
  const std::string a(400000, 'a'), b(400000, 'b');
  std::thread ta([&, s = out] { EXPECT_TRUE(s->Write(Bytes(a)).err.ok()); });
  std::thread tb([&, s = out] { EXPECT_TRUE(s->Write(Bytes(b)).err.ok()); });
  std::string got = ReadN(*in, 800000);
  ta.join();
  tb.join();
  ASSERT_EQ(got.size(), 800000u);
  // Each Write holds the stream for its whole length.
  EXPECT_TRUE((got.substr(0, 400000) == a && got.substr(400000) == b) ||
              (got.substr(0, 400000) == b && got.substr(400000) == a));
}

TEST(MuxStream, WritesThatReturnedReachThePeerWhenTheSessionCloses) {
  // A Write may return while its frames wait in the session's write queue
  // behind another writer's; closing the session right after still sends
  // them, as closing a socket sends what was written before.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Pair p;
    constexpr int kStreams = 4;
    const std::string msg = Pattern(3 * 65536);  // within the initial window
    std::vector<StreamPtr> outs, ins;
    for (int i = 0; i < kStreams; ++i) {
      auto [out, in] = p.Open();
      outs.push_back(out);
      ins.push_back(in);
    }
    std::vector<std::thread> writers;
    for (const StreamPtr& s : outs) {
      writers.emplace_back([&msg, s] {
        for (size_t at = 0; at < msg.size(); at += 65536)
          EXPECT_TRUE(s->Write(Bytes(std::string_view(msg).substr(at, 65536))).err.ok());
      });
    }
    for (auto& w : writers) w.join();
    p.client->Close();
    for (const StreamPtr& s : ins) {
      // A good result means the read ended in EOF, although no writer closed its stream before the
      // session went down.
      auto got = net::ReadAll(*s);
      ASSERT_TRUE(got.ok()) << got.err().Text();
      EXPECT_EQ(got->size(), msg.size());
      EXPECT_TRUE(*got == msg);
    }
  }
}

}  // namespace
}  // namespace brm::mux
