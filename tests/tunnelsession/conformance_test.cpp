// The connection contract's suite over the stream a native SSH opener hands
// out, whose Close is an abort; its peer is a plain bounded stream, as the
// broker's side would be.
#include <gtest/gtest.h>

#include "mux/config.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "tests/testing/conn_conformance.h"
#include "tunnelsession/native_ssh_reset.h"

namespace brm::tunnelsession {
namespace {

using namespace net::conformance;

Ends NativeEnds() {
  auto config = mux::DefaultConfig();
  config->EnableKeepAlive = false;
  config->LogOutput = mux::DiscardLogOutput();
  auto pair = net::SocketPair();
  EXPECT_TRUE(pair.ok());
  mux::SessionPtr client = *mux::Client(pair->a, config);
  mux::SessionPtr server = *mux::Server(pair->b, config);
  mux::StreamPtr out = *client->OpenStreamContext(Context::Background());
  mux::StreamPtr in = *server->AcceptStreamContext(Context::Background());
  return Ends{std::make_shared<nativeStream>(out), in, {[client, server] {
                client->Close();
                server->Close();
              }}};
}

std::vector<Kind> Kinds() {
  return {{.name = "NativeSSHStream",
           .make = NativeEnds,
           .second_close_reports_closed = false,
           .close_resets = true}};
}

INSTANTIATE_TEST_SUITE_P(Every, ConnContract, ::testing::ValuesIn(Kinds()), KindName);

}  // namespace
}  // namespace brm::tunnelsession
