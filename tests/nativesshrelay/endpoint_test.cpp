// The loopback SSH endpoint against a real broker session and the
// devstack's echoing installation: bind rules, the checks before anything
// starts, the probe, relayed bytes with half-close, and the end of the
// broker session.
#include "nativesshrelay/endpoint.h"

#include <gtest/gtest.h>

#include <string>

#include "nativesshrelay/wire.h"
#include "net/socket.h"
#include "tests/nativesshrelay/endpoint_harness.h"

namespace brm::nativesshrelay {
namespace {

TEST(BindAddress, LoopbackLiteralsOnly) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"", "127.0.0.1:0"},
                                         {"127.0.0.1:2222", "127.0.0.1:2222"},
                                         {"127.5.6.7:0", "127.5.6.7:0"},
                                         {"[::1]:22", "[::1]:22"},
                                         {"[0:0:0:0:0:0:0:1]:022", "[::1]:22"}}) {
    auto got = BindAddress(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.err().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // These share one message whatever is wrong with them: a non-loopback address, a host name (even
  // localhost), a missing port, a zone on an IPv6 address, IPv6 without brackets, or a port that
  // is not a number from 0 to 65535.
  for (const std::string bad :
       {"0.0.0.0:22", "192.168.1.2:22", "localhost:22", "127.0.0.1", "[::1]", "[fe80::1%lo]:22",
        "[::1%lo]:22", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:ssh", "::1:22"}) {
    auto got = BindAddress(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.err().Text(), kBindMessage) << bad;
  }
}

// Fails each Open and counts the calls, so a test can tell a refusal made before opening from one
// caused by the failed open.
class nullOpener : public Opener {
 public:
  Signal Done() const override { return done_; }
  Result<net::ConnPtr> Open(const Context&) override {
    ++opens;
    return Error::New("no broker here");
  }
  int opens = 0;

 private:
  Signal done_;
};

TEST(Run, RefusesUnverifiedSetupsBeforeOpeningAnything) {
  auto opener = std::make_shared<nullOpener>();
  net::TLSConfig withRoots;
  withRoots.root_cas = std::make_shared<net::CertPool>();
  struct Case {
    std::string bind;
    OpenerPtr opener;
    std::optional<net::TLSConfig> tls;
    std::string name, want;
  };
  const std::string setup(kSetupMessage), bind(kBindMessage);
  // Each row spoils one argument and keeps the others valid, so the expected message belongs to
  // that one check. A TLS config without root_cas is refused just like no config at all.
  for (const Case& c : std::vector<Case>{{"localhost:0", opener, withRoots, "inst", bind},
                                         {"", nullptr, withRoots, "inst", setup},
                                         {"", opener, std::nullopt, "inst", setup},
                                         {"", opener, net::TLSConfig{}, "inst", setup},
                                         {"", opener, withRoots, "", setup}}) {
    bool ready = false;
    Error e = nativesshrelay::Run(Context::Background(), c.bind, c.opener, c.tls, c.name,
                                  [&](const std::string&) { ready = true; }, {});
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_FALSE(ready);
  }
  // This has to come before the next call, which does reach the opener and raises the count.
  EXPECT_EQ(opener->opens, 0);
  // A failing open is the broker's open phase, and nothing listens.
  bool listened = false;
  // This overload takes the listen function as an argument. The lambda would really listen, but it
  // also notes that it was called, which shows whether the failed open came before any listening.
  Error e = run(Context::Background(), "", opener, withRoots, "inst", {}, {},
                [&](std::string_view, std::string_view a) {
                  listened = true;
                  return net::ListenTCP(a);
                });
  const auto* rec = e.As<ResultError>();
  ASSERT_NE(rec, nullptr) << e.Text();
  EXPECT_EQ(rec->Text(), "broker/open: unavailable/dependency_unavailable");
  EXPECT_EQ(rec->Cause.Text(), "no broker here");
  EXPECT_FALSE(listened);
}

// GoogleTest builds a new fixture object for each test, so a harness and the modes set through it
// are not carried into the next test. A fatal failure in SetUp keeps the test body from running.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testing::kDevstackBinary))
        << testing::kDevstackBinary << " is missing: build the brm-devstack target";
    Error e = h_.Start();
    ASSERT_TRUE(e.ok()) << e.Text();
  }
  testing::EndpointHarness h_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Since 7 is odd, the low bytes run through all 256 values before repeating, and i / 4096 shifts
  // each 4 KiB block by one: s[0] is 0, s[1] is 7, s[4096] is 1. A lost or swapped block therefore
  // shows. The pattern repeats after 1 MiB, so a loss of exactly that much shows in the size.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

TEST_F(Endpoint, RelaysBothWaysWithHalfCloseAndStopsOnCancel) {
  auto addr = h_.Run();
  ASSERT_TRUE(addr.ok()) << addr.err().Text();
  EXPECT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
  // The reported address must carry the port the system chose, since clients dial it as it stands.
  EXPECT_NE(*addr, "127.0.0.1:0");

  const std::string payload = pattern(3 << 20);
  // The second round shows that the endpoint still accepts after a relayed connection has ended.
  for (int round = 0; round < 2; ++round) {
    auto c = net::DialTCP(Context::Background(), *addr);
    ASSERT_TRUE(c.ok()) << c.err().Text();
    (*c)->SetDeadline(Now() + 60s);
    // Writing runs beside reading because the echo comes back while the payload is still going
    // out. Sending all 3 MiB first could fill the buffers in both directions and stall both ends.
    // The payload is captured by reference, so the writer must finish before it goes out of scope.
    Signal writer = Go("writer", [c = *c, &payload] {
      net::WriteString(*c, payload);
      // Our sending side ends; the echo must still come back in full.
      net::CloseWrite(*c);
    });
    // ReadAll returns at the end of the stream, so its success also proves that the half-close
    // travelled to the echoing side and back. The deadline turns a hang into an error.
    auto got = net::ReadAll(**c);
    writer.Wait();
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(got->size(), payload.size());
    EXPECT_TRUE(*got == payload);
    (*c)->Close();
  }
  // A connection still open when the endpoint stops is closed by it.
  auto idle = net::DialTCP(Context::Background(), *addr);
  ASSERT_TRUE(idle.ok());
  net::WriteString(**idle, "x");
  std::string one;
  (*idle)->SetDeadline(Now() + 30s);
  // The echoed byte proves that this connection is fully relayed before Stop, not still being set
  // up.
  ASSERT_TRUE(net::ReadSome(**idle, one, 1).err.ok());
  h_.Stop();
  auto rest = net::ReadAll(**idle);
  // The close may reach the client as an error or as a plain end of stream; either will do, but no
  // further bytes may arrive.
  EXPECT_TRUE(!rest.ok() || rest->empty());
  EXPECT_TRUE(h_.Wait().Is(context::Canceled)) << h_.Wait().Text();
  // Connections cut by the stop do not count as connection errors.
  EXPECT_TRUE(h_.ConnErrors().empty());
  EXPECT_FALSE(net::DialTCP(Context::Background(), *addr).ok());
}

TEST_F(Endpoint, BusyBrokerFailsTheProbeAndNothingListens) {
  // The mode is set before Run, so it is the probe that meets the refusal.
  ASSERT_TRUE(h_.ds().Command({{"cmd", "substreams"}, {"mode", "refuse"}}));
  auto addr = h_.Run();
  ASSERT_FALSE(addr.ok());
  const auto* rec = addr.err().As<ResultError>();
  ASSERT_NE(rec, nullptr) << addr.err().Text();
  EXPECT_EQ(rec->Side, "broker");
  EXPECT_EQ(rec->Phase, "status");
  EXPECT_EQ(rec->Status, "busy");
  EXPECT_EQ(rec->Reason, "stream_limit");
}

TEST_F(Endpoint, StatusLinesOfEitherSideFailTheProbeWithTheirPair) {
  struct Case {
    std::string side, status, reason, want;
  };
  for (const Case& c :
       std::vector<Case>{{"installation", "unavailable", "bastion_not_running",
                          "installation/status: unavailable/bastion_not_running"},
                         {"installation", "denied", "device_owner_unavailable",
                          "installation/status: denied/device_owner_unavailable"},
                         {"broker", "denied", "device_revoked", "broker/status: denied/device_revoked"},
                         // A pair the broker may not send is its protocol fault.
                         {"broker", "unavailable", "bastion_not_running",
                          "broker/status: protocol_error/invalid_status"}}) {
    ASSERT_TRUE(h_.ds().Command(
        {{"cmd", "native_ssh_status"}, {"side", c.side}, {"status", c.status}, {"reason", c.reason}}));
    auto addr = h_.Run();
    ASSERT_FALSE(addr.ok()) << c.want;
    const auto* rec = addr.err().As<ResultError>();
    ASSERT_NE(rec, nullptr) << addr.err().Text();
    EXPECT_EQ(rec->Text(), c.want);
    // The setting is kept per side, so it goes back to ready before the next row. Otherwise an
    // installation row's failure could still be in force when a broker row is tried.
    ASSERT_TRUE(h_.ds().Command({{"cmd", "native_ssh_status"}, {"side", c.side}, {"status", "ready"}}));
  }
}

TEST_F(Endpoint, ConnectionsThatCannotBeEstablishedAreReportedAndTheEndpointStays) {
  auto addr = h_.Run();
  ASSERT_TRUE(addr.ok()) << addr.err().Text();
  // The mode changes after Run has succeeded, so the probe has passed and the refusal hits the
  // client's connection instead.
  ASSERT_TRUE(h_.ds().Command({{"cmd", "substreams"}, {"mode", "refuse"}}));
  auto c = net::DialTCP(Context::Background(), *addr);
  ASSERT_TRUE(c.ok());
  (*c)->SetDeadline(Now() + 30s);
  auto got = net::ReadAll(**c);
  // The client sees an orderly end without a single byte; the reason is reported on the endpoint's
  // side alone.
  EXPECT_TRUE(got.ok() && got->empty());
  auto errs = h_.ConnErrors();
  ASSERT_EQ(errs.size(), 1u);
  ASSERT_NE(errs[0].As<ResultError>(), nullptr);
  EXPECT_EQ(errs[0].As<ResultError>()->Text(), "broker/status: busy/stream_limit");

  ASSERT_TRUE(h_.ds().Command({{"cmd", "substreams"}, {"mode", "normal"}}));
  // The same address is dialled again without another Run, so a success proves that the first
  // endpoint kept listening.
  auto again = net::DialTCP(Context::Background(), *addr);
  ASSERT_TRUE(again.ok());
  (*again)->SetDeadline(Now() + 30s);
  net::WriteString(**again, "still here");
  net::CloseWrite(**again);
  auto echo = net::ReadAll(**again);
  ASSERT_TRUE(echo.ok()) << echo.err().Text();
  EXPECT_EQ(*echo, "still here");
}

TEST_F(Endpoint, EndOfTheBrokerConnectionStopsTheEndpointAndItsConnections) {
  auto addr = h_.Run();
  ASSERT_TRUE(addr.ok()) << addr.err().Text();
  auto c = net::DialTCP(Context::Background(), *addr);
  ASSERT_TRUE(c.ok());
  (*c)->SetDeadline(Now() + 30s);
  net::WriteString(**c, "ping");
  std::string got;
  // Waiting for the echo makes sure there is a live relayed connection for the drop to end.
  ASSERT_TRUE(net::ReadSome(**c, got, 4).err.ok());
  ASSERT_TRUE(h_.ds().Command({{"cmd", "drop_connections"}}));
  // Nothing here calls Stop; the endpoint has to end by itself, and with the same Canceled result
  // as a requested stop.
  EXPECT_TRUE(h_.Ended(30s));
  EXPECT_TRUE(h_.Wait().Is(context::Canceled)) << h_.Wait().Text();
  std::string rest;
  auto r = net::ReadAll(**c);
  // ReadSome may return fewer than the 4 bytes asked for, so the rest of the echo may still turn
  // up here before the end.
  EXPECT_TRUE(!r.ok() || r->size() <= 4);
  EXPECT_FALSE(net::DialTCP(Context::Background(), *addr).ok());
}

}  // namespace
}  // namespace brm::nativesshrelay
