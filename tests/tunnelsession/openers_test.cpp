// The stream openers against the development broker (brm-devstack), and the
// native stream's reset on close against a raw multiplexer peer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "devstack_device.h"
#include "mux/header.h"
#include "mux/session.h"
#include "nativesshwire/wire.h"
#include "net/socket.h"
#include "session_events.h"
#include "tls/tls.h"
#include "tunnelsession/credentialgrade_opener.h"
#include "tunnelsession/native_ssh_opener.h"
#include "tunnelsession/native_ssh_reset.h"
#include "tunnelsession/pool.h"
#include "tunnelsession/session_opener.h"

namespace brm::tunnelsession {
namespace {

using testing::DevstackDevice;
using testing::DevstackProcess;
using testing::EventLog;

// GoogleTest builds a new fixture for each test, so each gets its own broker process and a newly
// enrolled device. Modes set through broker commands, or a revocation, therefore do not carry over
// to the next test.
class Openers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testing::kDevstackBinary))
        << testing::kDevstackBinary << " is missing: build the brm-devstack target";
    ASSERT_TRUE(ds_.Start()) << ds_.StartError();
    Error err = dev_.Enroll(ds_);
    ASSERT_TRUE(err.ok()) << err.Text();
  }
  // Runs even when SetUp failed, in which case the list is empty. Sessions that a test has already
  // closed are closed again here.
  void TearDown() override {
    for (auto& s : sessions_) s->Close();
  }
  // Every session made here reports into the one event log, so event counts in a test cover all
  // its sessions together.
  SessionPtr NewTestSession() {
    auto s = NewSession(dev_.Config(events_.Sink()));
    sessions_.push_back(s);
    return s;
  }
  // The broker's status line on a native stream.
  std::string BrokerStatus(net::Conn& c) {
    // The deadline keeps a silent broker from hanging the test. It is cleared afterwards so that
    // it does not cut short later use of the stream.
    c.SetDeadline(Now() + 5s);
    auto line = nativesshwire::Line(c, 1024);
    c.SetDeadline(std::nullopt);
    EXPECT_TRUE(line.ok()) << line.err().Text();
    return line.ok() ? *line : "";
  }

  DevstackProcess ds_;
  DevstackDevice dev_;
  EventLog events_;
  // Declared after events_, so it is destroyed first and the log outlives these references to the
  // sessions that write to it.
  std::vector<SessionPtr> sessions_;
};

TEST_F(Openers, SessionPoolLeasesPinnedTLSThatReachesTheInstallation) {
  auto s = NewTestSession();
  auto opener = NewSessionOpener(s);
  PoolConfig cfg = DefaultPoolConfig();
  // With room for two, ending with one open substream shows reuse and not merely a full pool.
  cfg.SessionSize = 2;
  cfg.AcquireTimeout = 5s;
  // The connection ID is passed as a function, so the pool can ask for the current one instead of
  // keeping the value from its creation.
  auto pool = NewSessionPool(opener, WSSConnIDFunc([s] { return s->WSSConnID(); }), cfg,
                             ClonePoolTLSConfig(dev_.tls().installation));
  for (int i = 0; i < 3; ++i) {
    auto lease = pool->Acquire(Context::Background());
    ASSERT_TRUE(lease.ok()) << lease.err().Text();
    auto res = dev_.Health(*lease->Conn());
    ASSERT_TRUE(res.err.ok()) << res.err.Text();
    EXPECT_EQ(res.response.status_code, 200);
    EXPECT_EQ(res.body, "{\"status\":\"ok\"}\n");
    // The lease carries the installation's pinned TLS, not the bare stream.
    auto* tls = dynamic_cast<net::TLSConn*>(lease->Conn().get());
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->State().version, TLS1_3_VERSION);
    // Given back before the next round, so the next Acquire can take the same connection.
    lease->Release(true, "");
  }
  // Reused: one substream served all three requests.
  EXPECT_EQ(pool->Stats().Open, 1);
  // WaitEvent consumes what it returns: the first call takes the single substream event, and the
  // later short wait must then find none.
  auto sub = ds_.WaitEvent("substream");
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)["class"], "session");
  EXPECT_EQ((*sub)["wss_conn_id"], s->WSSConnID());
  EXPECT_FALSE(ds_.WaitEvent("substream", 100ms));
  pool->Close();
}

TEST_F(Openers, PlainOpenersSendTheirClassAndCarryInnerTLS) {
  auto s = NewTestSession();
  // The openers have different methods and return types, so each case wraps its call to yield a
  // plain mux stream.
  struct Case {
    const char* cls;
    std::function<Result<mux::StreamPtr>()> open;
  };
  auto so = NewSessionOpener(s);
  auto co = NewCredentialGradeOpener(s);
  std::vector<Case> cases = {
      {"session", [&] { return so->Open(Context::Background()); }},
      {"credential_grade", [&] { return co->Open(Context::Background()); }},
      {"credential_grade",
       [&]() -> Result<mux::StreamPtr> {
         // The pool entry comes back under another type. If the cast to a mux stream failed, the
         // result would be ok but null, which the null check in the loop catches.
         auto c = co->OpenPoolEntry(Context::Background());
         if (!c.ok()) return c.err();
         return std::dynamic_pointer_cast<mux::Stream>(*c);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    auto st = c.open();
    ASSERT_TRUE(st.ok()) << st.err().Text();
    ASSERT_NE(*st, nullptr);
    // Taking one event per case ties each open to its own class, which matters because two cases
    // share credential_grade.
    auto sub = ds_.WaitEvent("substream");
    ASSERT_TRUE(sub);
    EXPECT_EQ((*sub)["class"], c.cls);
    // The inner handshake runs over the substream itself with the installation's TLS settings, so
    // the health answer comes through that tunnel.
    auto tls = net::TLSConn::Client(*st, dev_.tls().installation);
    ASSERT_TRUE(tls->Handshake().ok()) << "inner TLS";
    auto res = dev_.Health(*tls);
    ASSERT_TRUE(res.err.ok()) << res.err.Text();
    EXPECT_EQ(res.response.status_code, 200);
    tls->Close();
  }
  EXPECT_FALSE(ds_.WaitEvent("substream_refused", 100ms));

  // After Close, the openers report the closed session.
  s->Close();
  EXPECT_EQ(so->Open(Context::Background()).err().Text(), "tunnel: persistent broker session closed");
  EXPECT_EQ(co->OpenPoolEntry(Context::Background()).err().Text(),
            "tunnel: persistent broker session closed");
}

TEST_F(Openers, NativeOpenerReachesTheBrokerAndResetsOnClose) {
  auto s = NewTestSession();
  auto opener = NewNativeSSHOpener(s, Context::Background());  // dials
  ASSERT_TRUE(opener.ok()) << opener.err().Text();
  // Done is open while the connection behind the opener lives; the redial test below sees it
  // closed.
  EXPECT_FALSE((*opener)->Done().IsClosed());

  std::vector<net::ConnPtr> streams;
  for (int i = 0; i < 2; ++i) {
    auto c = (*opener)->Open(Context::Background());
    ASSERT_TRUE(c.ok()) << c.err().Text();
    auto sub = ds_.WaitEvent("substream");
    ASSERT_TRUE(sub);
    EXPECT_EQ((*sub)["class"], "native_ssh_v1");
    EXPECT_EQ(BrokerStatus(**c), R"({"v":1,"status":"ready","reason":""})");
    auto* ns = dynamic_cast<nativeStream*>(c->get());
    ASSERT_NE(ns, nullptr);
    // The stream must belong to the same mux session that the opener was bound to when it was
    // made.
    EXPECT_EQ(ns->Session(), (*opener)->peer());
    streams.push_back(*c);
  }
  // Both streams share one mux session, so only their IDs tell them apart. Neither has been closed
  // yet at this point.
  EXPECT_NE(dynamic_cast<nativeStream&>(*streams[0]).StreamID(),
            dynamic_cast<nativeStream&>(*streams[1]).StreamID());
  // Closing twice succeeds both times, in line with the conformance suite's setting that a second
  // close does not report closed.
  for (auto& c : streams) {
    EXPECT_TRUE(c->Close().ok());
    EXPECT_TRUE(c->Close().ok());
    uint8_t b[1];
    EXPECT_FALSE(c->Read(b).err.ok()) << "a reset stream reads nothing more";
  }
  EXPECT_FALSE(ds_.WaitEvent("substream_refused", 100ms));
}

TEST_F(Openers, NativeOpenerWithoutTheAnnouncedFeatureIsUnsupported) {
  // Must come before the session is created, because the mode shapes the broker's answer when the
  // session connects.
  ASSERT_TRUE(ds_.Command({{"cmd", "hello_ack"}, {"mode", "no_features"}}));
  auto s = NewTestSession();
  auto opener = NewNativeSSHOpener(s, Context::Background());
  ASSERT_FALSE(opener.ok());
  EXPECT_TRUE(opener.err().Is(ErrBrokerUnsupported));
  EXPECT_EQ(opener.err().Text(), "broker_unsupported");
  // Plain substreams still work on that connection.
  EXPECT_TRUE(NewSessionOpener(s)->Open(Context::Background()).ok());
}

TEST_F(Openers, NativeOpenerFromBeforeARedialRefuses) {
  auto s = NewTestSession();
  auto old = NewNativeSSHOpener(s, Context::Background());
  ASSERT_TRUE(old.ok()) << old.err().Text();
  // Waiting for the first ready event before dropping the connection makes the second one proof of
  // the redial. The short backoffs from Config, 10ms to 50ms, keep that wait brief.
  ASSERT_TRUE(events_.WaitCount("tunnel:session_ready", 1));
  auto dropped = ds_.Command({{"cmd", "drop_connections"}});
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(events_.WaitCount("tunnel:session_ready", 2));

  // The session has already reconnected, yet the old opener stays closed: it is bound to one
  // connection and does not move to the next.
  EXPECT_TRUE((*old)->Done().IsClosed());
  auto c = (*old)->Open(Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.err().Is(ErrSessionClosed));
  EXPECT_EQ(c.err().Text(), "tunnel: persistent broker session closed");

  // The new connection gets its own opener, which works.
  auto fresh = NewNativeSSHOpener(s, Context::Background());
  ASSERT_TRUE(fresh.ok()) << fresh.err().Text();
  // A different peer shows that the new opener is bound to the new mux session.
  EXPECT_NE((*fresh)->peer(), (*old)->peer());
  auto ok = (*fresh)->Open(Context::Background());
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  EXPECT_EQ(BrokerStatus(**ok), R"({"v":1,"status":"ready","reason":""})");
  (*ok)->Close();
}

TEST_F(Openers, NativeOpenerOfEndedSessions) {
  // Closed by the engine.
  auto closed = NewTestSession();
  ASSERT_TRUE(NewNativeSSHOpener(closed, Context::Background()).ok());
  closed->Close();
  EXPECT_EQ(NewNativeSSHOpener(closed, Context::Background()).err().Text(),
            "tunnel: persistent broker session closed");

  // Ended by an unsupported protocol version.
  ASSERT_TRUE(ds_.Command({{"cmd", "hello_ack"}, {"mode", "version3"}}));
  auto old = NewTestSession();
  auto unsupported = NewNativeSSHOpener(old, Context::Background());
  EXPECT_TRUE(unsupported.err().Is(ErrBrokerUnsupported));
  EXPECT_EQ(unsupported.err().Text(), "broker_unsupported");
  // Back to normal answers, or the live session below could not connect.
  ASSERT_TRUE(ds_.Command({{"cmd", "hello_ack"}, {"mode", "normal"}}));

  // Ended by the broker's revocation (last: it holds for every later dial).
  auto live = NewTestSession();
  auto opener = NewNativeSSHOpener(live, Context::Background());
  ASSERT_TRUE(opener.ok()) << opener.err().Text();
  ASSERT_TRUE(ds_.Command({{"cmd", "revoke"}, {"device_id", dev_.device().DeviceID}}));
  // The broker acts on its own time, so wait until the session has seen the denial before asking
  // for another opener.
  ASSERT_TRUE(events_.WaitCount("tunnel:device_denied", 1));
  // A new request reports why the session ended, device_revoked, while the opener made earlier
  // only reports a closed session.
  auto again = NewNativeSSHOpener(live, Context::Background());
  EXPECT_TRUE(again.err().Is(ErrDeviceRevoked));
  EXPECT_EQ(again.err().Text(), "device_revoked");
  // Waits, rather than checking at once, because the connection may close slightly after the
  // denial event.
  EXPECT_TRUE((*opener)->Done().WaitFor(5s));
  EXPECT_EQ((*opener)->Open(Context::Background()).err().Text(), "tunnel: persistent broker session closed");
}

TEST_F(Openers, NativeOpenerLimits) {
  auto s = NewTestSession();
  // Made with a live context, so the session is connected and the errors below can only come from
  // each case's own context.
  auto opener = NewNativeSSHOpener(s, Context::Background());
  ASSERT_TRUE(opener.ok()) << opener.err().Text();
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // One second in the past, so the context has expired before its first use.
  auto [expired, cancel2] = WithDeadline(Context::Background(), Now() - 1s);
  struct Case {
    const char* name;
    Context ctx;
    Error want;
  };
  for (const Case& c : {Case{"cancelled", cancelled, context::Canceled},
                        Case{"past deadline", expired, context::DeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(NewNativeSSHOpener(s, c.ctx).err().Is(c.want));
    EXPECT_TRUE((*opener)->Open(c.ctx).err().Is(c.want));
  }
  // Called only after the cases, so that the second context is seen as past its deadline and not
  // as cancelled.
  cancel2();
  EXPECT_FALSE(ds_.WaitEvent("substream", 100ms)) << "nothing was opened";
}

TEST(NativeOpenerDial, ReportsTheFailedDialWithoutWaiting) {
  // Nothing listens on the port: the first dial fails, and the opener
  // request says why instead of waiting out the redial.
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Port 0 lets the system pick a free port. Its number must be read while the listener is still
  // open.
  std::string addr = (*l)->Address().String();
  (*l)->Close();
  SessionConfig cfg;
  cfg.Device.TenantID = "t";
  cfg.BrokerWSSURL = "wss://broker.invalid:18443/client";
  cfg.BootNonce = "n";
  // Far longer than the 3s limit checked below, so an opener that waited for the redial would fail
  // the test.
  cfg.InitialBackoff = 30s;
  // The host in the URL is never looked up, since this dial goes to the closed local port whatever
  // address is asked for.
  cfg.HTTPClient.Dial = [addr](const Context& ctx, std::string_view) { return net::DialTCP(ctx, addr); };
  auto s = NewSession(cfg);
  auto start = Now();
  auto opener = NewNativeSSHOpener(s, Context::Background());
  ASSERT_FALSE(opener.ok());
  EXPECT_LT(Now() - start, 3s);
  EXPECT_TRUE(opener.err().Text().starts_with("WSS dial: ")) << opener.err().Text();
  EXPECT_EQ(opener.err().Text(), s->LastDialErr().Text());
  s->Close();
}

// Frames of one stream as the far end sees them.
class FrameCounter {
 public:
  explicit FrameCounter(net::ConnPtr c) : c_(std::move(c)) {}
  // Reads frames for `window`; counts the RST flags per stream.
  int RSTs(uint32_t stream, Duration window) {
    int n = 0;
    Deadline end = Now() + window;
    for (;;) {
      c_->SetReadDeadline(end);
      mux::Header h;
      auto r = net::ReadFull(*c_, std::span<uint8_t>(const_cast<uint8_t*>(h.data()), mux::kHeaderSize));
      if (!r.err.ok()) return n;
      // Only data frames are followed by a body. It has to be read off even for other streams, or
      // the next header would be read from the middle of a payload.
      if (h.MsgType() == mux::kTypeData && h.Length() > 0) {
        std::vector<uint8_t> body(h.Length());
        if (!net::ReadFull(*c_, body).err.ok()) return n;
      }
      // Tests the single bit, because a frame may carry other flags along with the reset.
      if (h.StreamID() == stream && (h.Flags() & mux::kFlagRST)) ++n;
    }
  }

 private:
  net::ConnPtr c_;
};

// Only the client end runs a mux session. The other end of the pair stays raw, so the test can
// count the frames actually sent.
TEST(NativeStream, ConcurrentClosesSendOneReset) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.ok());
  auto cfg = mux::DefaultConfig();
  // Nothing at the raw end would answer keep-alive probes.
  cfg->EnableKeepAlive = false;
  auto client = mux::Client(pair->a, cfg);
  ASSERT_TRUE(client.ok());
  auto st = (*client)->OpenStreamContext(Context::Background());
  ASSERT_TRUE(st.ok()) << st.err().Text();
  auto ns = std::make_shared<nativeStream>(*st);
  // Puts a data frame ahead of the reset, which the counter must step over.
  ASSERT_TRUE(nativesshwire::Write(*ns, kNativeSSHPreface).ok());

  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([ns] { EXPECT_TRUE(ns->Close().ok()); });
  for (auto& t : closers) t.join();
  // A fifth close, after all threads have finished, must also succeed without sending another
  // reset.
  EXPECT_TRUE(ns->Close().ok());
  FrameCounter far(pair->b);
  // Frames wait in the socket until now. The whole 300ms window is read, so a late second reset
  // would be counted too.
  EXPECT_EQ(far.RSTs(ns->StreamID(), 300ms), 1);
  (*client)->Close();
}

}  // namespace
}  // namespace brm::tunnelsession
