// The connection contract's suite over the proxy's buffered browser
// connection: reads come through the intake's reader, everything else goes
// to the socket under it.
#include <gtest/gtest.h>

#include "tests/testing/conn_conformance.h"
#include "tunnelproxy/buffered_conn.h"
#include "tunnelproxy/request_reader.h"

namespace brm::tunnelproxy {
namespace {

using namespace net::conformance;

Ends BufferedEnds() {
  Ends raw = TCPEnds();
  auto wrap = [](const net::ConnPtr& c) { return std::make_shared<bufferedConn>(c, RequestReader::New(c)); };
  return Ends{wrap(raw.a), wrap(raw.b), raw.teardown};
}

std::vector<Kind> Kinds() { return {{.name = "BufferedConn", .make = BufferedEnds}}; }

INSTANTIATE_TEST_SUITE_P(Every, ConnContract, ::testing::ValuesIn(Kinds()), KindName);

}  // namespace
}  // namespace brm::tunnelproxy
