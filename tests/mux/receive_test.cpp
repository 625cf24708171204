// Readers receiving the session's frames on their own threads, over
// connections whose reads survive a timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "net/socket.h"
#include "tests/mux/testutil.h"
#include "websocket/websocket.h"

namespace brm::mux {

struct SessionTestAccess {
  static uint64_t ReaderReceives(Session& s) { return s.readerReceives_.load(); }
  static void SetBulkWindow(Session& s, Duration d) { s.bulkWindow_ = d; }
};

namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::WaitFor;

struct Pair {
  SessionPtr client, server;
  ~Pair() {
    if (client) client->Close();
    if (server) server->Close();
  }
};

Pair Sessions(std::shared_ptr<Config> config = testing::TestConfig()) {
  auto conns = net::SocketPair();
  if (!conns.ok()) std::abort();
  EXPECT_TRUE(conns->a->ReadsSurviveTimeouts());
  Pair p;
  p.client = *Client(conns->a, config);
  p.server = *Server(conns->b, config);
  return p;
}

std::string ReadN(net::Conn& c, size_t n) {
  std::string out(n, 0);
  net::IOResult r = net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  out.resize(r.n);
  return out;
}

// Answers every 8-byte request on the stream with its bytes reversed.
void Answer(const StreamPtr& s) {
  for (;;) {
    std::string q = ReadN(*s, 8);
    if (q.size() != 8) break;
    std::string a(q.rbegin(), q.rend());
    if (!s->Write(Bytes(a)).err.ok()) break;
  }
  s->Close();
}

void AcceptAndAnswer(const SessionPtr& server, std::vector<std::thread>& out) {
  for (;;) {
    auto s = server->AcceptStream();
    if (!s.ok()) return;
    out.emplace_back([s = *s] { Answer(s); });
  }
}

TEST(MuxReceive, ReadersTakeTheirAnswersOffTheConnectionThemselves) {
  Pair p = Sessions();
  std::vector<std::thread> answerers;
  std::thread acceptor([&] { AcceptAndAnswer(p.server, answerers); });

  // Plain and bounded streams side by side, some reads with deadlines that
  // pass while the reader may hold the receive side: every answer arrives,
  // whole and in order.
  constexpr int kStreams = 6, kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kStreams; ++t) {
    clients.emplace_back([&, t] {
      const bool bounded = t % 2 == 1;
      auto opened = bounded ? p.client->OpenStreamContext(Context::Background()) : p.client->OpenStream();
      if (!opened.ok()) {
        wrong++;
        return;
      }
      StreamPtr s = *opened;
      for (int i = 0; i < kRounds; ++i) {
        char q[9];
        std::snprintf(q, sizeof q, "%02d%06d", t, i);
        if (t == 0 && i % 50 == 0) {
          // Nothing is on its way: the read's deadline ends it, and the
          // stream goes on afterwards.
          s->SetReadDeadline(Now() + 3ms);
          uint8_t b[1];
          if (!s->Read(b).err.Timeout()) wrong++;
          s->SetReadDeadline(std::nullopt);
        }
        if (!s->Write(Bytes(std::string(q, 8))).err.ok()) {
          wrong++;
          return;
        }
        const std::string sent(q, 8);
        if (ReadN(*s, 8) != std::string(sent.rbegin(), sent.rend())) wrong++;
      }
      s->Close();
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(SessionTestAccess::ReaderReceives(*p.client), 0u);
  EXPECT_GT(SessionTestAccess::ReaderReceives(*p.server), 0u);
  p.client->Close();
  p.server->Close();
  acceptor.join();
  for (auto& a : answerers) a.join();
}

TEST(MuxReceive, ParallelBulkStreamsAllArrive) {
  // Readers that find their stream empty take the receive side, hand it on
  // and give it up again all the time; a lost wake-up stalls a stream.
  constexpr int kStreams = 8;
  constexpr size_t kBytes = 32 << 20;
  for (int round = 0; round < 4; ++round) {
    Pair p = Sessions();
    std::atomic<int> done{0}, wrong{0};
    std::vector<std::thread> readers;
    std::thread acceptor([&] {
      for (int i = 0; i < kStreams; ++i) {
        auto s = p.server->AcceptStream();
        if (!s.ok()) return;
        readers.emplace_back([s = *s, &done, &wrong] {
          std::vector<uint8_t> buf(64 << 10);
          size_t got = 0;
          uint8_t expect = 0;
          for (;;) {
            auto r = s->Read(buf);
            for (size_t k = 0; k < r.n; ++k)
              if (buf[k] != expect++) wrong++;
            got += r.n;
            if (!r.err.ok()) break;
          }
          if (got != kBytes) wrong++;
          done++;
          s->Close();
        });
      }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kStreams; ++i) {
      writers.emplace_back([&] {
        StreamPtr s = *p.client->OpenStream();
        std::vector<uint8_t> chunk(16 << 10);
        uint8_t next = 0;
        for (size_t left = kBytes; left > 0; left -= chunk.size()) {
          for (auto& b : chunk) b = next++;
          if (!s->Write(chunk).err.ok()) {
            wrong++;
            break;
          }
        }
        s->Close();
      });
    }
    for (auto& w : writers) w.join();
    acceptor.join();
    EXPECT_TRUE(WaitFor([&] { return done.load() == kStreams; }, 20s))
        << "round " << round << ": " << done.load() << " streams ended";
    EXPECT_EQ(wrong.load(), 0);
    p.client->Close();
    p.server->Close();
    for (auto& r : readers) r.join();
  }
}

TEST(MuxReceive, ABulkStreamOverWebSocketLeavesReceivingToTheLoop) {
  // A WebSocket read hands over one message at a time (here one frame of
  // 16 KiB): a download must still be seen as bulk, so that the loop
  // receives while the reader works, rather than the reader receiving every
  // frame itself.
  auto conns = net::SocketPair();
  ASSERT_TRUE(conns.ok());
  auto accepted = std::async(std::launch::async,
                             [b = conns->b] { return net::AcceptWebSocket(Context::Background(), b); });
  net::WebSocketDialOptions o;
  o.dial = [a = conns->a](const Context&, std::string_view) -> Result<net::ConnPtr> { return a; };
  auto cws = net::DialWebSocket(Context::Background(), "ws://peer.test/stream", o);
  ASSERT_TRUE(cws.ok()) << cws.err().Text();
  auto sws = accepted.get();
  ASSERT_TRUE(sws.ok());
  auto cconn = std::make_shared<net::WebSocketByteConn>(*cws);
  ASSERT_TRUE(cconn->ReadsSurviveTimeouts());
  auto config = testing::TestConfig();
  config->MaxStreamWindowSize = 4 << 20;
  Pair p;
  p.client = *Client(cconn, config);
  p.server = *Server(std::make_shared<net::WebSocketByteConn>(*sws), config);
  // What counts is the amount, not how fast a loaded machine moves it.
  SessionTestAccess::SetBulkWindow(*p.client, 60s);

  constexpr size_t kBytes = 64 << 20, kPiece = 16 << 10;
  std::thread sender([&] {
    auto s = p.server->AcceptStream();
    ASSERT_TRUE(s.ok());
    std::vector<uint8_t> piece(kPiece, 0x42);
    for (size_t left = kBytes; left > 0; left -= piece.size())
      if (!(*s)->Write(piece).err.ok()) break;
    (*s)->Close();
  });
  StreamPtr s = *p.client->OpenStream();
  ASSERT_TRUE(s->Write(Bytes("go")).err.ok());
  std::vector<uint8_t> buf(kPiece);
  size_t got = 0;
  for (;;) {
    auto r = s->Read(buf);
    got += r.n;
    if (!r.err.ok()) break;
  }
  sender.join();
  EXPECT_EQ(got, kBytes);
  // At most a few short spells of the reader receiving, against the 4096
  // frames it would otherwise take off the connection itself.
  EXPECT_LT(SessionTestAccess::ReaderReceives(*p.client), kBytes / kPiece / 4);
}

TEST(MuxReceive, AnUploadWaitingForItsWindowIsNotHeldUpByTalkingReaders) {
  auto config = testing::TestConfig();
  Pair p = Sessions(config);
  constexpr size_t kUpload = 8 << 20;
  std::atomic<size_t> received{0};
  std::vector<std::thread> answerers;
  std::thread acceptor([&] {
    for (;;) {
      auto s = p.server->AcceptStream();
      if (!s.ok()) return;
      answerers.emplace_back([s = *s, &received] {
        uint8_t kind[1];
        if (net::ReadFull(*s, kind).err.ok() && kind[0] == 'u') {
          std::vector<uint8_t> buf(16 << 10);
          for (;;) {
            auto r = s->Read(buf);
            received += r.n;
            if (!r.err.ok()) break;
          }
          s->Close();
        } else {
          Answer(s);
        }
      });
    }
  });
  StreamPtr talk = *p.client->OpenStream();
  ASSERT_TRUE(talk->Write(Bytes("t")).err.ok());
  StreamPtr up = *p.client->OpenStream();
  std::thread uploader([&] {
    std::vector<uint8_t> data(kUpload, 7);
    ASSERT_TRUE(up->Write(Bytes("u")).err.ok());
    EXPECT_TRUE(up->Write(data).err.ok());
    up->Close();
  });
  // Round trips go on the whole time: the receive side keeps changing hands
  // between the talking stream's reader and the loop.
  int rounds = 0;
  const TimePoint until = Now() + 20s;
  while (received.load() < kUpload && Now() < until) {
    ASSERT_TRUE(talk->Write(Bytes("abcdefgh")).err.ok());
    ASSERT_EQ(ReadN(*talk, 8), "hgfedcba");
    ++rounds;
  }
  uploader.join();
  EXPECT_TRUE(WaitFor([&] { return received.load() == kUpload; }, 10s)) << received.load();
  EXPECT_GT(rounds, 0);
  talk->Close();
  p.client->Close();
  p.server->Close();
  acceptor.join();
  for (auto& a : answerers) a.join();
}

TEST(MuxReceive, CloseEndsAReaderThatHoldsTheReceiveSide) {
  Pair p = Sessions();
  std::thread acceptor([&] {
    auto s = p.server->AcceptStream();
    if (s.ok()) {
      // Keeps the stream open, sending nothing.
      uint8_t b[1];
      (*s)->Read(b);
    }
  });
  StreamPtr s = *p.client->OpenStream();
  ASSERT_TRUE(s->Write(Bytes("x")).err.ok());
  auto reader = std::async(std::launch::async, [s] {
    uint8_t b[1];
    return s->Read(b);
  });
  EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
  TimePoint start = Now();
  p.client->Close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the reader was not ended";
  EXPECT_FALSE(reader.get().err.ok());
  EXPECT_LT(Now() - start, 2s);
  p.server->Close();
  acceptor.join();
}

}  // namespace
}  // namespace brm::mux
