// The broker session against the development broker (brm-devstack): a
// device enrolled through the enrollment flow into a temporary folder, its
// broker TLS from LoadTLSConfig, and the session's dial pointed at the
// devstack's session port (the device's broker URL keeps the fixed port).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "http/http.h"
#include "nativesshwire/wire.h"
#include "net/socket.h"
#include "session_events.h"
#include "tests/devstack/devstack_process.h"
#include "tests/tunnelsession/devstack_device.h"
#include "tests/tunnelsession/session_access.h"
#include "tls/tls.h"
#include "tunnelsession/session.h"
#include "tunnelsession/tls.h"

namespace brm::tunnelsession {
namespace {

using testing::DevstackProcess;
using testing::EventLog;

// One devstack, one enrolled device, and sessions built for it.
class DevstackSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testing::kDevstackBinary))
        << testing::kDevstackBinary << " is missing: build the brm-devstack target";
    ASSERT_TRUE(ds_.Start()) << ds_.StartError();
    Error err = dev_.Enroll(ds_, "session-test");
    ASSERT_TRUE(err.ok()) << err.Text();
    device_ = dev_.device();
    tls_ = dev_.tls();
  }
  void TearDown() override {
    for (auto& s : sessions_) s->Close();
    sessions_.clear();
    EXPECT_TRUE(testing::WaitNoTasks()) << LiveTasks() << " tasks still running";
  }

  SessionPtr NewTestSession(EventLog& events, std::atomic<int>* dials = nullptr) {
    SessionConfig cfg = dev_.Config();
    const std::string addr = ds_.SessionAddress();
    cfg.HTTPClient.Dial = [addr, dials](const Context& ctx, std::string_view) {
      if (dials) (*dials)++;
      return net::DialTCP(ctx, addr);
    };
    cfg.Emit = events.Sink();
    auto s = NewSession(cfg);
    sessions_.push_back(s);
    return s;
  }

  // GET /api/health over the pinned inner TLS on a new "session" substream.
  int Health(const SessionPtr& s) {
    auto st = SessionTestAccess::OpenSubstream(*s, Context::Background(), "session");
    EXPECT_TRUE(st.ok()) << st.err().Text();
    if (!st.ok()) return 0;
    return Health(*st);
  }
  int Health(const mux::StreamPtr& st) {
    auto tls = net::TLSConn::Client(st, tls_.installation);
    if (Error err = tls->Handshake(); !err.ok()) {
      ADD_FAILURE() << "inner TLS: " << err.Text();
      return 0;
    }
    auto res = dev_.Health(*tls);
    tls->Close();
    EXPECT_TRUE(res.err.ok()) << res.err.Text();
    return res.response.status_code;
  }

  DevstackProcess ds_;
  testing::DevstackDevice dev_;
  Device device_;
  DeviceTLS tls_;
  std::vector<SessionPtr> sessions_;
};

TEST_F(DevstackSession, ConcurrentFirstRequestsShareOneDialAndReachTheInstallation) {
  EventLog events;
  std::atomic<int> dials{0};
  auto s = NewTestSession(events, &dials);
  EXPECT_EQ(dials, 0);

  std::vector<std::thread> callers;
  std::vector<mux::StreamPtr> streams(6);
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      auto st = SessionTestAccess::OpenSubstream(*s, Context::Background(), "session");
      if (st.ok()) streams[i] = *st;
    });
  }
  for (auto& t : callers) t.join();
  // The inner TLS handshakes run one after the other: concurrent
  // verifications against one shared installation CA pool are a known race
  // in the TLS layer, outside what this test is about.
  for (const auto& st : streams) {
    ASSERT_TRUE(st);
    EXPECT_EQ(Health(st), 200);
  }
  EXPECT_EQ(dials, 1);
  ASSERT_TRUE(events.WaitCount("tunnel:session_ready", 1));
  ASSERT_EQ(events.Count("tunnel:session_ready"), 1u);
  EXPECT_EQ(events.Named("tunnel:session_ready")[0].args, JSON::array({device_.BrokerURL}));
  EXPECT_FALSE(s->ConnectSessionID().empty());
  EXPECT_FALSE(s->WSSConnID().empty());
  EXPECT_TRUE(s->nativeState().nativeSupported);

  // The devstack relays only an exact compact preface line.
  auto sub = ds_.WaitEvent("substream");
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)["class"], "session");
  EXPECT_FALSE(ds_.WaitEvent("substream_refused", 100ms));
}

TEST_F(DevstackSession, DroppedConnectionsAreRedialed) {
  EventLog events;
  std::atomic<int> dials{0};
  auto s = NewTestSession(events, &dials);
  ASSERT_EQ(Health(s), 200);
  std::string first = s->ConnectSessionID();
  std::string firstConn = s->WSSConnID();

  auto dropped = ds_.Command({{"cmd", "drop_connections"}});
  ASSERT_TRUE(dropped);
  EXPECT_GE((*dropped)["dropped"].get<int>(), 1);
  ASSERT_TRUE(events.WaitCount("tunnel:session_ready", 2));
  EXPECT_NE(s->ConnectSessionID(), first);
  EXPECT_NE(s->WSSConnID(), firstConn);
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(Health(s), 200);
}

TEST_F(DevstackSession, RevocationEndsTheSession) {
  // A live session: the broker closes it with 4001, the redial is refused
  // with 4001 too, and the session ends.
  EventLog liveEvents;
  auto live = NewTestSession(liveEvents);
  ASSERT_EQ(Health(live), 200);
  auto rv = ds_.Command({{"cmd", "revoke"}, {"device_id", device_.DeviceID}});
  ASSERT_TRUE(rv);
  ASSERT_EQ((*rv)["event"], "revoked");
  ASSERT_TRUE(liveEvents.WaitCount("tunnel:device_denied", 1));
  EXPECT_EQ(SessionTestAccess::State(*live), stateClosed);
  auto later = SessionTestAccess::OpenSubstream(*live, Context::Background(), "session");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.err().Text(), "device_revoked");
  EXPECT_TRUE(live->LastDialErr().Is(ErrDeviceRevoked));

  // A fresh session of the revoked device: the callers waiting for its
  // first dial all get the revocation, so do later ones, and the event is
  // sent once.
  EventLog events;
  std::atomic<int> dials{0};
  auto s = NewTestSession(events, &dials);
  std::vector<std::thread> waiters;
  std::atomic<int> revoked{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto st = SessionTestAccess::OpenSubstream(*s, Context::Background(), "session");
      if (!st.ok() && st.err().Is(ErrDeviceRevoked)) revoked++;
    });
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(revoked, 4);
  EXPECT_TRUE(
      SessionTestAccess::OpenSubstream(*s, Context::Background(), "session").err().Is(ErrDeviceRevoked));
  EXPECT_EQ(dials, 1);
  // Sent after the waiters were woken.
  ASSERT_TRUE(events.WaitCount("tunnel:device_denied", 1));
  std::this_thread::sleep_for(50ms);
  auto denied = events.Named("tunnel:device_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].args,
            JSON::array(
                {JSON{{"status", "denied"}, {"reason", "device_revoked"}, {"device_id", device_.DeviceID}}}));
  EXPECT_EQ(liveEvents.Count("tunnel:device_denied"), 1u);
}

TEST_F(DevstackSession, ProtocolVersion3IsTerminal) {
  ASSERT_TRUE(ds_.Command({{"cmd", "hello_ack"}, {"mode", "version3"}}));
  EventLog events;
  std::atomic<int> dials{0};
  auto s = NewTestSession(events, &dials);
  auto st = SessionTestAccess::OpenSubstream(*s, Context::Background(), "session");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.err().Is(ErrUnsupportedProtocol));
  EXPECT_EQ(st.err().Text(), "tunnel: broker hello_ack protocol_version != 2 (unsupported)");
  // Switching the broker back changes nothing: the session has ended.
  ASSERT_TRUE(ds_.Command({{"cmd", "hello_ack"}, {"mode", "normal"}}));
  EXPECT_TRUE(SessionTestAccess::OpenSubstream(*s, Context::Background(), "session")
                  .err()
                  .Is(ErrUnsupportedProtocol));
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(events.Count("tunnel:session_dial_error"), 0u);
  EXPECT_EQ(events.Count("tunnel:session_ready"), 0u);
}

TEST_F(DevstackSession, MalformedHelloAckIsRetried) {
  ASSERT_TRUE(ds_.Command({{"cmd", "hello_ack"}, {"mode", "malformed"}}));
  EventLog events;
  auto s = NewTestSession(events);
  auto c = WithTimeout(Context::Background(), 300ms);
  auto st = SessionTestAccess::OpenSubstream(*s, c.ctx, "session");
  ASSERT_FALSE(st.ok());
  ASSERT_TRUE(events.WaitCount("tunnel:session_dial_error", 2));
  EXPECT_EQ(events.Named("tunnel:session_dial_error")[0].args, JSON::array({"protocol_error"}));
  EXPECT_TRUE(s->LastDialErr().Is(nativesshwire::ErrProtocol));
  EXPECT_EQ(SessionTestAccess::State(*s), stateDialing);

  ASSERT_TRUE(ds_.Command({{"cmd", "hello_ack"}, {"mode", "normal"}}));
  EXPECT_EQ(Health(s), 200);
  EXPECT_TRUE(s->LastDialErr().ok());
}

TEST_F(DevstackSession, RefusedBootNonceIsReportedAndRetried) {
  ASSERT_TRUE(ds_.Command({{"cmd", "refuse_boot_nonce"}, {"on", true}}));
  EventLog events;
  auto s = NewTestSession(events);
  auto c = WithTimeout(Context::Background(), 300ms);
  EXPECT_FALSE(SessionTestAccess::OpenSubstream(*s, c.ctx, "session").ok());
  ASSERT_TRUE(events.WaitCount("tunnel:session_dial_error", 2));
  ASSERT_GE(events.Count("tunnel:fatal"), 2u);
  EXPECT_EQ(events.Named("tunnel:fatal")[0].args, JSON::array({"invalid_boot_nonce"}));
  EXPECT_EQ(events.Named("tunnel:session_dial_error")[0].args, JSON::array({"hello_ack read: failed"}));
  Error err = s->LastDialErr();
  const auto* close = err.As<net::WebSocketCloseError>();
  ASSERT_NE(close, nullptr) << err.Text();
  EXPECT_EQ(close->code, 1008);
  EXPECT_EQ(close->reason, "invalid_boot_nonce");
  EXPECT_EQ(events.Count("tunnel:device_denied"), 0u);

  ASSERT_TRUE(ds_.Command({{"cmd", "refuse_boot_nonce"}, {"on", false}}));
  EXPECT_EQ(Health(s), 200);
}

}  // namespace
}  // namespace brm::tunnelsession
