#include "tls/tls.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "net/socket.h"
#include "tests/net/testcerts.h"
#include "tests/testing/pass_through_conn.h"

namespace brm::net {
namespace {

using testcerts::KeyPair;

struct RawPair {
  ConnPtr client;
  ConnPtr server;
};

RawPair TCPPair() {
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.err().Text();
  Result<ConnPtr> accepted = Error::New("not accepted");
  std::thread t([&] { accepted = (*l)->Accept(); });
  auto c = DialTCP(Context::Background(), (*l)->Address().address);
  t.join();
  (*l)->Close();
  EXPECT_TRUE(c.ok()) << c.err().Text();
  EXPECT_TRUE(accepted.ok()) << accepted.err().Text();
  return {*c, *accepted};
}

// Shared material: one CA with a server and a client certificate.
struct Material {
  KeyPair ca = testcerts::MakeCA("pinned CA");
  KeyPair other_ca = testcerts::MakeCA("other CA");
  KeyPair server = testcerts::MakeServer(ca);
  KeyPair client = testcerts::MakeClient(ca);

  TLSConfig Client() const {
    TLSConfig c;
    c.root_cas = ca.Pool();
    c.server_name = "localhost";
    return c;
  }
  TLSConfig Server() const {
    TLSConfig s;
    s.certificates = {server.certificate};
    return s;
  }
};

const Material& M() {
  static Material m;
  return m;
}

struct Handshaken {
  std::shared_ptr<TLSConn> client;
  std::shared_ptr<TLSConn> server;
  Error client_err;
  Error server_err;
};

// Both handshakes at once over TCP loopback; a failed side closes its end so
// the other cannot wait forever.
Handshaken HandshakeBoth(const TLSConfig& ccfg, const TLSConfig& scfg,
                         const std::function<ConnPtr(ConnPtr)>& wrap = {}) {
  RawPair raw = TCPPair();
  if (wrap) raw = {wrap(raw.client), wrap(raw.server)};
  Handshaken h;
  h.client = TLSConn::Client(raw.client, ccfg);
  h.server = TLSConn::Server(raw.server, scfg);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  std::thread t([&, ctx = ctx] {
    h.server_err = h.server->Handshake(ctx);
    if (!h.server_err.ok()) h.server->Close();
  });
  h.client_err = h.client->Handshake(ctx);
  if (!h.client_err.ok()) h.client->Close();
  t.join();
  cancel();
  return h;
}

TEST(TLSTest, HandshakeAndStateBothWays) {
  TLSConfig ccfg = M().Client();
  ccfg.certificates = {M().client.certificate};
  TLSConfig scfg = M().Server();
  scfg.client_auth = ClientAuth::kRequireAndVerify;
  scfg.client_cas = M().ca.Pool();
  auto h = HandshakeBoth(ccfg, scfg);
  ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
  ASSERT_TRUE(h.server_err.ok()) << h.server_err.Text();

  ASSERT_TRUE(WriteString(*h.client, "ping").err.ok());
  std::string got(4, '\0');
  ASSERT_TRUE((ReadFull(*h.server, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 4)).err).ok());
  EXPECT_EQ(got, "ping");

  ConnectionState cs = h.client->State();
  EXPECT_EQ(cs.version, TLS1_3_VERSION);
  ASSERT_EQ(cs.peer_certificates.size(), 2u);  // leaf, then the CA sent as chain
  EXPECT_EQ(CertificateDER(cs.peer_certificates[0]), CertificateDER(M().server.cert));
  EXPECT_FALSE(cs.did_resume);
  EXPECT_EQ(cs.negotiated_protocol, "");

  ConnectionState ss = h.server->State();
  EXPECT_EQ(ss.server_name, "localhost");
  ASSERT_FALSE(ss.peer_certificates.empty());
  EXPECT_EQ(CertificateDER(ss.peer_certificates[0]), CertificateDER(M().client.cert));
  EXPECT_EQ(h.client->RemoteAddr().address, h.server->LocalAddr().address);
  h.client->Close();
  h.server->Close();
}

struct VerifyCase {
  const char* name;
  testcerts::LeafOptions server;  // certificate presented
  bool intermediate = false;      // signed by an intermediate under the pinned CA
  enum Roots { kPinned, kOther, kNone } roots = kPinned;
  std::string server_name;
  std::string want_err;  // empty: success; else the start of the client's error
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyTest : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, ClientChecksChainAndName) {
  const VerifyCase& tc = GetParam();
  KeyPair inter = testcerts::MakeIntermediate(M().ca);
  KeyPair leaf = testcerts::MakeLeaf(tc.intermediate ? inter : M().ca, tc.server);
  TLSConfig ccfg;
  ccfg.server_name = tc.server_name;
  if (tc.roots == VerifyCase::kPinned) ccfg.root_cas = M().ca.Pool();
  if (tc.roots == VerifyCase::kOther) ccfg.root_cas = M().other_ca.Pool();
  TLSConfig scfg;
  scfg.certificates = {leaf.certificate};
  auto h = HandshakeBoth(ccfg, scfg);
  if (tc.want_err.empty()) {
    EXPECT_TRUE(h.client_err.ok()) << h.client_err.Text();
    EXPECT_TRUE(h.server_err.ok()) << h.server_err.Text();
    return;
  }
  ASSERT_FALSE(h.client_err.ok());
  EXPECT_EQ(h.client_err.Text().substr(0, tc.want_err.size()), tc.want_err) << h.client_err.Text();
  EXPECT_FALSE(h.server_err.ok()) << "server must not see a completed handshake";
}

using O = testcerts::LeafOptions;
const std::string kVerifyFailed = "tls: certificate verify failed: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyTest,
    testing::Values(
        VerifyCase{"dns_ok", O().CN("x").DNS({"localhost"}), false, VerifyCase::kPinned, "localhost", ""},
        VerifyCase{"chain_through_intermediate", O().CN("x").DNS({"localhost"}), true, VerifyCase::kPinned,
                   "localhost", ""},
        VerifyCase{"wrong_pinned_root", O().CN("x").DNS({"localhost"}), false, VerifyCase::kOther,
                   "localhost", kVerifyFailed},
        VerifyCase{"no_roots", O().CN("x").DNS({"localhost"}), false, VerifyCase::kNone, "localhost",
                   kVerifyFailed},
        VerifyCase{"dns_mismatch", O().CN("x").DNS({"localhost"}), false, VerifyCase::kPinned,
                   "other.example", kVerifyFailed + "hostname mismatch"},
        VerifyCase{"dns_only_in_cn", O().CN("localhost"), false, VerifyCase::kPinned, "localhost",
                   kVerifyFailed + "hostname mismatch"},
        VerifyCase{"ip_ok", O().CN("x").IPs({"127.0.0.1"}), false, VerifyCase::kPinned, "127.0.0.1", ""},
        VerifyCase{"ipv6_ok", O().CN("x").IPs({"::1"}), false, VerifyCase::kPinned, "::1", ""},
        VerifyCase{"ip_only_as_dns_san", O().CN("x").DNS({"127.0.0.1"}), false, VerifyCase::kPinned,
                   "127.0.0.1", kVerifyFailed + "IP address mismatch"},
        VerifyCase{"ip_only_in_cn", O().CN("127.0.0.1"), false, VerifyCase::kPinned, "127.0.0.1",
                   kVerifyFailed + "IP address mismatch"},
        VerifyCase{"ip_other", O().CN("x").IPs({"127.0.0.2"}), false, VerifyCase::kPinned, "127.0.0.1",
                   kVerifyFailed + "IP address mismatch"},
        VerifyCase{"expired", O().CN("x").DNS({"localhost"}).Validity(-48h, -24h), false, VerifyCase::kPinned,
                   "localhost", kVerifyFailed + "certificate has expired"},
        VerifyCase{"client_cert_as_server", O().CN("x").DNS({"localhost"}).Client(), false,
                   VerifyCase::kPinned, "localhost", kVerifyFailed + "unsuitable certificate purpose"},
        VerifyCase{"no_server_name", O().CN("x").DNS({"localhost"}), false, VerifyCase::kPinned, "",
                   "tls: either ServerName or InsecureSkipVerify must be specified"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TLSTest, ClientCertificateRequiredAndVerified) {
  KeyPair foreign = testcerts::MakeClient(M().other_ca, "foreign");
  KeyPair server_eku = testcerts::MakeServer(M().ca, "server-usage");
  struct Case {
    const char* name;
    const KeyPair* cert;
    std::string want_server_err;
  };
  const Case cases[] = {
      {"valid", &M().client, ""},
      {"missing", nullptr, "tls: peer did not return a certificate"},
      {"other_ca", &foreign, "tls: certificate verify failed: self-signed certificate in certificate chain"},
      {"server_usage", &server_eku, "tls: certificate verify failed: unsuitable certificate purpose"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSConfig ccfg = M().Client();
    if (tc.cert) ccfg.certificates = {tc.cert->certificate};
    TLSConfig scfg = M().Server();
    scfg.client_auth = ClientAuth::kRequireAndVerify;
    scfg.client_cas = M().ca.Pool();
    auto h = HandshakeBoth(ccfg, scfg);
    if (tc.want_server_err.empty()) {
      EXPECT_TRUE(h.server_err.ok()) << h.server_err.Text();
      EXPECT_TRUE(h.client_err.ok()) << h.client_err.Text();
      continue;
    }
    EXPECT_EQ(h.server_err.Text(), tc.want_server_err);
    // In TLS 1.3 the client has finished before the server judges its
    // certificate; the refusal arrives as an alert on the first read.
    std::string buf;
    Error cerr = !h.client_err.ok() ? h.client_err : ReadSome(*h.client, buf, 16).err;
    EXPECT_FALSE(cerr.ok());
    EXPECT_EQ(cerr.Text().substr(0, 5), "tls: ") << cerr.Text();
    h.client->Close();
  }
}

TEST(TLSTest, VerifyPeerRunsAfterChainVerification) {
  std::vector<X509Ptr> seen_by_server, seen_by_client;
  const Error revoked = Error::New("certificate revoked");
  // The client would resume if the server let it; the revocation check
  // must still see the second connection.
  auto cache = NewClientSessionCache();
  for (bool reject : {false, true}) {
    SCOPED_TRACE(reject);
    seen_by_server.clear();
    TLSConfig ccfg = M().Client();
    ccfg.client_session_cache = cache;
    ccfg.certificates = {M().client.certificate};
    ccfg.verify_peer = [&](const std::vector<X509Ptr>& chain) {
      seen_by_client = chain;
      return Error();
    };
    TLSConfig scfg = M().Server();
    scfg.client_auth = ClientAuth::kRequireAndVerify;
    scfg.client_cas = M().ca.Pool();
    scfg.verify_peer = [&](const std::vector<X509Ptr>& chain) {
      seen_by_server = chain;
      return reject ? revoked : Error();
    };
    auto h = HandshakeBoth(ccfg, scfg);
    ASSERT_EQ(seen_by_server.size(), 2u);  // client leaf, pinned CA
    EXPECT_EQ(CertificateDER(seen_by_server[0]), CertificateDER(M().client.cert));
    EXPECT_EQ(CertificateDER(seen_by_server[1]), CertificateDER(M().ca.cert));
    ASSERT_EQ(seen_by_client.size(), 2u);
    EXPECT_EQ(CertificateDER(seen_by_client[0]), CertificateDER(M().server.cert));
    if (reject) {
      EXPECT_EQ(h.server_err.Text(), "tls: certificate revoked");
      EXPECT_TRUE(h.server_err.Is(revoked));
    } else {
      ASSERT_TRUE(h.server_err.ok()) << h.server_err.Text();
      ASSERT_TRUE(WriteString(*h.server, "x").err.ok());
      std::string b;
      ASSERT_TRUE(ReadSome(*h.client, b, 1).err.ok());
    }
    h.client->Close();
    h.server->Close();
  }
}

TEST(TLSTest, ProtocolVersions) {
  struct Case {
    uint16_t client_min, client_max, server_min, server_max;
    uint16_t want;  // 0: fails
  };
  const Case cases[] = {
      {TLS1_3_VERSION, 0, TLS1_2_VERSION, TLS1_2_VERSION, 0},
      {TLS1_2_VERSION, 0, TLS1_2_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
      {TLS1_2_VERSION, TLS1_2_VERSION, TLS1_3_VERSION, 0, 0},
      {TLS1_2_VERSION, 0, TLS1_2_VERSION, 0, TLS1_3_VERSION},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.client_min << "-" << tc.client_max << " vs " << tc.server_min << "-"
                                    << tc.server_max);
    TLSConfig ccfg = M().Client();
    ccfg.min_version = tc.client_min;
    ccfg.max_version = tc.client_max;
    TLSConfig scfg = M().Server();
    scfg.min_version = tc.server_min;
    scfg.max_version = tc.server_max;
    auto h = HandshakeBoth(ccfg, scfg);
    if (tc.want == 0) {
      EXPECT_FALSE(h.client_err.ok());
      EXPECT_FALSE(h.server_err.ok());
      EXPECT_EQ(h.client_err.Text().substr(0, 5), "tls: ") << h.client_err.Text();
      continue;
    }
    ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
    EXPECT_EQ(h.client->State().version, tc.want);
    EXPECT_EQ(h.server->State().version, tc.want);
  }
}

TEST(TLSTest, ApplicationProtocols) {
  using V = std::vector<std::string>;
  struct Case {
    V client, server;
    std::string want;
    bool fails = false;
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "http/1.1"},  // the server's order wins
      {{"h2"}, {"h2", "http/1.1"}, "h2"},
      {{}, {"h2"}, ""},
      {{"h2"}, {}, ""},
      {{}, {}, ""},
      {{"spdy/3"}, {"h2"}, "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    TLSConfig ccfg = M().Client();
    ccfg.next_protos = tc.client;
    TLSConfig scfg = M().Server();
    scfg.next_protos = tc.server;
    auto h = HandshakeBoth(ccfg, scfg);
    if (tc.fails) {
      EXPECT_FALSE(h.client_err.ok());
      EXPECT_FALSE(h.server_err.ok());
      continue;
    }
    ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
    EXPECT_EQ(h.client->State().negotiated_protocol, tc.want);
    EXPECT_EQ(h.server->State().negotiated_protocol, tc.want);
  }
}

TEST(TLSTest, SessionResumptionOnlyWithCache) {
  for (uint16_t version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (bool with_cache : {true, false}) {
      SCOPED_TRACE(testing::Message() << "version " << version << " cache " << with_cache);
      TLSConfig ccfg = M().Client();
      ccfg.max_version = version;
      if (with_cache) ccfg.client_session_cache = NewClientSessionCache(4);
      TLSConfig scfg = M().Server();
      std::vector<bool> resumed;
      for (int i = 0; i < 3; ++i) {
        auto h = HandshakeBoth(ccfg, scfg);
        ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
        // The client learns TLS 1.3 tickets while reading.
        ASSERT_TRUE(WriteString(*h.server, "x").err.ok());
        std::string b;
        ASSERT_TRUE(ReadSome(*h.client, b, 1).err.ok());
        resumed.push_back(h.client->State().did_resume);
        EXPECT_EQ(h.server->State().did_resume, resumed.back());
        EXPECT_FALSE(h.client->State().peer_certificates.empty());
        h.client->Close();
        h.server->Close();
      }
      EXPECT_EQ(resumed, (std::vector<bool>{false, with_cache, with_cache}));
    }
  }
}

TEST(TLSTest, SessionIsNotResumedForAnotherServerName) {
  TLSConfig ccfg = M().Client();
  ccfg.client_session_cache = NewClientSessionCache();
  auto h1 = HandshakeBoth(ccfg, M().Server());
  ASSERT_TRUE(WriteString(*h1.server, "x").err.ok());
  std::string b;
  ASSERT_TRUE(ReadSome(*h1.client, b, 1).err.ok());
  ccfg.server_name = "127.0.0.1";
  auto h2 = HandshakeBoth(ccfg, M().Server());
  ASSERT_TRUE(h2.client_err.ok()) << h2.client_err.Text();
  EXPECT_FALSE(h2.client->State().did_resume);
}

TEST(TLSTest, HandshakeContextEndsAgainstSilentPeer) {
  RawPair raw = TCPPair();  // the server end never speaks
  auto c = TLSConn::Client(raw.client, M().Client());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  TimePoint start = Now();
  Error err = c->Handshake(ctx);
  Duration took = Now() - start;
  EXPECT_TRUE(err.Is(context::DeadlineExceeded)) << err.Text();
  EXPECT_GE(took, 90ms);
  // Only "ended by the context" versus "hung on the silent peer": seconds of
  // slack, so that a loaded machine cannot fail it.
  EXPECT_LT(took, 5s);
  // The result is final, also for Read and Write.
  EXPECT_TRUE(c->Handshake().Is(context::DeadlineExceeded));
  EXPECT_TRUE(WriteString(*c, "x").err.Is(context::DeadlineExceeded));
  cancel();

  RawPair raw2 = TCPPair();
  auto c2 = TLSConn::Client(raw2.client, M().Client());
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread t([cancel2 = cancel2] {
    std::this_thread::sleep_for(50ms);
    cancel2();
  });
  EXPECT_TRUE(c2->Handshake(ctx2).Is(context::Canceled));
  t.join();
}

TEST(TLSTest, PeerHangingUpMidHandshakeIsAnError) {
  RawPair raw = TCPPair();
  std::thread t([&] {
    std::string hello;
    ReadSome(*raw.server, hello, 512);
    raw.server->Close();
  });
  auto c = TLSConn::Client(raw.client, M().Client());
  Error err = c->Handshake();
  t.join();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(ErrEOF)) << err.Text();  // callers retry a connection cut short
  EXPECT_EQ(err.Text().substr(0, 5), "tls: ");
}

TEST(TLSTest, CloseWriteSendsCloseNotifyAndKeepsReading) {
  auto h = HandshakeBoth(M().Client(), M().Server());
  ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
  ASSERT_TRUE(WriteString(*h.client, "request").err.ok());
  ASSERT_TRUE(h.client->CloseWrite().ok());
  EXPECT_FALSE(WriteString(*h.client, "more").err.ok());

  auto got = ReadAll(*h.server);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(*got, "request");
  // The server answers after the client's half close.
  ASSERT_TRUE(WriteString(*h.server, "response").err.ok());
  ASSERT_TRUE(h.server->Close().ok());
  auto resp = ReadAll(*h.client);
  ASSERT_TRUE(resp.ok()) << resp.err().Text();
  EXPECT_EQ(*resp, "response");
  std::string b;
  EXPECT_TRUE(ReadSome(*h.client, b, 1).err.Is(ErrEOF));
  h.client->Close();
}

TEST(TLSTest, CloseWriteBeforeHandshakeFails) {
  RawPair raw = TCPPair();
  auto c = TLSConn::Client(raw.client, M().Client());
  EXPECT_EQ(c->CloseWrite().Text(), "tls: CloseWrite called before handshake complete");
  c->Close();
}

TEST(TLSTest, EndWithoutCloseNotifyAtRecordBoundaryIsEOF) {
  auto h = HandshakeBoth(M().Client(), M().Server());
  ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
  ASSERT_TRUE(WriteString(*h.server, "tail").err.ok());
  h.server->NetConn()->Close();  // no close-notify
  auto got = ReadAll(*h.client);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(*got, "tail");
  h.client->Close();
}

TEST(TLSTest, CloseWakesBlockedReaderAndWriter) {
  auto h = HandshakeBoth(M().Client(), M().Server());
  ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
  Error read_err, write_err;
  std::thread reader([&] {
    std::string b;
    read_err = ReadSome(*h.client, b, 100).err;
  });
  std::vector<uint8_t> big(64 << 20);
  std::thread writer([&] {
    // Nobody reads on the other side, so this blocks once the buffers fill.
    write_err = h.client->Write(big).err;
  });
  std::this_thread::sleep_for(200ms);
  TimePoint start = Now();
  h.client->Close();
  reader.join();
  writer.join();
  // Woken rather than left blocked; the slack is for a loaded machine.
  EXPECT_LT(Now() - start, 5s);
  EXPECT_FALSE(read_err.ok());
  EXPECT_FALSE(write_err.ok());
  EXPECT_TRUE(WriteString(*h.client, "x").err.Is(ErrNetClosed));
  h.server->Close();
}

// A deterministic byte pattern that differs per direction and offset.
uint8_t PatternByte(uint64_t seed, uint64_t i) {
  uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint8_t>(x >> ((i % 8) * 8));
}

using testconn::HaltingConn;
using testconn::PassThroughConn;

// A transport whose writes wait while it is shut.
class GatedConn : public PassThroughConn {
 public:
  using PassThroughConn::PassThroughConn;
  void Shut() {
    std::lock_guard lk(mu_);
    shut_ = true;
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      shut_ = false;
    }
    cv_.notify_all();
  }
  IOResult Write(std::span<const uint8_t> b) override {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !shut_; });
    }
    return c_->Write(b);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
};

// Over a transport that is no socket, a large Write returns once its records
// are queued only when the configuration asks for it; they are sent, in
// order, once the transport takes them. (Unasked, the Write cannot return
// before the transport opens, whatever the wait.)
TEST(TLSTest, QueuedWritesOverAnyConnOnlyWhenAsked) {
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    std::shared_ptr<GatedConn> gate;
    TLSConfig ccfg = M().Client();
    ccfg.queue_writes_on_any_conn = asked;
    auto h = HandshakeBoth(ccfg, M().Server(), [&](ConnPtr c) -> ConnPtr {
      if (gate) return c;
      return gate = std::make_shared<GatedConn>(std::move(c));
    });
    ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
    ASSERT_TRUE(h.server_err.ok()) << h.server_err.Text();
    std::vector<uint8_t> want(300 * 1000);
    for (size_t i = 0; i < want.size(); ++i) want[i] = PatternByte(9, i);
    gate->Shut();
    IOResult w;
    Signal returned;
    std::thread writer([&] {
      w = h.client->Write(want);
      returned.Close();
    });
    EXPECT_EQ(returned.WaitFor(asked ? 10s : 200ms), asked);
    gate->Open();
    std::vector<uint8_t> got(want.size());
    IOResult r = ReadFull(*h.server, got);
    writer.join();
    ASSERT_TRUE(w.err.ok()) << w.err.Text();
    EXPECT_EQ(w.n, want.size());
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_TRUE(got == want);
    h.client->Close();
    h.server->Close();
  }
}

// A transport that notes which threads write to it.
class WatchedConn : public PassThroughConn {
 public:
  using PassThroughConn::PassThroughConn;
  bool WrittenBy(std::thread::id id) {
    std::lock_guard lk(mu_);
    return writers_.count(id) > 0;
  }
  // Distinct threads that have written so far. Kernel thread IDs, which a
  // new thread does not reuse from one that just ended (std::thread::id may).
  size_t WriterThreads() {
    std::lock_guard lk(mu_);
    return tids_.size();
  }
  IOResult Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      writers_.insert(std::this_thread::get_id());
      tids_.insert(gettid());
    }
    return c_->Write(b);
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> writers_;
  std::set<pid_t> tids_;
};

// The peer decides how many key updates we answer; the answers must not
// each take a thread of their own. Every round the peer asks for several
// updates and then waits for an echo, so each round's answers have gone out
// before the next round's requests arrive.
TEST(TLSTest, KeyUpdateFloodFromThePeerUsesBoundedThreads) {
  constexpr int kRounds = 150;
  constexpr int kUpdatesPerRound = 4;
  std::vector<std::shared_ptr<WatchedConn>> raw;  // the client's end, then the server's
  auto h = HandshakeBoth(M().Client(), M().Server(), [&](ConnPtr c) {
    raw.push_back(std::make_shared<WatchedConn>(std::move(c)));
    return raw.back();
  });
  ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
  ASSERT_TRUE(h.server_err.ok()) << h.server_err.Text();
  ASSERT_EQ(h.client->State().version, TLS1_3_VERSION);

  std::thread echo([&] {
    uint8_t b[1];
    for (;;) {
      if (!ReadFull(*h.server, b).err.ok()) return;
      if (!h.server->Write(b).err.ok()) return;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kUpdatesPerRound; ++i) {
      // SSL_key_update with SSL_KEY_UPDATE_REQUESTED: the server must answer
      // each one with an update of its own.
      Error e = h.client->UpdateKeys(true);
      ASSERT_TRUE(e.ok()) << e.Text();
    }
    uint8_t b[1] = {static_cast<uint8_t>(round)};
    ASSERT_TRUE(h.client->Write(b).err.ok());
    uint8_t got[1];
    IOResult r = ReadFull(*h.client, got);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    ASSERT_EQ(got[0], b[0]);
  }
  // The echo thread, the handshake's thread and the few shared flush
  // threads; a thread per answered update would be one per round at least.
  EXPECT_LE(raw[1]->WriterThreads(), 8u);
  h.client->Close();
  h.server->Close();
  echo.join();
}

TEST(TLSTest, ConcurrentReadAndWriteBothWaysWithKeyUpdates) {
#if defined(__SANITIZE_THREAD__)
  // Instrumented runs are ~20 times slower; a smaller volume still crosses
  // many key updates and full socket buffers.
  constexpr uint64_t kTotal = 16ull << 20;
#else
  constexpr uint64_t kTotal = 64ull << 20;
#endif
  TLSConfig ccfg = M().Client();
  ccfg.client_session_cache = NewClientSessionCache();  // tickets arrive while both sides stream
  std::vector<std::shared_ptr<WatchedConn>> raw;
  auto h = HandshakeBoth(ccfg, M().Server(), [&](ConnPtr c) {
    raw.push_back(std::make_shared<WatchedConn>(std::move(c)));
    return raw.back();
  });
  ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
  ASSERT_TRUE(h.server_err.ok()) << h.server_err.Text();

  auto writer = [&](TLSConn& c, uint64_t seed, Error* err) {
    std::vector<uint8_t> buf(200 * 1024 + 17);
    uint64_t off = 0;
    int updates = 0;
    while (off < kTotal) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), kTotal - off));
      for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(seed, off + i);
      IOResult r = c.Write(std::span<const uint8_t>(buf.data(), n));
      if (!r.err.ok()) {
        *err = r.err;
        return;
      }
      off += n;
      // Key updates the peer must answer from its reading thread.
      if (off > static_cast<uint64_t>(updates + 1) * (kTotal / 5)) {
        ++updates;
        if (Error e = c.UpdateKeys(true); !e.ok()) {
          *err = e;
          return;
        }
      }
    }
    *err = c.CloseWrite();
  };
  auto reader = [&](TLSConn& c, uint64_t seed, Error* err, uint64_t* total) {
    std::vector<uint8_t> buf(50 * 1024 + 3);
    for (;;) {
      IOResult r = c.Read(buf);
      for (size_t i = 0; i < r.n; ++i) {
        if (buf[i] != PatternByte(seed, *total + i)) {
          *err = Error::New(fmt::format("corrupt byte at {}", *total + i));
          return;
        }
      }
      *total += r.n;
      if (!r.err.ok()) {
        if (!r.err.Is(ErrEOF)) *err = r.err;
        return;
      }
    }
  };
  Error cw, sw, cr, sr;
  uint64_t c_got = 0, s_got = 0;
  std::thread t1(writer, std::ref(*h.client), 1, &cw);
  std::thread t2(writer, std::ref(*h.server), 2, &sw);
  std::thread t3(reader, std::ref(*h.client), 2, &cr, &c_got);
  std::thread t4(reader, std::ref(*h.server), 1, &sr, &s_got);
  const std::thread::id client_reader = t3.get_id(), server_reader = t4.get_id();
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  // A reader that does the network writes of its side stops draining the
  // other direction; with both peers doing so at once, all four would wait.
  EXPECT_FALSE(raw[0]->WrittenBy(client_reader));
  EXPECT_FALSE(raw[1]->WrittenBy(server_reader));
  EXPECT_TRUE(cw.ok()) << cw.Text();
  EXPECT_TRUE(sw.ok()) << sw.Text();
  EXPECT_TRUE(cr.ok()) << cr.Text();
  EXPECT_TRUE(sr.ok()) << sr.Text();
  EXPECT_EQ(c_got, kTotal);
  EXPECT_EQ(s_got, kTotal);
  h.client->Close();
  h.server->Close();
}

// Records that are already here come in one Read, as many as fit; the end
// that follows them comes with the next Read, never with the bytes.
TEST(TLSTest, ReadTakesEveryRecordAlreadyReceivedThenTheEnd) {
  // A socket pair: a send has reached the peer's socket once it returns.
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok()) << pair.err().Text();
  auto c = TLSConn::Client(pair->a, M().Client());
  auto s = TLSConn::Server(pair->b, M().Server());
  Error serr;
  std::thread t([&] { serr = s->Handshake(); });
  ASSERT_TRUE(c->Handshake().ok());
  t.join();
  ASSERT_TRUE(serr.ok()) << serr.Text();
  std::string sent;
  for (char ch : std::string("abc")) {
    std::string record(1000, ch);  // one Write, one record
    ASSERT_TRUE(WriteString(*s, record).err.ok());
    sent += record;
  }
  ASSERT_TRUE(s->CloseWrite().ok());
  std::vector<uint8_t> buf(64 * 1024);
  IOResult r = c->Read(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  ASSERT_EQ(r.n, sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buf.begin()));
  r = c->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Text();
  c->Close();
  s->Close();
}

// A transport that, once armed, holds back one Write's bytes and sends them
// together with the first `keep` bytes of the next, then closes: the peer
// gets whole records and a record cut after `keep` bytes in one read, and
// then the end of the stream.
class CuttingConn : public PassThroughConn {
 public:
  using PassThroughConn::PassThroughConn;
  void Arm(size_t keep) {
    keep_ = keep;
    armed_ = 1;
  }
  IOResult Write(std::span<const uint8_t> b) override {
    if (armed_ == 0) return c_->Write(b);
    if (armed_ == 1) {
      held_.assign(b.begin(), b.end());
      armed_ = 2;
      return {b.size(), {}};
    }
    held_.insert(held_.end(), b.begin(), b.begin() + std::min(keep_, b.size()));
    c_->Write(held_);
    c_->Close();
    return {b.size(), {}};
  }

 private:
  size_t keep_ = 0;
  int armed_ = 0;
  std::vector<uint8_t> held_;
};

// The end of the network stream after whole records is a clean end; inside
// a record (in its header or its body) it is a cut stream. Either way the
// whole records that came with it are read first.
TEST(TLSTest, StreamEndInsideARecordIsUnexpectedEOFAfterTheWholeRecords) {
  struct Case {
    size_t keep;  // bytes of the last record that reach the peer
    bool clean;
  };
  for (const Case& tc : {Case{0, true}, Case{3, false}, Case{40, false}}) {
    SCOPED_TRACE(tc.keep);
    std::shared_ptr<CuttingConn> cutter;
    int ends = 0;
    // The client's end comes first; the server's is the cutter.
    auto h = HandshakeBoth(M().Client(), M().Server(), [&](ConnPtr c) -> ConnPtr {
      if (ends++ == 0) return c;
      return cutter = std::make_shared<CuttingConn>(std::move(c));
    });
    ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
    ASSERT_TRUE(h.server_err.ok()) << h.server_err.Text();
    const std::string first(3000, 'f');
    cutter->Arm(tc.keep);
    ASSERT_TRUE(WriteString(*h.server, first).err.ok());
    ASSERT_TRUE(WriteString(*h.server, std::string(500, 's')).err.ok());
    std::string got;
    Error end;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      IOResult r = h.client->Read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (!r.err.ok()) {
        end = r.err;
        break;
      }
    }
    EXPECT_EQ(got, first);
    if (tc.clean) {
      EXPECT_TRUE(end.Is(ErrEOF)) << end.Text();
    } else {
      EXPECT_TRUE(end.Is(ErrUnexpectedEOF)) << end.Text();
    }
    h.client->Close();
    h.server->Close();
  }
}

// A read interrupted while part of a record has arrived (its header, or
// half of its body) leaves the part where it is: the next read, with any
// buffer, returns the whole plaintext once the rest has come.
TEST(TLSTest, ReadInterruptedInsideARecordGoesOnWithTheRest) {
  for (size_t at : {size_t{3}, size_t{0}}) {  // 0: half the record
    SCOPED_TRACE(at);
    std::shared_ptr<HaltingConn> halting;
    int ends = 0;
    auto h = HandshakeBoth(M().Client(), M().Server(), [&](ConnPtr c) -> ConnPtr {
      if (ends++ == 0) return std::make_shared<PassThroughConn>(std::move(c));
      return halting = std::make_shared<HaltingConn>(std::move(c));
    });
    ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
    ASSERT_TRUE(h.server_err.ok()) << h.server_err.Text();
    EXPECT_TRUE(h.client->ReadsSurviveTimeouts());
    std::string msg(2000, '\0');
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(PatternByte(5, i));
    halting->HaltNextWrite(at);
    std::thread writer([&] { EXPECT_TRUE(WriteString(*h.server, msg).err.ok()); });
    ASSERT_TRUE(halting->Halted().WaitFor(20s));

    IOResult interrupted;
    std::thread reader([&] {
      uint8_t b[4096];
      interrupted = h.client->Read(b);
    });
    // Time to take the part in; a read not yet blocked must end the same.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(h.client->SetReadDeadline(Now() - 1ms).ok());
    reader.join();
    EXPECT_EQ(interrupted.n, 0u);
    EXPECT_TRUE(interrupted.err.Is(ErrDeadlineExceeded)) << interrupted.err.Text();

    ASSERT_TRUE(h.client->SetReadDeadline(std::nullopt).ok());
    halting->Resume();
    std::string got(msg.size(), '\0');
    IOResult r = ReadFull(*h.client, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    EXPECT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_TRUE(got == msg) << "the plaintext differs";
    writer.join();
    // Both directions still work.
    ASSERT_TRUE(WriteString(*h.client, "back").err.ok());
    std::string back(4, '\0');
    EXPECT_TRUE(ReadFull(*h.server, std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), 4)).err.ok());
    EXPECT_EQ(back, "back");
    h.client->Close();
    h.server->Close();
  }
}

// A handshaken TLS pair over a socket pair whose tiny socket buffers keep
// queued records queued until the peer reads.
void TinyBufferedPair(std::shared_ptr<TLSConn>& c, std::shared_ptr<TLSConn>& s) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok()) << pair.err().Text();
  for (const ConnPtr& end : {pair->a, pair->b}) {
    int small = 4096;
    int fd = static_cast<SocketConn&>(*end).fd();
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  }
  c = TLSConn::Client(pair->a, M().Client());
  s = TLSConn::Server(pair->b, M().Server());
  Error serr;
  std::thread t([&] { serr = s->Handshake(); });
  ASSERT_TRUE(c->Handshake().ok());
  t.join();
  ASSERT_TRUE(serr.ok()) << serr.Text();
}

// Over a socket a bulk Write may return with its records still queued;
// what returned Writes queued reaches the peer before close-notify,
// whichever of CloseWrite and Close ends the writing. Tiny socket buffers
// keep the records queued until the peer reads, which starts only once the
// closing call has been made.
TEST(TLSTest, QueuedWritesReachThePeerBeforeTheEnd) {
  constexpr size_t kWrite = 64 * 1024 + 5;
  constexpr int kWrites = 3;
  for (bool close_write : {false, true}) {
    SCOPED_TRACE(close_write ? "CloseWrite" : "Close");
    std::shared_ptr<TLSConn> c, s;
    ASSERT_NO_FATAL_FAILURE(TinyBufferedPair(c, s));

    std::vector<uint8_t> buf(kWrite);
    for (int w = 0; w < kWrites; ++w) {
      for (size_t i = 0; i < kWrite; ++i) buf[i] = PatternByte(3, w * kWrite + i);
      IOResult r = c->Write(buf);
      ASSERT_TRUE(r.err.ok()) << r.err.Text();
      ASSERT_EQ(r.n, kWrite);
    }
    Error close_err;
    std::thread closer([&] { close_err = close_write ? c->CloseWrite() : c->Close(); });
    auto got = ReadAll(*s);
    closer.join();
    EXPECT_TRUE(close_err.ok()) << close_err.Text();
    ASSERT_TRUE(got.ok()) << got.err().Text();  // close-notify came after all of it
    ASSERT_EQ(got->size(), kWrite * kWrites);
    size_t bad = got->size();
    for (size_t i = 0; i < got->size() && bad == got->size(); ++i)
      if (static_cast<uint8_t>((*got)[i]) != PatternByte(3, i)) bad = i;
    EXPECT_EQ(bad, got->size()) << "first wrong byte";
    c->Close();
    s->Close();
  }
}

// A short Write that comes while a queued send is still under way joins that
// send instead of waiting for it (the end of a WebSocket message behind its
// bulk, say). The peer here reads nothing until the Writes have returned, so
// a Write that waited for the send would never return; everything arrives
// in order afterwards.
TEST(TLSTest, ShortWriteJoinsTheSendUnderWay) {
  std::shared_ptr<TLSConn> c, s;
  ASSERT_NO_FATAL_FAILURE(TinyBufferedPair(c, s));

  // Far more than the socket buffers hold, far less than the queue does.
  std::vector<uint8_t> want(512 * 1024);
  for (size_t i = 0; i < want.size(); ++i) want[i] = PatternByte(5, i);
  const std::string tail = "and a short tail";
  want.insert(want.end(), tail.begin(), tail.end());
  IOResult bulk, short_write;
  Signal returned;
  std::thread writer([&] {
    bulk = c->Write(std::span<const uint8_t>(want.data(), want.size() - tail.size()));
    if (bulk.err.ok()) short_write = WriteString(*c, tail);
    returned.Close();
  });
  const bool without_reader = returned.WaitFor(10s);
  std::vector<uint8_t> got(want.size());
  IOResult read = ReadFull(*s, got);  // lets a waiting Write go on too
  writer.join();
  EXPECT_TRUE(without_reader) << "a Write waited for the peer to read";
  ASSERT_TRUE(bulk.err.ok()) << bulk.err.Text();
  ASSERT_TRUE(short_write.err.ok()) << short_write.err.Text();
  EXPECT_EQ(short_write.n, tail.size());
  ASSERT_TRUE(read.err.ok()) << read.err.Text();
  EXPECT_TRUE(got == want);
  c->Close();
  s->Close();
}

// A peer that goes away while Writes are queued: the failure comes with a
// later call instead of being lost, and nothing is left blocked.
TEST(TLSTest, QueuedWriteFailureComesWithALaterCall) {
  auto h = HandshakeBoth(M().Client(), M().Server());
  ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
  ASSERT_TRUE(h.server_err.ok()) << h.server_err.Text();
  std::string b;
  ASSERT_TRUE(WriteString(*h.client, "x").err.ok());
  ASSERT_TRUE(ReadSome(*h.server, b, 1).err.ok());
  h.server->NetConn()->Close();  // unread input later makes this a reset
  std::vector<uint8_t> buf(256 * 1024);
  Error err;
  for (int i = 0; i < 4096 && err.ok(); ++i) err = h.client->Write(buf).err;
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(h.client->Write(buf).err.ok());  // sticky
  EXPECT_FALSE(h.client->CloseWrite().ok());
  h.client->Close();
  h.server->Close();
}

// A transport that keeps a copy of what is written to it.
class RecordingConn : public PassThroughConn {
 public:
  using PassThroughConn::PassThroughConn;
  std::vector<uint8_t> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(written_, {});
  }
  IOResult Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      written_.insert(written_.end(), b.begin(), b.end());
    }
    return c_->Write(b);
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> written_;
};

// The lengths of the whole TLS records in a stream of them.
std::vector<size_t> RecordLengths(const std::vector<uint8_t>& stream) {
  std::vector<size_t> lens;
  size_t at = 0;
  while (at + 5 <= stream.size()) {
    size_t len = (size_t{stream[at + 3]} << 8) | stream[at + 4];
    lens.push_back(len);
    at += 5 + len;
  }
  EXPECT_EQ(at, stream.size()) << "a cut record";
  return lens;
}

// A gather write delivers the buffers' bytes in order in the records one
// Write of their concatenation makes: a small piece (a frame header) never
// becomes a record of its own.
TEST(TLSTest, WriteGatherMakesTheRecordsOfOneJoinedWrite) {
  const std::vector<std::vector<size_t>> layouts = {
      {2, 65536},
      {14, 300000},
      {0, 5, 0, 7, 16384, 3},
      {16383, 1, 16385},
      {20000, 20000, 5},
      {262144 + 100, 10, 70000},
      {1, 1, 1},
      {40000},
      {0, 0},
      {},
  };
  std::shared_ptr<RecordingConn> rec;
  auto h = HandshakeBoth(M().Client(), M().Server(), [&](ConnPtr c) -> ConnPtr {
    if (rec) return c;
    return rec = std::make_shared<RecordingConn>(std::move(c));
  });
  ASSERT_TRUE(h.client_err.ok()) << h.client_err.Text();
  ASSERT_TRUE(h.server_err.ok()) << h.server_err.Text();
  rec->Take();
  uint64_t seed = 0;
  for (const auto& sizes : layouts) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(sizes, ",")));
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<uint8_t> joined;
    for (size_t n : sizes) {
      auto& b = bufs.emplace_back(n);
      for (size_t i = 0; i < n; ++i) b[i] = PatternByte(++seed, i);
      joined.insert(joined.end(), b.begin(), b.end());
    }
    std::vector<std::span<const uint8_t>> parts(bufs.begin(), bufs.end());
    // The gather write, then the joined bytes with one Write.
    std::vector<uint8_t> got(2 * joined.size());
    IOResult read;
    std::thread reader([&] { read = ReadFull(*h.server, got); });
    IOResult g = h.client->WriteGather(parts);
    std::vector<uint8_t> gathered = rec->Take();
    IOResult w = h.client->Write(joined);
    std::vector<uint8_t> whole = rec->Take();
    reader.join();
    ASSERT_TRUE(g.err.ok()) << g.err.Text();
    ASSERT_TRUE(w.err.ok()) << w.err.Text();
    EXPECT_EQ(g.n, joined.size());
    ASSERT_TRUE(read.err.ok()) << read.err.Text();
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), got.begin()));
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), got.begin() + joined.size()));
    EXPECT_EQ(RecordLengths(gathered), RecordLengths(whole));
  }
  h.client->Close();
  h.server->Close();
}

TEST(TLSTest, WorksOverAnySocketPair) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok()) << pair.err().Text();
  TLSConfig ccfg = M().Client();
  auto c = TLSConn::Client(pair->a, ccfg);
  auto s = TLSConn::Server(pair->b, M().Server());
  std::thread t([&] {
    auto got = ReadAll(*s);
    if (got.ok()) WriteString(*s, "echo:" + *got);
    s->Close();
  });
  ASSERT_TRUE(WriteString(*c, "hello").err.ok());
  ASSERT_TRUE(c->CloseWrite().ok());
  auto got = ReadAll(*c);
  t.join();
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(*got, "echo:hello");
  c->Close();
}

// Pools hand one configuration (same CertPool, same Certificate objects) to
// many connections at once. Each round uses certificates no handshake has
// touched yet, so their first checks also run at the same time; under
// ThreadSanitizer this catches certificate data filled in lazily by whichever
// handshake comes first.
TEST(TLSTest, ConcurrentHandshakesShareOneConfiguration) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    KeyPair ca = testcerts::MakeCA("shared CA");
    KeyPair inter = testcerts::MakeIntermediate(ca);
    KeyPair server = testcerts::MakeServer(inter);
    KeyPair client = testcerts::MakeClient(inter);
    // As loaded in production: parsed from PEM.
    auto pool = std::make_shared<CertPool>();
    ASSERT_TRUE(pool->AppendCertsFromPEM(ca.cert_pem));
    auto server_cert = X509KeyPair(server.cert_pem + inter.cert_pem, server.key_pem);
    auto client_cert = X509KeyPair(client.cert_pem + inter.cert_pem, client.key_pem);
    ASSERT_TRUE(server_cert.ok() && client_cert.ok());
    TLSConfig ccfg;
    ccfg.root_cas = pool;
    ccfg.server_name = round % 2 == 0 ? "localhost" : "127.0.0.1";
    ccfg.certificates = {*client_cert};
    TLSConfig scfg;
    scfg.certificates = {*server_cert};
    scfg.client_auth = ClientAuth::kRequireAndVerify;
    scfg.client_cas = pool;
    scfg.verify_peer = [](const std::vector<X509Ptr>& chain) {
      return chain.size() == 3 ? Error() : Error::New("unexpected chain");
    };

    std::atomic<int> ready{0};
    std::atomic<int> ok{0};
    std::vector<std::string> errs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto pair = SocketPair();
        ready.fetch_add(1);
        if (!pair.ok()) {
          errs[i] = pair.err().Text();
          return;
        }
        auto c = TLSConn::Client(pair->a, ccfg);
        auto s = TLSConn::Server(pair->b, scfg);
        while (ready.load() < kThreads) std::this_thread::yield();  // verify all at once
        auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
        Error serr;
        std::thread st([&, ctx = ctx] {
          serr = s->Handshake(ctx);
          if (!serr.ok()) s->Close();
        });
        Error cerr = c->Handshake(ctx);
        if (!cerr.ok()) c->Close();
        st.join();
        cancel();
        if (!cerr.ok() || !serr.ok()) {
          errs[i] = fmt::format("client: {}; server: {}", cerr.Text(), serr.Text());
        } else if (c->State().peer_certificates.empty() || s->State().peer_certificates.empty()) {
          errs[i] = "no peer certificates";
        } else {
          ok.fetch_add(1);
        }
        c->Close();
        s->Close();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errs[i], "") << "round " << round << " thread " << i;
    EXPECT_EQ(ok.load(), kThreads);
  }
}

// --- PEM and key pairs -------------------------------------------------------

std::string TraditionalKeyPEM(const PKeyPtr& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TEST(TLSTest, X509KeyPairLikeGo) {
  KeyPair inter = testcerts::MakeIntermediate(M().ca);
  KeyPair leaf = testcerts::MakeClient(inter);
  const std::string chain_pem = leaf.cert_pem + inter.cert_pem;
  const std::string ec_key = TraditionalKeyPEM(leaf.key);
  ASSERT_NE(ec_key.find("EC PRIVATE KEY"), std::string::npos);

  auto ok = X509KeyPair("junk before\n" + chain_pem, leaf.key_pem);
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  ASSERT_EQ(ok->chain.size(), 2u);
  EXPECT_EQ(CertificateDER(ok->chain[0]), CertificateDER(leaf.cert));
  EXPECT_EQ(CertificateDER(ok->chain[1]), CertificateDER(inter.cert));
  EXPECT_EQ(CertificateDER(ok->Leaf()), CertificateDER(leaf.cert));

  auto ec = X509KeyPair(chain_pem, ec_key + M().ca.key_pem);  // the first key block counts
  EXPECT_TRUE(ec.ok()) << ec.err().Text();

  struct Case {
    const char* name;
    std::string cert, key, want;
  };
  const Case cases[] = {
      {"mismatch", chain_pem, M().ca.key_pem, "tls: private key does not match public key"},
      {"first_key_wrong", chain_pem, M().ca.key_pem + leaf.key_pem,
       "tls: private key does not match public key"},
      {"no_cert", "", leaf.key_pem, "tls: failed to find any PEM data in certificate input"},
      {"no_cert_block", leaf.key_pem, leaf.key_pem,
       "tls: failed to find certificate PEM data in certificate input, after skipping PEM blocks of the "
       "following types: [PRIVATE KEY]"},
      {"no_key", chain_pem, "", "tls: failed to find any PEM data in key input"},
      {"cert_as_key", chain_pem, leaf.cert_pem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"bad_key", chain_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
  };
  for (const Case& tc : cases) {
    auto r = X509KeyPair(tc.cert, tc.key);
    EXPECT_EQ(r.err().Text(), tc.want) << tc.name;
  }

  auto dir = std::filesystem::temp_directory_path() / ("brm-tls-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "c.pem") << chain_pem;
  std::ofstream(dir / "k.pem") << leaf.key_pem;
  auto loaded = LoadX509KeyPair((dir / "c.pem").string(), (dir / "k.pem").string());
  EXPECT_TRUE(loaded.ok()) << loaded.err().Text();
  auto missing = LoadX509KeyPair((dir / "c.pem").string(), (dir / "none.pem").string());
  EXPECT_TRUE(missing.err().Is(ErrNotExist)) << missing.err().Text();
  std::filesystem::remove_all(dir);
}

TEST(TLSTest, CertificatesFromPEM) {
  const std::string pem = M().ca.cert_pem + M().client.key_pem + "noise\n" + M().server.cert_pem;
  auto certs = ParseCertificatesPEM(pem);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(CertificateDER(certs[0]), CertificateDER(M().ca.cert));
  EXPECT_EQ(CertificatePEM(certs[1]), M().server.cert_pem);
  EXPECT_EQ(CertificateDER(ParseCertificatesPEM(CertificatePEM(certs[0]))[0]), CertificateDER(certs[0]));

  CertPool pool;
  EXPECT_FALSE(pool.AppendCertsFromPEM("not pem"));
  EXPECT_FALSE(pool.AppendCertsFromPEM(M().client.key_pem));
  EXPECT_TRUE(pool.AppendCertsFromPEM(pem));
  EXPECT_EQ(pool.Size(), 2u);
}

}  // namespace
}  // namespace brm::net
