// Frame-level behaviour of a session against a raw frame writer/reader.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/task.h"
#include "base/timer.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "tests/mux/testutil.h"

namespace brm::mux {

// Drives one session over a socket pair whose far end is a raw peer that sends and reads single
// frames, so the tests can check header fields, log lines and the shutdown error. Fixture wires
// them together and puts a gate on the session's side, which a test shuts to stall writes. Most
// tests provoke something with a frame, read the answer and then look at the session. Frames are
// handled in the order they arrive, so the answer to a later ping shows that earlier frames were
// dealt with. The access struct moves the stream ID counter close to its end, which no test could
// reach by opening streams.
struct SessionTestAccess {
  static void SetNextStreamID(Session& s, uint32_t id) { s.nextStreamID_.store(id); }
};

namespace {

using testing::CaptureLogger;
using testing::RawPeer;
using testing::TestConfig;

// One session and its raw peer. The session is the client unless told otherwise, so the peer opens
// streams with even IDs; a client session uses odd ones itself.
struct Fixture {
  std::shared_ptr<CaptureLogger> logs;
  std::shared_ptr<Config> config;
  SessionPtr session;
  std::unique_ptr<RawPeer> raw;

  // The session's side of the connection; its gate is open unless a test
  // shuts it.
  std::shared_ptr<testing::GateConn> gate;

  // The tweak runs after TestConfig has filled in its values and before the session is made, so it
  // overrides them and is in force from the first frame.
  explicit Fixture(bool client = true, std::function<void(Config&)> tweak = {}) {
    config = TestConfig(&logs);
    if (tweak) tweak(*config);
    auto [a, b] = testing::SocketPair();
    gate = std::make_shared<testing::GateConn>(a);
    auto s = client ? Client(gate, config) : Server(gate, config);
    EXPECT_TRUE(s.ok()) << s.err().Text();
    session = *s;
    raw = std::make_unique<RawPeer>(b);
  }
  ~Fixture() {
    // The gate opens first: a test that ends early may leave a writer held at it, and closing the
    // connection can wait for that writer.
    gate->Open();
    session->Close();
  }

  bool WaitShutdown(Duration d = std::chrono::seconds(5)) { return session->CloseChan().WaitFor(d); }

  // The peer opens stream `id`; returns the accepted stream.
  StreamPtr PeerOpens(uint32_t id) {
    // A window update with SYN opens a stream; its length of 0 grants nothing beyond the initial
    // window.
    raw->Send(kTypeWindowUpdate, kFlagSYN, id, 0);
    auto s = session->AcceptStream();
    EXPECT_TRUE(s.ok());
    // Accepting sends an ACK. It is read here so that the next frame a test takes from the peer
    // belongs to the test's own action.
    auto ack = raw->Next();
    EXPECT_TRUE(ack && (ack->hdr.Flags() & kFlagACK));
    return s.ok() ? *s : nullptr;
  }
};

TEST(MuxSession, VerifyConfigTable) {
  struct Case {
    std::function<void(Config&)> change;
    const char* want;  // nullptr: valid
  };
  // The edges are exact: a window of 262144 passes and 262143 fails, although the message says
  // "larger than". An interval of zero is refused, but -1 s is not. The default config has
  // LogOutput set, so adding a Logger gives two sinks and clearing LogOutput leaves none.
  const Case cases[] = {
      {[](Config&) {}, nullptr},
      {[](Config& c) { c.AcceptBacklog = 0; }, "backlog must be positive"},
      {[](Config& c) { c.KeepAliveInterval = Duration::zero(); }, "keep-alive interval must be positive"},
      {[](Config& c) { c.KeepAliveInterval = -std::chrono::seconds(1); }, nullptr},
      {[](Config& c) { c.MaxStreamWindowSize = 262143; }, "MaxStreamWindowSize must be larger than 262144"},
      {[](Config& c) { c.MaxStreamWindowSize = 262144; }, nullptr},
      {[](Config& c) { c.Logger = std::make_shared<CaptureLogger>(); },
       "both Logger and LogOutput may not be set, select one"},
      {[](Config& c) { c.LogOutput = nullptr; }, "one of Logger or LogOutput must be set, select one"},
  };
  for (const auto& tc : cases) {
    Config c = DefaultConfig()->Clone();
    tc.change(c);
    Error err = VerifyConfig(c);
    if (tc.want == nullptr) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), tc.want);
    }
  }
  // Client runs the same check itself and returns the error in place of a session.
  auto bad = DefaultConfig();
  bad->AcceptBacklog = -1;
  auto [a, b] = testing::SocketPair();
  EXPECT_EQ(Client(a, bad).err().Text(), "backlog must be positive");
}

TEST(MuxSession, DefaultLoggerWritesStampedLines) {
  std::string out;
  std::mutex mu;
  auto c = DefaultConfig();
  c->EnableKeepAlive = false;
  // The session calls this from a thread of its own, so the string is shared and needs the lock.
  c->LogOutput = [&](std::string_view b) {
    std::lock_guard<std::mutex> lk(mu);
    out.append(b);
  };
  auto [a, b] = testing::SocketPair();
  auto s = *Client(a, c);
  RawPeer raw(b);
  // Only the first byte, the version, is wrong; that is enough to make the session log one error
  // and end.
  raw.SendHeaderBytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(s->CloseChan().WaitFor(std::chrono::seconds(5)));
  s->Close();
  std::lock_guard<std::mutex> lk(mu);
  // "YYYY/MM/DD hh:mm:ss " then the message.
  ASSERT_GE(out.size(), 20u);
  // The stamp takes 20 bytes: 10 for the date, a space, 8 for the time and a space. The hour is at
  // 11 and 12, which puts its colon at 13.
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(out.substr(20), "[ERR] yamux: Invalid protocol version: 1\n");
}

TEST(MuxSession, BadHeadersEndTheSession) {
  struct Case {
    std::array<uint8_t, 12> header;
    const Error* want;
  };
  // A header is 12 bytes: version, type, two of flags, four of stream ID and four of length, high
  // byte first. The valid types are 0 to 3, so 4 is the first unknown one.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, &ErrInvalidVersion},
      {{0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &ErrInvalidMsgType},
  };
  for (const auto& tc : cases) {
    Fixture f;
    f.raw->SendHeaderBytes(tc.header);
    ASSERT_TRUE(f.WaitShutdown());
    EXPECT_TRUE(f.session->ShutdownErr().Is(*tc.want)) << f.session->ShutdownErr().Text();
    // The session must also close the connection, not just mark itself as ended.
    EXPECT_TRUE(f.raw->WaitClosed());
  }
}

TEST(MuxSession, FramesForUnknownStreamsAreSkipped) {
  Fixture f;
  // The ten payload bytes have to be read and dropped with the frame. Were they left on the
  // connection, the session would take them for the next header and the ping below would get no
  // answer.
  f.raw->Send(kTypeData, 0, 99, 10, "0123456789");
  f.raw->Send(kTypeWindowUpdate, 0, 77, 5);
  // A ping carries its ID in the length field, and the reply must bring the same value back.
  f.raw->Send(kTypePing, kFlagSYN, 0, 4242);
  auto reply = f.raw->Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->hdr.MsgType(), kTypePing);
  EXPECT_EQ(reply->hdr.Flags(), kFlagACK);
  EXPECT_EQ(reply->hdr.Length(), 4242u);
  EXPECT_FALSE(f.session->IsClosed());
  EXPECT_TRUE(f.logs->Contains("[WARN] yamux: Discarding data for stream: 99"));
  EXPECT_TRUE(
      f.logs->Contains("[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:77 Length:5"));
}

TEST(MuxSession, FullBacklogRefusesWithReset) {
  Fixture f(true, [](Config& c) { c.AcceptBacklog = 1; });
  // Stream 2 fills the backlog of one and stays there unaccepted. No ACK goes out for it before
  // AcceptStream, so the first frame the peer reads is the reset of stream 4.
  f.raw->Send(kTypeWindowUpdate, kFlagSYN, 2, 0);
  f.raw->Send(kTypeWindowUpdate, kFlagSYN, 4, 0);
  auto rst = f.raw->Next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->hdr.MsgType(), kTypeWindowUpdate);
  EXPECT_EQ(rst->hdr.Flags(), kFlagRST);
  EXPECT_EQ(rst->hdr.StreamID(), 4u);
  EXPECT_FALSE(f.session->IsClosed());
  EXPECT_TRUE(f.logs->Contains("[WARN] yamux: backlog exceeded, forcing connection reset"));
  auto s = f.session->AcceptStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->StreamID(), 2u);
  // The refused stream 4 must leave no entry behind; only stream 2 counts.
  EXPECT_EQ(f.session->NumStreams(), 1);
}

TEST(MuxSession, ProtocolViolationsSendGoAwayOne) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> provoke;
    const Error* want;
    const char* log;
  };
  const Case cases[] = {
      {"duplicate SYN",
       [](RawPeer& r) {
         r.Send(kTypeWindowUpdate, kFlagSYN, 2, 0);
         r.Send(kTypeWindowUpdate, kFlagSYN, 2, 0);
       },
       &ErrDuplicateStream, "[ERR] yamux: duplicate stream declared"},
      {"window overrun",
       [](RawPeer& r) {
         r.Send(kTypeWindowUpdate, kFlagSYN, 2, 0);
         // One byte more than the initial window of 262144. No payload is passed along, so the
         // session has to refuse the frame by its header alone, before it waits for the data.
         r.Send(kTypeData, 0, 2, 262145);
       },
       &ErrRecvWindowExceeded,
       "[ERR] yamux: receive window exceeded (stream: 2, remain: 262144, recv: 262145)"},
      {"second FIN",
       [](RawPeer& r) {
         r.Send(kTypeWindowUpdate, kFlagSYN, 2, 0);
         // The first FIN is legal and closes the peer's half; the same flag again in that state is
         // the violation.
         r.Send(kTypeWindowUpdate, kFlagFIN, 2, 0);
         r.Send(kTypeWindowUpdate, kFlagFIN, 2, 0);
       },
       &ErrUnexpectedFlag, "[ERR] yamux: unexpected FIN flag in state 5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    tc.provoke(*f.raw);
    // The go-away must reach the peer although the session is ending, so it has to be written
    // before the connection is closed.
    auto ga = f.raw->NextNonPing();
    ASSERT_TRUE(ga);
    EXPECT_EQ(ga->hdr.MsgType(), kTypeGoAway);
    EXPECT_EQ(ga->hdr.Length(), kGoAwayProtoErr);
    ASSERT_TRUE(f.WaitShutdown());
    EXPECT_TRUE(f.session->ShutdownErr().Is(*tc.want)) << f.session->ShutdownErr().Text();
    EXPECT_TRUE(f.logs->Contains(tc.log));
  }
}

TEST(MuxSession, GoAwayFromPeer) {
  struct Case {
    uint32_t code;
    const Error* want;  // nullptr: session stays up
    const char* log;
  };
  const Case cases[] = {
      {0, nullptr, nullptr},
      {1, &ErrGoAwayProtocol, "[ERR] yamux: received protocol error go away"},
      {2, &ErrGoAwayInternal, "[ERR] yamux: received internal error go away"},
      {7, &ErrGoAwayUnexpected, "[ERR] yamux: received unexpected go away"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    // Opened before the go-away, so that the case with code 0 can show that streams already open
    // keep working.
    StreamPtr existing = f.PeerOpens(2);
    f.raw->Send(kTypeGoAway, 0, 0, tc.code);
    if (tc.want) {
      ASSERT_TRUE(f.WaitShutdown());
      EXPECT_TRUE(f.session->ShutdownErr().Is(*tc.want));
      EXPECT_TRUE(f.logs->Contains(tc.log));
      EXPECT_TRUE(f.session->OpenStream().err().Is(ErrSessionShutdown));
      continue;
    }
    // Make sure the go-away was processed before opening.
    f.raw->Send(kTypePing, kFlagSYN, 0, 1);
    ASSERT_TRUE(f.raw->Next());
    // The open is refused locally, without a SYN: the next frame the peer reads, below, is the
    // data of the old stream.
    EXPECT_EQ(f.session->OpenStream().err().Text(), "remote end is not accepting connections");
    ASSERT_TRUE(existing->Write(testing::Bytes("still")).err.ok());
    auto data = f.raw->Next();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->payload, "still");
    EXPECT_FALSE(f.session->IsClosed());
  }
}

TEST(MuxSession, LocalGoAwayRefusesIncomingStreams) {
  Fixture f;
  ASSERT_TRUE(f.session->GoAway().ok());
  auto ga = f.raw->Next();
  ASSERT_TRUE(ga);
  EXPECT_EQ(ga->hdr.MsgType(), kTypeGoAway);
  EXPECT_EQ(ga->hdr.Length(), kGoAwayNormal);
  // The session has announced that it takes no more streams. A peer that opens one anyway gets a
  // reset for that ID, and no stream is registered.
  f.raw->Send(kTypeWindowUpdate, kFlagSYN, 2, 0);
  auto rst = f.raw->Next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->hdr.Flags(), kFlagRST);
  EXPECT_EQ(rst->hdr.StreamID(), 2u);
  EXPECT_EQ(f.session->NumStreams(), 0);
}

TEST(MuxSession, StreamIDsAndExhaustion) {
  {
    Fixture client(true);
    auto s = client.session->OpenStream();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->StreamID(), 1u);
    Fixture server(false);
    auto t = server.session->OpenStream();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->StreamID(), 2u);
  }
  Fixture f;
  // 4294967293 is 2^32 - 3, an odd number as a client's ID must be, and the last one handed out.
  // The next would be 4294967295, which is refused; one step further would wrap round to 1 and
  // reuse a live ID.
  SessionTestAccess::SetNextStreamID(*f.session, 4294967293u);
  auto last = f.session->OpenStream();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)->StreamID(), 4294967293u);
  EXPECT_TRUE(f.session->OpenStream().err().Is(ErrStreamsExhausted));
  // Running out of IDs fails the open only; streams that exist go on.
  EXPECT_FALSE(f.session->IsClosed());
}

TEST(MuxSession, OpenAndAcceptFirstFrames) {
  // Both sides start from a window of 262144, so the first frame grants just the rest: 1048576 -
  // 262144 = 786432. The SYN carries it when the session opens a stream, the ACK when it accepts
  // one.
  Fixture f(true, [](Config& c) { c.MaxStreamWindowSize = 1048576; });
  auto s = f.session->OpenStream();
  ASSERT_TRUE(s.ok());
  auto syn = f.raw->Next();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->hdr.MsgType(), kTypeWindowUpdate);
  EXPECT_EQ(syn->hdr.Flags(), kFlagSYN);
  EXPECT_EQ(syn->hdr.StreamID(), 1u);
  EXPECT_EQ(syn->hdr.Length(), 786432u);

  f.raw->Send(kTypeWindowUpdate, kFlagSYN, 2, 0);
  auto in = f.session->AcceptStream();
  ASSERT_TRUE(in.ok());
  auto ack = f.raw->Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->hdr.Flags(), kFlagACK);
  EXPECT_EQ(ack->hdr.StreamID(), 2u);
  EXPECT_EQ(ack->hdr.Length(), 786432u);
}

TEST(MuxSession, BacklogLimitsUnacknowledgedOpens) {
  Fixture f(true, [](Config& c) { c.AcceptBacklog = 2; });
  ASSERT_TRUE(f.session->OpenStream().ok());
  ASSERT_TRUE(f.session->OpenStream().ok());
  // Two opens without an ACK use up the backlog of 2, so the third must block. The sleep can only
  // miss a wrong early return on a slow machine; it cannot fail a correct session.
  std::atomic<bool> third{false};
  std::thread t([&] { third = f.session->OpenStream().ok(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third.load());
  f.raw->Send(kTypeWindowUpdate, kFlagACK, 1, 0);  // frees one slot
  t.join();
  EXPECT_TRUE(third.load());
  // An ACK for a stream that is no longer tracked is logged, not fatal.
  f.raw->Send(kTypeWindowUpdate, kFlagACK, 1, 0);
  f.raw->Send(kTypePing, kFlagSYN, 0, 9);
  // The receive loop went on: the ping behind the stray ACK is answered
  // (after the three SYNs).
  for (;;) {
    auto frame = f.raw->Next();
    ASSERT_TRUE(frame);
    // The SYNs of the three opens were never read and come first.
    if (frame->hdr.MsgType() != kTypePing) continue;
    EXPECT_EQ(frame->hdr.Flags(), kFlagACK);
    EXPECT_EQ(frame->hdr.Length(), 9u);
    break;
  }
  EXPECT_TRUE(f.logs->Contains("[ERR] yamux: established stream without inflight SYN (no tracking entry)"));
  EXPECT_FALSE(f.session->IsClosed());
}

TEST(MuxSession, OpenTimeoutClosesTheSession) {
  // The peer never sends an ACK, so the open's timer runs out and takes the whole session down,
  // not just the stream.
  Fixture f(true, [](Config& c) { c.StreamOpenTimeout = 100ms; });
  ASSERT_TRUE(f.session->OpenStream().ok());
  ASSERT_TRUE(f.WaitShutdown());
  EXPECT_TRUE(
      f.logs->Contains("[ERR] yamux: aborted stream open (destination=yamux:remote): i/o deadline reached"));

  // The counterpart: an ACK within the 100 ms stops the timer. The wait lasts three times the
  // timeout and must end with the session still up.
  Fixture acked(true, [](Config& c) { c.StreamOpenTimeout = 100ms; });
  ASSERT_TRUE(acked.session->OpenStream().ok());
  acked.raw->Send(kTypeWindowUpdate, kFlagACK, 1, 0);
  EXPECT_FALSE(acked.WaitShutdown(300ms));
}

TEST(MuxSession, Ping) {
  // Long enough for the answering thread to be scheduled on a loaded machine.
  Fixture f(true, [](Config& c) { c.ConnectionWriteTimeout = 1s; });
  // Ping blocks until its reply arrives, so the peer has to answer from another thread. The reply
  // repeats the request's length, by which the session finds the waiting call.
  std::thread answer([&] {
    auto req = f.raw->Next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->hdr.Flags(), kFlagSYN);
    f.raw->Send(kTypePing, kFlagACK, 0, req->hdr.Length());
  });
  auto rtt = f.session->Ping();
  answer.join();
  ASSERT_TRUE(rtt.ok()) << rtt.err().Text();

  auto lost = f.session->Ping();  // never answered
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.err().Is(ErrTimeout));
  EXPECT_TRUE(lost.err().Timeout());
  // Callers may test the error in three ways: by identity, by its own Timeout(), or as a NetError,
  // which must say timeout but not temporary.
  ASSERT_NE(lost.err().As<NetError>(), nullptr);
  EXPECT_TRUE(lost.err().As<NetError>()->Timeout());
  EXPECT_FALSE(lost.err().As<NetError>()->Temporary());
}

TEST(MuxSession, PingIsAnsweredWhileAStreamReaderLags) {
  Fixture f;
  StreamPtr s = f.PeerOpens(2);
  // The stream's window fills up (nobody reads); pings still get answers.
  f.raw->Send(kTypeData, 0, 2, 262144, std::string(262144, 'x'));
  // The data before this is exactly the initial window; one byte more would be a protocol error.
  // The receive loop must take it all in without a reader, or it would never get to the ping.
  f.raw->Send(kTypePing, kFlagSYN, 0, 5);
  auto reply = f.raw->Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->hdr.MsgType(), kTypePing);
  EXPECT_EQ(reply->hdr.Length(), 5u);
}

// Polls every 2 ms. The condition is tested before the clock, so one that comes true during the
// last sleep still counts.
bool WaitFor(const std::function<bool()>& cond, Duration limit = 10s) {
  TimePoint until = Now() + limit;
  while (!cond()) {
    if (Now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(MuxSession, FrameOfTheSendLoopOnStalledConnectionEndsInWriteTimeout) {
  // A control frame goes through the send queue; the send loop's own write
  // of it is watched like any other.
  Fixture f(true, [](Config& c) { c.ConnectionWriteTimeout = 200ms; });
  // From here on writes on the session's connection are held, so the go-away frame is stuck in the
  // send loop.
  f.gate->Shut();
  Error err = f.session->GoAway();
  // The wait for the write and the watchdog end at the same moment.
  EXPECT_TRUE(err.Is(ErrConnectionWriteTimeout) || err.Is(ErrSessionShutdown)) << err.Text();
  ASSERT_TRUE(f.WaitShutdown(10s));
  // Whichever error the caller got, the session itself must record the write timeout as its cause.
  EXPECT_TRUE(f.session->ShutdownErr().Is(ErrConnectionWriteTimeout)) << f.session->ShutdownErr().Text();
}

TEST(MuxSession, WriteAfterAQueuedFrameGoesOutFromTheWriter) {
  // Nothing else is being written: the first data frame right after each
  // open's SYN is written by the caller itself, not handed to the send loop.
  Fixture f;
  // Whether the send loop is just done with the SYN when Write is called depends on timing, so one
  // round proves little. The peer acknowledges none of these opens, so the number of rounds must
  // stay within AcceptBacklog; beyond it OpenStream would wait.
  for (int round = 0; round < 100; ++round) {
    auto s = f.session->OpenStream();
    ASSERT_TRUE(s.ok()) << s.err().Text();
    ASSERT_TRUE(((*s)->Write(testing::Bytes("x")).err).ok());
    // The gate remembers the thread of the last write. Write has returned, so that is the data
    // frame's, and it must be this thread.
    ASSERT_EQ(f.gate->LastWriter(), std::this_thread::get_id()) << "round " << round;
    auto syn = f.raw->Next();
    ASSERT_TRUE(syn && (syn->hdr.Flags() & kFlagSYN));
    auto data = f.raw->Next();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->payload, "x");
  }
}

TEST(MuxSession, DataWriteOnStalledConnectionEndsInWriteTimeout) {
  // Small frames are written from the write queue, large ones straight from
  // the writer's buffer; the watchdog bounds both.
  for (size_t size : {size_t(1), size_t(65536)}) {
    SCOPED_TRACE(size);
    Fixture f(true, [](Config& c) { c.ConnectionWriteTimeout = 200ms; });
    // Done before the gate is shut, because accepting the stream has to get its ACK out.
    StreamPtr s = f.PeerOpens(2);
    f.gate->Shut();
    const std::string msg(size, 'w');
    net::IOResult w = s->Write(testing::Bytes(msg));
    EXPECT_TRUE(w.err.Is(ErrConnectionWriteTimeout)) << w.err.Text();
    ASSERT_TRUE(f.WaitShutdown(10s));
    EXPECT_TRUE(f.session->ShutdownErr().Is(ErrConnectionWriteTimeout)) << f.session->ShutdownErr().Text();
  }
}

TEST(MuxSession, LargeWriteGoesOutFromTheWriterAsOneFrame) {
  Fixture f;
  StreamPtr s = f.PeerOpens(2);
  std::string msg(100000, 0);
  // As 7 is odd, the values run through all 256 before they repeat: index 36 gives 252 and index
  // 37 gives 259 - 256 = 3. Bytes out of place therefore show up in the comparison.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(s->Write(testing::Bytes(msg)).err.ok());
  EXPECT_EQ(f.gate->LastWriter(), std::this_thread::get_id());
  // The initial window (256 KiB) takes it whole.
  auto d = f.raw->Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hdr.MsgType(), kTypeData);
  // Compared inside EXPECT_TRUE, so a failure does not print 100000 bytes twice.
  EXPECT_TRUE(d->payload == msg);
}

TEST(MuxSession, WriteWatchdogLeavesTheTimerThreadFree) {
  // Closing a connection may wait for its stuck writer (a WebSocket byte
  // stream's Close takes the write lock); the watchdog must not make every
  // timer of the process wait with it.
  Fixture f(true, [](Config& c) { c.ConnectionWriteTimeout = 100ms; });
  // Makes the gate behave like such a connection: Close does not return while a writer is held.
  f.gate->CloseWaitsForWriters();
  auto s = f.session->OpenStreamContext(Context::Background());
  ASSERT_TRUE(s.ok()) << s.err().Text();
  // The SYN must be through before the gate is shut; otherwise it would be the stuck write, and
  // not the data below.
  ASSERT_TRUE(f.raw->Next());  // the SYN
  f.gate->Shut();
  std::thread writer([&] { (*s)->Write(testing::Bytes("stuck")); });
  // Once Close has been called the watchdog has fired, and with the writer still held the close
  // cannot finish. Only in this state does the timer below prove anything.
  ASSERT_TRUE(f.gate->CloseCalled().WaitFor(std::chrono::seconds(10)));
  Signal tick;
  // The closure has its own copy of the signal, so a timer that fires late, after the wait has
  // given up, still finds it alive.
  AfterFunc(1ms, [tick] { tick.Close(); });
  EXPECT_TRUE(tick.WaitFor(5s)) << "a timer waited for the connection to close";
  // Releases the writer, and with it the pending close; joining the writer before this would hang.
  f.gate->Open();
  writer.join();
  ASSERT_TRUE(f.WaitShutdown(10s));
  EXPECT_TRUE(f.session->ShutdownErr().Is(ErrConnectionWriteTimeout)) << f.session->ShutdownErr().Text();
}

TEST(MuxSession, PingFloodWhileTheSendQueueIsFullStartsNoTaskPerPing) {
  // Tasks of earlier tests' sessions may still be ending.
  ASSERT_TRUE(WaitFor([] { return LiveTasks() == 0; }));
  // The gate stays shut for a good part of this test, so the write timeout must be long enough not
  // to end the session meanwhile.
  Fixture f(true, [](Config& c) { c.ConnectionWriteTimeout = 60s; });
  const int64_t tasksBefore = 2;  // the receive and the send loop
  ASSERT_EQ(LiveTasks(), tasksBefore);
  f.gate->Shut();
  constexpr uint32_t kPings = 1500;
  std::string burst;
  // The pings get distinct IDs from 0 to 1499 and go out as one burst, so that replies missing,
  // doubled or made up can be told apart later.
  for (uint32_t id = 0; id < kPings; ++id) {
    Header h = Header::Make(kTypePing, kFlagSYN, 0, id);
    burst.append(reinterpret_cast<const char*>(h.data()), kHeaderSize);
  }
  ASSERT_TRUE(net::WriteString(f.raw->conn(), burst).err.ok());
  // A stream opened after the pings shows that the receive loop has handled
  // them all.
  f.raw->Send(kTypeWindowUpdate, kFlagSYN, 2, 0);
  ASSERT_TRUE(WaitFor([&] { return f.session->NumStreams() == 1; }));
  // One worker sends the replies that found the queue full.
  EXPECT_LE(LiveTasks() - tasksBefore, 1);
  const std::string dropped =
      "[WARN] yamux: failed to send ping reply: too many ping replies waiting for the send queue";
  EXPECT_TRUE(f.logs->Contains(dropped));

  // The replies are read while they leave: a peer that stopped reading
  // would in the end stall the session's writes.
  constexpr uint32_t kLast = 1u << 30;
  std::set<uint32_t> answered;
  std::vector<uint32_t> twice, unknown;
  bool sawLast = false;
  std::thread reader([&] {
    while (auto frame = f.raw->Next(10s)) {
      // A frame that is not a ping reply, or none within 10 s, ends the reader with sawLast still
      // false, and the test fails on that.
      if (frame->hdr.MsgType() != kTypePing || frame->hdr.Flags() != kFlagACK) break;
      uint32_t id = frame->hdr.Length();
      // 1 << 30 lies far above the IDs of the burst, so this reply cannot be mistaken for one of
      // theirs.
      if (id == kLast) {
        sawLast = true;
        return;
      }
      if (!answered.insert(id).second) twice.push_back(id);
      if (id >= kPings) unknown.push_back(id);
    }
  });
  f.gate->Open();
  // Queued after every waiting reply once the worker is done: its answer
  // comes last.
  EXPECT_TRUE(WaitFor([&] { return LiveTasks() == tasksBefore; }));
  f.raw->Send(kTypePing, kFlagSYN, 0, kLast);
  // The sets and lists belong to the reader thread until it is joined, which is why they need no
  // lock.
  reader.join();
  ASSERT_TRUE(sawLast);
  EXPECT_TRUE(twice.empty()) << "answered twice: " << twice.size();
  EXPECT_TRUE(unknown.empty()) << "never asked: " << unknown.size();
  // Nothing beyond the waiting list's bound was lost, and it was logged once.
  EXPECT_GE(answered.size(), 1024u);
  // Some replies must have been dropped, or the bound was never tested. With at least 1024 of 1500
  // answered, at most 476 were, and together they may log one line only.
  EXPECT_LT(answered.size(), kPings);
  int logged = 0;
  for (const std::string& line : f.logs->Lines()) logged += line.find(dropped) != std::string::npos;
  EXPECT_EQ(logged, 1);
  EXPECT_FALSE(f.session->IsClosed());
}

TEST(MuxSession, KeepAliveFailureEndsTheSession) {
  // The first ping leaves after about 30 ms. The peer reads it but never answers, so the ping's
  // wait of 100 ms runs out and ends the session.
  Fixture f(true, [](Config& c) {
    c.EnableKeepAlive = true;
    c.KeepAliveInterval = 30ms;
    c.ConnectionWriteTimeout = 100ms;
  });
  auto ping = f.raw->Next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->hdr.MsgType(), kTypePing);
  ASSERT_TRUE(f.WaitShutdown());
  EXPECT_TRUE(f.session->ShutdownErr().Is(ErrKeepAliveTimeout));
  EXPECT_TRUE(f.logs->Contains("[ERR] yamux: keepalive failed: i/o deadline reached"));
}

TEST(MuxSession, CloseEndsEverything) {
  Fixture f;
  StreamPtr s = f.PeerOpens(2);
  std::thread reader([&] {
    uint8_t b[8];
    auto r = s->Read(b);
    EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Text();
  });
  // Gives the reader time to block in Read, so that Close has a waiting reader to wake.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(f.session->Close().ok());
  // Closing again must succeed as well and change nothing.
  EXPECT_TRUE(f.session->Close().ok());
  reader.join();
  EXPECT_TRUE(f.session->IsClosed());
  EXPECT_TRUE(f.session->OpenStream().err().Is(ErrSessionShutdown));
  EXPECT_TRUE(f.session->AcceptStream().err().Is(ErrSessionShutdown));
  // Only failure is required here; which error the write returns is left open.
  EXPECT_FALSE(s->Write(testing::Bytes("x")).err.ok());
  EXPECT_TRUE(f.raw->WaitClosed());
}

TEST(MuxSession, PeerClosingTheConnectionEndsTheSession) {
  Fixture f;
  f.raw->conn().Close();
  ASSERT_TRUE(f.WaitShutdown());
  EXPECT_TRUE(f.session->ShutdownErr().Is(ErrEOF));
  // A peer that hangs up between frames is an ordinary end and must not be logged as a read
  // failure.
  EXPECT_FALSE(f.logs->Contains("Failed to read header"));
}

TEST(MuxSession, AcceptWithContext) {
  Fixture f;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto r = f.session->AcceptStreamWithContext(ctx);
  // The error must be the context's own and not the session's ErrTimeout.
  EXPECT_TRUE(r.err().Is(context::DeadlineExceeded));
  cancel();
}

TEST(MuxSession, Addresses) {
  Fixture f;
  EXPECT_EQ(f.session->LocalAddr().String(), "yamux:local");
  // The same name appears as the destination in the log line of an open that timed out.
  EXPECT_EQ(f.session->RemoteAddr().String(), "yamux:remote");
  EXPECT_EQ(f.session->Addr().network, "yamux");
}

// Frame sequences from the remote side that once left a reader of an
// accepted stream waiting after its session had closed. The first byte says
// in what pieces the rest arrives and whether the session opens a stream of
// its own; after the bytes the remote side hangs up, and every read must end.
TEST(MuxSession, ReadersOfAcceptedStreamsEndWhenTheSessionCloses) {
  // Turns pairs of hex digits into bytes; a single digit left at the end is dropped.
  auto unhex = [](std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
  };
  std::string second = unhex("4100020001f7000001000001000000060100000001000300");
  for (int i = 0; i < 21; ++i) second += unhex("b900");
  const std::string inputs[] = {unhex("cf00000007000100000000000000000021000000010000000800008a0000"),
                                second};
  for (int round = 0; round < 50; ++round) {
    for (const auto& input : inputs) {
      SCOPED_TRACE(round);
      auto config = TestConfig();
      // Without keep-alives no ping of the session's own can fail and end it first.
      config->EnableKeepAlive = false;
      config->StreamOpenTimeout = Duration::zero();
      config->StreamCloseTimeout = Duration::zero();
      auto [a, b] = testing::SocketPair();
      auto opened = Client(a, config);
      ASSERT_TRUE(opened.ok()) << opened.err().Text();
      SessionPtr session = *opened;
      // Guards both lists, which the acceptor task fills. A stream and its reader are added under
      // one lock, so the same index belongs to both.
      std::mutex mu;
      std::vector<StreamPtr> accepted;
      std::vector<Signal> readers;
      Signal acceptor = Go("acceptor", [&] {
        for (;;) {
          auto st = session->AcceptStream();
          if (!st.ok()) return;
          std::lock_guard<std::mutex> lk(mu);
          accepted.push_back(*st);
          readers.push_back(Go("reader", [stream = *st] {
            uint8_t buf[1024];
            while (stream->Read(buf).err.ok()) {
            }
            stream->Close();
          }));
        }
      });
      // Gives pieces of 1 to 64 bytes: 0xcf is 207, 207 % 64 is 15, so 16 at a time. The cast
      // matters where char is signed, as the remainder would be negative there and the size
      // enormous.
      const size_t piece = static_cast<uint8_t>(input[0]) % 64 + 1;
      std::thread remote([&, c = b] {
        // Starts at 1, since the first byte only steers the test and is not sent.
        for (size_t at = 1; at < input.size(); at += piece)
          net::WriteString(*c, std::string_view(input).substr(at, piece));
        c->Close();
      });
      if (input[0] & 0x40) {
        if (auto st = session->OpenStream(); st.ok()) {
          net::WriteString(**st, "x");
          (*st)->Close();
        }
      }
      remote.join();
      ASSERT_TRUE(session->CloseChan().WaitFor(std::chrono::seconds(10)));
      session->Close();
      // AcceptStream fails on the closed session, which ends the acceptor. After this no reader is
      // added, so the loop below sees them all.
      acceptor.Wait();
      std::lock_guard<std::mutex> lk(mu);
      for (size_t i = 0; i < readers.size(); ++i) {
        // Generous: a woken reader ends at once; only a lost wake-up waits.
        bool ended = readers[i].WaitFor(std::chrono::seconds(10));
        EXPECT_TRUE(ended) << "a read of stream " << accepted[i]->StreamID() << " outlived its session";
        // A deadline of now ends the stuck read, so the wait below returns and the failure is
        // reported instead of the test hanging.
        if (!ended) accepted[i]->SetReadDeadline(Now());
        readers[i].Wait();
      }
    }
  }
}

}  // namespace
}  // namespace brm::mux
