// Bounded streams: cancellation, deadlines, resets, retirement and the
// stream-table lock, against a raw frame peer and between our own sessions.
#include <gtest/gtest.h>

#include <thread>

#include "base/task.h"
#include "mux/session.h"
#include "mux/stream_core.h"
#include "tests/mux/testutil.h"

namespace brm::mux {

struct SessionTestAccess {
  static streamMapMutex& Lock(Session& s) { return s.streamLock_; }
  static size_t TableSize(Session& s) { return s.streams_.size(); }
  static size_t QueueLen(Session& s) { return s.sendCh_.Len(); }
  // Outgoing opens whose ACK has not arrived (slots of the in-flight limit).
  static size_t Inflight(Session& s) { return s.inflightForTest(); }
  static Error SendNoWait(Session& s, const Header& hdr) { return s.sendNoWait(hdr); }
};

namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::CaptureLogger;
using testing::FdConn;
using testing::Frame;
using testing::GateConn;
using testing::RawPeer;
using testing::TestConfig;

// Our client session against a raw peer, through a gate.
struct Raw {
  std::shared_ptr<CaptureLogger> logs;
  std::shared_ptr<Config> config;
  std::shared_ptr<GateConn> gate;
  SessionPtr session;
  std::unique_ptr<RawPeer> raw;
  explicit Raw(std::function<void(Config&)> tweak = {}) {
    config = TestConfig(&logs);
    if (tweak) tweak(*config);
    auto [a, b] = testing::SocketPair();
    gate = std::make_shared<GateConn>(a);
    session = *Client(gate, config);
    raw = std::make_unique<RawPeer>(b);
  }
  ~Raw() {
    gate->Open();
    session->Close();
  }
  // A bounded stream whose SYN the peer has read.
  StreamPtr Open() {
    auto s = session->OpenStreamContext(Context::Background());
    EXPECT_TRUE(s.ok()) << s.err().Text();
    auto syn = raw->Next();
    EXPECT_TRUE(syn && (syn->hdr.Flags() & kFlagSYN));
    return *s;
  }
  // Frames that arrive within `quiet` of each other, pings left out.
  std::vector<Frame> Drain(Duration quiet = 150ms) {
    std::vector<Frame> out;
    while (auto f = raw->NextNonPing(quiet)) out.push_back(*f);
    return out;
  }
};

int CountRST(const std::vector<Frame>& frames, uint32_t id) {
  int n = 0;
  for (auto& f : frames)
    if (f.hdr.StreamID() == id && (f.hdr.Flags() & kFlagRST)) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& cond, Duration limit = 3s) {
  TimePoint until = Now() + limit;
  while (!cond()) {
    if (Now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(MuxBounded, OpenRefusals) {
  Raw zero([](Config& c) { c.ConnectionWriteTimeout = Duration::zero(); });
  EXPECT_TRUE(zero.session->OpenStreamContext(Context::Background()).err().Is(ErrBoundedWriteTimeout));
  EXPECT_EQ(ErrBoundedWriteTimeout.Text(), "yamux: bounded streams require positive ConnectionWriteTimeout");
  EXPECT_TRUE(zero.session->AcceptStreamContext(Context::Background()).err().Is(ErrBoundedWriteTimeout));

  Raw r;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(r.session->OpenStreamContext(ctx).err().Is(context::Canceled));
  EXPECT_EQ(r.session->NumStreams(), 0);
  EXPECT_EQ(SessionTestAccess::Inflight(*r.session), 0u);
  EXPECT_FALSE(r.raw->NextNonPing(100ms));

  auto [tctx, tcancel] = WithTimeout(Context::Background(), 50ms);
  TimePoint start = Now();
  EXPECT_TRUE(r.session->AcceptStreamContext(tctx).err().Is(context::DeadlineExceeded));
  EXPECT_LT(Now() - start, 1s);
  tcancel();
}

TEST(MuxBounded, CancelledReadLeavesStreamUsable) {
  Raw r;
  StreamPtr s = r.Open();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  uint8_t buf[16];
  TimePoint start = Now();
  auto got = s->ReadContext(ctx, buf);
  canceller.join();
  EXPECT_TRUE(got.err.Is(context::Canceled)) << got.err.Text();
  EXPECT_LT(Now() - start, 1s);
  // Nothing was reset: later data still arrives and can be written back.
  r.raw->Send(kTypeData, kFlagACK, s->StreamID(), 5, "hello");
  got = s->ReadContext(Context::Background(), buf);
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.n), "hello");
  EXPECT_TRUE(s->WriteContext(Context::Background(), Bytes("back")).err.ok());
  auto frames = r.Drain();
  EXPECT_EQ(CountRST(frames, s->StreamID()), 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "back");
}

TEST(MuxBounded, WriteCancelledWhileQueuedNeverReachesPeer) {
  Raw r;
  StreamPtr s = r.Open();
  // The send loop is stuck writing a ping; the data frame waits behind it.
  r.gate->Shut();
  SessionTestAccess::SendNoWait(*r.session, Header::Make(kTypePing, kFlagSYN, 0, 77));
  std::this_thread::sleep_for(20ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  TimePoint start = Now();
  auto w = s->WriteContext(ctx, Bytes("must not arrive"));
  cancel();
  EXPECT_TRUE(w.err.Is(context::DeadlineExceeded)) << w.err.Text();
  EXPECT_LT(Now() - start, 1s);
  r.gate->Open();
  auto frames = [&] {
    std::vector<Frame> out;
    while (auto f = r.raw->Next(200ms)) out.push_back(*f);
    return out;
  }();
  for (auto& f : frames) EXPECT_NE(f.hdr.MsgType(), kTypeData) << f.hdr.String();
  EXPECT_EQ(CountRST(frames, s->StreamID()), 1);
  EXPECT_TRUE(s->WriteContext(Context::Background(), Bytes("x")).err.Is(ErrConnectionReset));
  EXPECT_EQ(r.session->NumStreams(), 0);
}

TEST(MuxBounded, TwoThreadsResettingWriteOneRST) {
  Raw r;
  // Every frame the peer saw, over all rounds: a second RST that arrives
  // late still lands in a later round's frames and is counted.
  std::vector<Frame> seen;
  std::vector<uint32_t> ids;
  for (int round = 0; round < 20; ++round) {
    StreamPtr s = r.Open();
    ids.push_back(s->StreamID());
    std::atomic<int> ready{0};
    auto reset = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      s->ResetContext(Context::Background());
    };
    std::thread a(reset), b(reset);
    a.join();
    b.join();
    // Waits for this round's RST however slow the machine, then for a quiet
    // spell in which a duplicate would show.
    while (CountRST(seen, s->StreamID()) == 0) {
      auto f = r.raw->NextNonPing(5s);
      if (!f) break;
      seen.push_back(*f);
    }
    for (auto& f : r.Drain(50ms)) seen.push_back(f);
  }
  for (auto& f : r.Drain()) seen.push_back(f);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(CountRST(seen, ids[i]), 1) << "round " << i;
  EXPECT_EQ(r.session->NumStreams(), 0);
}

TEST(MuxBounded, RetirementDuringTableHoldIsPrunedOnRelease) {
  Raw r;
  StreamPtr s = r.Open();
  streamMapMutex& lock = SessionTestAccess::Lock(*r.session);
  lock.Lock();
  TimePoint start = Now();
  std::thread t([&] { s->ResetContext(Context::Background()); });
  t.join();
  // The retiring thread did not wait for the lock.
  EXPECT_LT(Now() - start, 500ms);
  EXPECT_EQ(SessionTestAccess::TableSize(*r.session), 1u);
  lock.Unlock();
  EXPECT_EQ(r.session->NumStreams(), 0);
  EXPECT_EQ(SessionTestAccess::Inflight(*r.session), 0u);
}

TEST(MuxBounded, ResetReturnsPromptlyWithSendQueueFull) {
  Raw r;
  StreamPtr s = r.Open();
  r.gate->Shut();
  // Pings stuck in the connection write, and more filling the queue.
  std::thread filler([&] {
    for (uint32_t i = 0; i < 160; ++i)
      SessionTestAccess::SendNoWait(*r.session, Header::Make(kTypePing, kFlagSYN, 0, i));
  });
  // The send loop is stuck in its write (its batch taken), and the queue
  // behind it is full.
  ASSERT_TRUE(WaitFor([&] { return r.gate->Held() == 1 && SessionTestAccess::QueueLen(*r.session) == 64; }));
  TimePoint start = Now();
  EXPECT_TRUE(s->ResetContext(Context::Background()).ok());
  EXPECT_LT(Now() - start, 100ms);
  EXPECT_EQ(r.session->NumStreams(), 0);
  uint8_t b[1];
  EXPECT_TRUE(s->ReadContext(Context::Background(), b).err.Is(ErrConnectionReset));
  r.gate->Open();
  std::vector<Frame> frames;
  while (auto f = r.raw->Next(200ms)) frames.push_back(*f);
  filler.join();
  EXPECT_EQ(CountRST(frames, s->StreamID()), 0);
}

TEST(MuxBounded, InflightSlotReturnedExactlyOnce) {
  Raw r([](Config& c) { c.AcceptBacklog = 4; });
  const auto ctx = Context::Background();
  // One stream stays unacknowledged throughout: a slot given back twice
  // elsewhere would show up as its slot being free.
  StreamPtr held = r.Open();

  StreamPtr acked = r.Open();  // ACK, then the peer resets it
  r.raw->Send(kTypeWindowUpdate, kFlagACK, acked->StreamID(), 0);
  r.raw->Send(kTypeWindowUpdate, kFlagRST, acked->StreamID(), 0);

  StreamPtr early = r.Open();  // reset locally before the ACK, then a late ACK
  early->ResetContext(ctx);
  EXPECT_EQ(CountRST({*r.raw->NextNonPing()}, early->StreamID()), 1);
  r.raw->Send(kTypeWindowUpdate, kFlagACK, early->StreamID(), 0);

  StreamPtr closed = r.Open();  // half closed before the ACK; the peer answers FIN with ACK
  EXPECT_TRUE(closed->CloseContext(ctx).ok());
  r.raw->Send(kTypeWindowUpdate, kFlagACK | kFlagFIN, closed->StreamID(), 0);
  r.raw->Send(kTypeData, kFlagACK, acked->StreamID(), 4, "late");  // for a stream that is gone
  ASSERT_TRUE(WaitFor([&] { return r.session->NumStreams() == 1; }));
  EXPECT_EQ(SessionTestAccess::Inflight(*r.session), 1u);

  r.raw->Send(kTypeWindowUpdate, kFlagACK, held->StreamID(), 0);
  ASSERT_TRUE(WaitFor([&] { return SessionTestAccess::Inflight(*r.session) == 0; }));
  held->ResetContext(ctx);
  ASSERT_TRUE(WaitFor([&] { return r.session->NumStreams() == 0; }));
  EXPECT_EQ(SessionTestAccess::Inflight(*r.session), 0u);

  r.Drain();
  // All four slots are free again, and no more than four.
  std::vector<StreamPtr> fresh;
  for (int i = 0; i < 4; ++i) fresh.push_back(r.Open());
  auto [tctx, cancel] = WithTimeout(ctx, 50ms);
  EXPECT_TRUE(r.session->OpenStreamContext(tctx).err().Is(context::DeadlineExceeded));
  cancel();
}

TEST(MuxBounded, UnansweredOpenIsResetAlone) {
  Raw r([](Config& c) {
    c.AcceptBacklog = 1;
    c.StreamOpenTimeout = 150ms;
  });
  StreamPtr silent = r.Open();
  std::vector<Frame> frames = r.Drain(400ms);
  EXPECT_EQ(CountRST(frames, silent->StreamID()), 1);
  ASSERT_TRUE(WaitFor([&] { return r.session->NumStreams() == 0; }));
  EXPECT_EQ(SessionTestAccess::Inflight(*r.session), 0u);
  EXPECT_FALSE(r.session->IsClosed());
  // Its slot is back: the one-slot session opens again.
  r.Open();
}

TEST(MuxBounded, CloseFramesAndRetirement) {
  Raw r;
  // A stream that has sent nothing yet: one frame with FIN and SYN.
  auto s = r.session->OpenStreamContext(Context::Background());
  ASSERT_TRUE(s.ok());
  r.raw->Next();  // the SYN of the open
  StreamPtr st = *s;
  EXPECT_TRUE(st->CloseContext(Context::Background()).ok());
  auto fin = r.raw->NextNonPing();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->hdr.MsgType(), kTypeWindowUpdate);
  EXPECT_EQ(fin->hdr.Flags(), kFlagFIN);
  EXPECT_TRUE(st->CloseContext(Context::Background()).ok());
  EXPECT_TRUE(st->WriteContext(Context::Background(), Bytes("x")).err.Is(ErrStreamClosed));
  EXPECT_TRUE(r.Drain(100ms).empty());
  // The peer's FIN retires it without a RST.
  EXPECT_EQ(r.session->NumStreams(), 1);
  r.raw->Send(kTypeWindowUpdate, kFlagACK | kFlagFIN, st->StreamID(), 0);
  ASSERT_TRUE(WaitFor([&] { return r.session->NumStreams() == 0; }));
  EXPECT_EQ(CountRST(r.Drain(100ms), st->StreamID()), 0);

  // An accepted stream that never sent anything closes with FIN and ACK.
  r.raw->Send(kTypeWindowUpdate, kFlagSYN, 2, 0);
  auto in = r.session->AcceptStreamContext(Context::Background());
  ASSERT_TRUE(in.ok());
  auto ack = r.raw->NextNonPing();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->hdr.Flags(), kFlagACK);
  EXPECT_TRUE(((*in)->CloseContext(Context::Background())).ok());
  auto fin2 = r.raw->NextNonPing();
  ASSERT_TRUE(fin2);
  EXPECT_EQ(fin2->hdr.Flags(), kFlagFIN);
}

TEST(MuxBounded, FirstFrameOfUntouchedOpenCarriesSynAndFin) {
  // A plain-opened stream that switches to bounded mode before its first
  // frame: the close carries both SYN and FIN.
  Raw r;
  auto s = std::make_shared<streamCore>(r.session, 99, streamInit);
  EXPECT_TRUE(s->CloseContext(Context::Background()).ok());
  auto f = r.raw->NextNonPing();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.Flags(), kFlagSYN | kFlagFIN);
}

TEST(MuxBounded, PeerRSTAndFINOnTheReceiveSide) {
  Raw r;
  StreamPtr s = r.Open();
  uint8_t buf[64];
  std::thread peer([&] {
    std::this_thread::sleep_for(50ms);
    r.raw->Send(kTypeWindowUpdate, kFlagRST, s->StreamID(), 0);
  });
  auto got = s->ReadContext(Context::Background(), buf);
  peer.join();
  EXPECT_TRUE(got.err.Is(ErrConnectionReset)) << got.err.Text();
  EXPECT_TRUE(r.Drain(100ms).empty());  // nothing sent back
  ASSERT_TRUE(WaitFor([&] { return r.session->NumStreams() == 0; }));

  // Data with FIN: the bytes first, then the end of the stream.
  StreamPtr t = r.Open();
  r.raw->Send(kTypeData, kFlagACK | kFlagFIN, t->StreamID(), 4, "last");
  got = t->ReadContext(Context::Background(), buf);
  ASSERT_TRUE(got.err.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.n), "last");
  EXPECT_TRUE(t->Read(buf).err.Is(ErrEOF));

  // Data for a stream just reset locally is dropped byte-exactly.
  StreamPtr u = r.Open();
  u->ResetContext(Context::Background());
  r.raw->Send(kTypeData, kFlagACK, u->StreamID(), 10, "0123456789");
  r.raw->Send(kTypePing, kFlagSYN, 0, 4242);
  bool pong = false;
  while (auto f = r.raw->Next(500ms)) {
    if (f->hdr.MsgType() == kTypePing && f->hdr.Length() == 4242 && (f->hdr.Flags() & kFlagACK)) pong = true;
  }
  EXPECT_TRUE(pong);
  EXPECT_FALSE(r.session->IsClosed());
}

TEST(MuxBounded, DeadlinesAndContextConn) {
  Raw r;
  StreamPtr s = r.Open();
  uint8_t b[8];
  // A stream deadline bounds a bounded read without resetting the stream.
  s->SetReadDeadline(Now() + 30ms);
  auto got = s->ReadContext(Context::Background(), b);
  EXPECT_TRUE(got.err.Is(ErrTimeout)) << got.err.Text();
  EXPECT_TRUE(got.err.Timeout());
  s->SetReadDeadline(std::nullopt);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cc = s->ContextConn(ctx);
  EXPECT_TRUE(cc->Read(b).err.Is(context::Canceled));
  EXPECT_TRUE(cc->Write(Bytes("x")).err.Is(context::Canceled));
  EXPECT_TRUE(r.Drain(100ms).empty());
}

TEST(MuxBounded, StalledConnectionWriteEndsInWriteTimeout) {
  // A bounded stream's frame, and a plain stream's frame written by the
  // caller itself while the send loop is idle.
  for (bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "plain");
    Raw r([](Config& c) { c.ConnectionWriteTimeout = 200ms; });
    StreamPtr s;
    if (bounded) {
      s = r.Open();
    } else {
      auto opened = r.session->OpenStream();
      ASSERT_TRUE(opened.ok()) << opened.err().Text();
      s = *opened;
      auto syn = r.raw->Next();
      ASSERT_TRUE(syn && (syn->hdr.Flags() & kFlagSYN));
    }
    r.gate->Shut();
    TimePoint start = Now();
    auto w = s->Write(Bytes("stuck"));
    EXPECT_TRUE(w.err.Is(ErrConnectionWriteTimeout)) << w.err.Text();
    // The error says the watchdog ended the write; the bound only catches
    // one that never fires, with room for a loaded, instrumented run.
    EXPECT_LT(Now() - start, 20s);
    EXPECT_TRUE(s->Write(Bytes("x")).err.Is(ErrConnectionReset) || r.session->IsClosed());
    // The watchdog closed the connection under the stuck write.
    EXPECT_TRUE(WaitFor([&] { return r.session->IsClosed(); }));
  }
}

TEST(MuxBounded, BulkBetweenOurSessionsWithPlainAndBoundedSides) {
  auto config = TestConfig();
  config->MaxStreamWindowSize = 1 << 20;
  auto [a, b] = testing::SocketPair();
  SessionPtr client = *Client(a, config);
  SessionPtr server = *Server(b, config);
  std::string msg(4 << 20, 0);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7 % 253);
  std::thread srv([&] {
    auto in = server->AcceptStream();  // plain on this side
    ASSERT_TRUE(in.ok());
    auto all = net::ReadAll(**in);
    ASSERT_TRUE(all.ok());
    ASSERT_TRUE(net::WriteString(**in, *all).err.ok());
    (*in)->Close();
  });
  auto s = client->OpenStreamContext(Context::Background());
  ASSERT_TRUE(s.ok());
  std::thread writer([&] {
    EXPECT_TRUE(((*s)->WriteContext(Context::Background(), Bytes(msg)).err).ok());
    EXPECT_TRUE(((*s)->CloseContext(Context::Background())).ok());
  });
  auto back = net::ReadAll(**s);
  writer.join();
  srv.join();
  ASSERT_TRUE(back.ok()) << back.err().Text();
  EXPECT_TRUE(*back == msg);
  EXPECT_TRUE(WaitFor([&] { return client->NumStreams() == 0 && server->NumStreams() == 0; }));
  client->Close();
  server->Close();
}

}  // namespace
}  // namespace brm::mux
