// The connection contract's suite over every connection type below the
// proxy: sockets, TLS, multiplexer streams in their forms, TLS over a
// stream and the WebSocket byte stream.
#include <gtest/gtest.h>

#include "mux/session.h"
#include "mux/stream.h"
#include "mux/tls_conn.h"
#include "net/socket.h"
#include "tests/mux/testutil.h"
#include "tests/net/testcerts.h"
#include "tests/testing/conn_conformance.h"
#include "tls/tls.h"
#include "websocket/websocket.h"

namespace brm::net {
namespace {

using namespace conformance;

// Runs one parameterised contract suite over each connection type by giving it a table of
// factories. A factory builds two connected ends, so that what one writes the other reads, and the
// multiplexer ones add a teardown closure that closes their two sessions. The TLS and WebSocket
// factories finish their handshakes before they return, with one side on another task. Kinds()
// pairs each factory with the flags in which that type's behaviour differs from the table's
// defaults, and the certificates behind C() are shared by the TLS kinds.
struct Certs {
  testcerts::KeyPair ca = testcerts::MakeCA("conformance CA");
  testcerts::KeyPair server = testcerts::MakeServer(ca);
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
// The keys are made on the first call and kept for the process, so the client's root pool and the
// server's certificate come from the same CA in each TLS kind.
const Certs& C() {
  static Certs c;
  return c;
}

Ends TLSEnds() {
  Ends raw = TCPEnds();
  auto cli = TLSConn::Client(raw.a, C().Client());
  auto srv = TLSConn::Server(raw.b, C().Server());
  // Each side of a handshake waits for messages from the other. Run one after the other on this
  // thread, the first would never return.
  Async<Error> shake([srv] { return srv->Handshake(); });
  Error cerr = cli->Handshake();
  auto serr = shake.Wait();
  EXPECT_TRUE(cerr.ok()) << cerr.Text();
  EXPECT_TRUE(serr && serr->ok());
  return Ends{cli, srv, {}};
}

// Two multiplexer sessions over a socket pair; `bounded` opens the streams
// with the bounded operations.
struct MuxEnds {
  mux::SessionPtr client, server;
  mux::StreamPtr out, in;
  std::vector<std::function<void()>> teardown;
};
// The client opens and the server accepts, so `out` is the client's end of the stream and `in` the
// server's.
MuxEnds MakeMux(bool bounded) {
  MuxEnds m;
  auto config = mux::testing::TestConfig();
  auto pair = SocketPair();
  EXPECT_TRUE(pair.ok());
  m.client = *mux::Client(pair->a, config);
  m.server = *mux::Server(pair->b, config);
  if (bounded) {
    m.out = *m.client->OpenStreamContext(Context::Background());
    m.in = *m.server->AcceptStreamContext(Context::Background());
  } else {
    m.out = *m.client->OpenStream();
    m.in = *m.server->AcceptStream();
  }
  // The closure holds its own references to both sessions: they must outlive the MuxEnds, which is
  // a local of the factories, until the suite runs the teardown.
  m.teardown = {[c = m.client, s = m.server] {
    c->Close();
    s->Close();
  }};
  return m;
}

Ends StreamEnds() {
  MuxEnds m = MakeMux(false);
  return Ends{m.out, m.in, m.teardown};
}

Ends BoundedEnds() {
  MuxEnds m = MakeMux(true);
  return Ends{m.out, m.in, m.teardown};
}

Ends ContextConnEnds() {
  MuxEnds m = MakeMux(true);
  return Ends{m.out->ContextConn(Context::Background()), m.in->ContextConn(Context::Background()),
              m.teardown};
}

Ends StreamTLSEnds() {
  MuxEnds m = MakeMux(true);
  auto cli = m.out->TLSClient(Context::Background(), C().Client());
  auto srv = m.in->TLSServer(Context::Background(), C().Server());
  // As in TLSEnds the two handshakes must overlap; here their records travel as data of the one
  // stream.
  Async<Error> shake([srv] { return srv->Handshake(); });
  Error cerr = cli->Handshake();
  auto serr = shake.Wait();
  EXPECT_TRUE(cerr.ok()) << cerr.Text();
  EXPECT_TRUE(serr && serr->ok());
  return Ends{cli, srv, m.teardown};
}

Ends WebSocketEnds() {
  auto pair = SocketPair();
  EXPECT_TRUE(pair.ok());
  // Accepting waits for the upgrade request that the dial below sends, and the dial waits for the
  // answer, so accepting needs a task of its own.
  Async<Result<WebSocketConnPtr>> accepted(
      [b = pair->b] { return AcceptWebSocket(Context::Background(), b); });
  WebSocketDialOptions o;
  // The hook ignores the address it is given and returns the connected socket, so the host in the
  // URL is never looked up.
  o.dial = [a = pair->a](const Context&, std::string_view) -> Result<ConnPtr> { return a; };
  auto ws = DialWebSocket(Context::Background(), "ws://peer.test/stream", o);
  EXPECT_TRUE(ws.ok()) << ws.err().Text();
  auto srv = accepted.Wait();
  EXPECT_TRUE(srv && srv->ok());
  return Ends{std::make_shared<WebSocketByteConn>(*ws), std::make_shared<WebSocketByteConn>(**srv), {}};
}

std::vector<Kind> Kinds() {
  std::vector<Kind> k;
  k.push_back({.name = "TCP", .make = TCPEnds});
  k.push_back({.name = "Unix", .make = UnixEnds, .unix_sockets = true});
  k.push_back({.name = "TLS", .make = TLSEnds, .write_timeout_leaves_usable = false});
  // The unbounded stream differs from the bounded one below in a single flag,
  // write_deadline_checked_first.
  k.push_back({.name = "MuxStream",
               .make = StreamEnds,
               .close_is_half = true,
               .second_close_reports_closed = false,
               .write_deadline_checked_first = false});
  k.push_back({.name = "BoundedStream",
               .make = BoundedEnds,
               .close_is_half = true,
               .second_close_reports_closed = false});
  k.push_back({.name = "ContextConn",
               .make = ContextConnEnds,
               .close_is_half = true,
               .second_close_reports_closed = false});
  // Mixes both layers: closing is half as for the bare streams, but a second close reports closed,
  // and neither a read nor a write timeout leaves the connection usable.
  k.push_back({.name = "StreamTLS",
               .make = StreamTLSEnds,
               .close_is_half = true,
               .second_close_reports_closed = true,
               .read_timeout_leaves_usable = false,
               .write_timeout_leaves_usable = false});
  k.push_back({.name = "WebSocketBytes",
               .make = WebSocketEnds,
               .write_timeout_leaves_usable = false,
               .close_writer = false});
  return k;
}

// Kinds() only stores function pointers, so registering the tests opens no sockets; the ends are
// built when a test calls make.
INSTANTIATE_TEST_SUITE_P(Every, ConnContract, ::testing::ValuesIn(Kinds()), KindName);

}  // namespace
}  // namespace brm::net
