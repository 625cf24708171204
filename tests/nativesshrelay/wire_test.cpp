/*
 * Checks the line protocol spoken before SSH bytes flow: the request line that is written, the
 * status line that is read back, and the error that carries a failure. One table of status pairs
 * drives both the direct check of allowedStatus and the reading of real lines, so the two cannot
 * drift apart unnoticed. Most reading tests go through a helper that writes the bytes into one end
 * of a socket pair, closes it and runs readStatus on the other end. The tests that need the peer
 * to stay open build their own pair.
 */
#include "nativesshrelay/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "nativesshwire/wire.h"
#include "net/socket.h"

namespace brm::nativesshrelay {
namespace {

using nativesshwire::ErrProtocol;

// One status and reason, with a flag for each side that tells whether that side may send them.
struct Pair {
  std::string status;
  std::string reason;
  bool broker;
  bool installation;
};

// Who may send what, as the peers' contract states it.
const Pair kContract[] = {
    {"ready", "", true, true},
    {"denied", "device_revoked", true, true},
    {"denied", "device_owner_unavailable", true, true},
    {"denied", "missing_broker_capability", true, true},
    {"denied", "force_password_change_required", true, true},
    {"busy", "stream_limit", true, false},
    {"protocol_error", "invalid_preface", true, false},
    {"protocol_error", "invalid_status", false, true},
    {"unsupported", "broker_unsupported", true, false},
    {"unsupported", "unsupported_version", true, true},
    {"unsupported", "installation_unsupported", true, false},
    {"unavailable", "installation_offline", true, false},
    {"unavailable", "dependency_unavailable", true, true},
    {"unavailable", "bastion_not_running", false, true},
    // Pairs nobody may send.
    {"ready", "device_revoked", false, false},
    {"denied", "", false, false},
    {"denied", "stream_limit", false, false},
    {"Ready", "", false, false},
    {"ok", "", false, false},
};

// Feeds `bytes` to readStatus from `side`, the peer then closing its end.
Error ReadStatusFrom(std::string_view side, const std::string& bytes) {
  // Everything is written before reading starts, which works because the inputs are about 1 KiB
  // and fit into the socket's buffer. Closing the writing end gives an incomplete line an end of
  // stream, where readStatus would otherwise wait for more.
  auto pair = net::SocketPair();
  EXPECT_TRUE(pair.ok());
  EXPECT_TRUE(net::WriteString(*pair->a, bytes).err.ok());
  pair->a->Close();
  return readStatus(Context::Background(), *pair->b, side);
}

std::string StatusLine(const std::string& status, const std::string& reason) {
  // The values go in without JSON escaping, so they must not contain quotes or backslashes.
  return R"({"v":1,"status":")" + status + R"(","reason":")" + reason + "\"}\n";
}

TEST(StatusTableTest, PairsPerSide) {
  for (const auto& p : kContract) {
    EXPECT_EQ(allowedStatus(kSideBroker, p.status, p.reason), p.broker) << p.status << "/" << p.reason;
    EXPECT_EQ(allowedStatus(kSideInstallation, p.status, p.reason), p.installation)
        << p.status << "/" << p.reason;
    // A side that is neither broker nor installation may send nothing, not even ready.
    EXPECT_FALSE(allowedStatus("bastion", p.status, p.reason));
  }
}

TEST(ReadStatusTest, EachPairFromEachSide) {
  for (const auto& p : kContract) {
    for (auto [side, allowed] : {std::pair{kSideBroker, p.broker}, {kSideInstallation, p.installation}}) {
      SCOPED_TRACE(std::string(side) + " " + p.status + "/" + p.reason);
      Error err = ReadStatusFrom(side, StatusLine(p.status, p.reason));
      // An allowed ready is the one pair that reads as success; the other allowed pairs are
      // well-formed refusals and come back as errors.
      if (allowed && p.status == "ready") {
        EXPECT_TRUE(err.ok()) << err.Text();
        continue;
      }
      ASSERT_FALSE(err.ok());
      const ResultError* re = err.As<ResultError>();
      ASSERT_NE(re, nullptr);
      EXPECT_EQ(re->Side, side);
      EXPECT_EQ(re->Phase, "status");
      // An allowed refusal keeps the peer's own status and reason and has no cause. A pair the
      // side may not send is replaced: bastion_not_running from the broker reads as
      // protocol_error/invalid_status, with ErrProtocol as its cause.
      if (allowed) {
        EXPECT_EQ(re->Status, p.status);
        EXPECT_EQ(re->Reason, p.reason);
        EXPECT_TRUE(re->Cause.ok());
        EXPECT_EQ(err.Text(), std::string(side) + "/status: " + p.status + "/" + p.reason);
      } else {
        EXPECT_EQ(re->Status, "protocol_error");
        EXPECT_EQ(re->Reason, "invalid_status");
        EXPECT_TRUE(re->Cause.SameAs(ErrProtocol));
        EXPECT_TRUE(err.Is(ErrProtocol));
      }
    }
  }
}

TEST(ReadStatusTest, LineShapes) {
  // Pads the object to 1023 bytes, so that the newline is byte 1024. That line is accepted, and
  // the same line with one more space is not, which pins the limit at 1024 bytes including the
  // newline.
  const std::string k1023(1023 - std::string(R"({"v":1,"status":"ready","reason":""})").size(), ' ');
  struct Case {
    std::string bytes;
    bool ok;
  };
  // Key order, blanks and a carriage return before the newline do not matter. The keys themselves
  // are strict: an extra, repeated or missing one fails, as do a null reason and a version written
  // as 1.0. A complete object without its newline fails too.
  const Case cases[] = {
      {R"({"reason":"","v":1,"status":"ready"})"
       "\n",
       true},
      {" {\t\"v\" : 1 , \"status\" : \"ready\" , \"reason\" : \"\" } \r\n", true},
      {R"({"v":1,"status":"ready","reason":""})" + k1023 + "\n", true},
      {R"({"v":1,"status":"ready","reason":""})" + k1023 + " \n", false},
      {R"({"v":1,"status":"ready","reason":"","extra":""})"
       "\n",
       false},
      {R"({"v":1,"status":"ready","status":"ready","reason":""})"
       "\n",
       false},
      {R"({"v":1,"status":"ready"})"
       "\n",
       false},
      {R"({"v":1,"status":"ready","reason":null})"
       "\n",
       false},
      {R"({"v":2,"status":"ready","reason":""})"
       "\n",
       false},
      {R"({"v":1.0,"status":"ready","reason":""})"
       "\n",
       false},
      {R"({"v":1,"status":"ready","reason":""}x)"
       "\n",
       false},
      {R"({"v":1,"status":"ready","reason":""})", false},  // cut off by end of stream
      {std::string(1024, ' '), false},
      {"\n", false},
  };
  for (const auto& c : cases) {
    // The trace is cut because some cases are over 1000 bytes, mostly blanks.
    SCOPED_TRACE(c.bytes.substr(0, 80));
    Error err = ReadStatusFrom(kSideBroker, c.bytes);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.Text();
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), "broker/status: protocol_error/invalid_status");
    EXPECT_TRUE(err.Is(ErrProtocol));
  }
}

TEST(ReadStatusTest, LeavesTheBytesAfterTheLine) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.ok());
  // Both parts go out in one write, so the SSH bytes are already waiting while the status line is
  // read. A reader that fetched more than the line would take them away from the relayed session,
  // whose first bytes they are.
  ASSERT_TRUE(net::WriteString(*pair->a, StatusLine("ready", "") + "SSH-2.0-x\r\n").err.ok());
  ASSERT_TRUE(readStatus(Context::Background(), *pair->b, kSideInstallation).ok());
  std::string rest;
  ASSERT_TRUE(net::ReadSome(*pair->b, rest, 64).err.ok());
  EXPECT_EQ(rest, "SSH-2.0-x\r\n");
}

TEST(ReadStatusTest, EndOfStreamAndSilentPeerAreUnavailable) {
  // An end before the first byte counts as an unavailable peer, unlike a line cut off in the
  // middle, which is a protocol error.
  Error eof = ReadStatusFrom(kSideInstallation, "");
  ASSERT_NE(eof.As<ResultError>(), nullptr);
  EXPECT_EQ(eof.Text(), "installation/status: unavailable/dependency_unavailable");
  EXPECT_TRUE(eof.As<ResultError>()->Cause.SameAs(ErrEOF));

  // Here the other end stays open and sends nothing, so the context's deadline alone can end the
  // read.
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto start = Now();
  Error err = readStatus(ctx, *pair->b, kSideBroker);
  cancel();
  // The bound is far above the 50 ms timeout, so a slow machine passes while a read that ignores
  // the context does not.
  EXPECT_LT(Now() - start, 2s);
  ASSERT_NE(err.As<ResultError>(), nullptr);
  EXPECT_EQ(err.Text(), "broker/status: unavailable/dependency_unavailable");
  EXPECT_TRUE(err.Is(context::DeadlineExceeded));
  EXPECT_TRUE(err.Timeout());
}

TEST(RequestTest, LineBytesAndWrite) {
  // The bytes are pinned exactly, with key order and newline, because the peer parses this line.
  EXPECT_EQ(requestLine(kModeProbe), "{\"v\":1,\"mode\":\"probe\"}\n");
  EXPECT_EQ(requestLine(kModeOpen), "{\"v\":1,\"mode\":\"open\"}\n");

  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(writeRequest(Context::Background(), *pair->a, kModeOpen).ok());
  // ReadAll needs the end of the stream to return, and the closed end then serves for the failing
  // write below.
  pair->a->Close();
  auto got = net::ReadAll(*pair->b);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "{\"v\":1,\"mode\":\"open\"}\n");

  // Writing to a closed connection is the installation's request failure.
  Error err = writeRequest(Context::Background(), *pair->a, kModeProbe);
  const ResultError* re = err.As<ResultError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(err.Text(), "installation/request: unavailable/dependency_unavailable");
  // There must be a cause, but its text is left open since it comes from the socket layer. Unwrap
  // has to lead to that same cause from both the ResultError and the Error around it.
  EXPECT_FALSE(re->Cause.ok());
  EXPECT_TRUE(re->Unwrap().SameAs(re->Cause));
  EXPECT_TRUE(err.Unwrap().SameAs(re->Cause));
}

TEST(ResultErrorTest, TextAndCause) {
  const Error cause = Error::New("boom");
  Error err = NewResultError("broker", "open", "busy", "stream_limit", cause);
  // The text leaves the cause out, so "boom" can be reached through Is and Unwrap but is not
  // printed.
  EXPECT_EQ(err.Text(), "broker/open: busy/stream_limit");
  EXPECT_TRUE(err.Is(cause));
  Error wrapped = Error::Wrap("native ssh", err);
  // As looks through the added context, so callers can still read side, phase, status and reason
  // from a wrapped error.
  const ResultError* re = wrapped.As<ResultError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Text(), "broker/open: busy/stream_limit");
  // Without a cause, Unwrap gives an ok Error, which ends the chain.
  EXPECT_TRUE(NewResultError("a", "b", "c", "d").Unwrap().ok());
}

}  // namespace
}  // namespace brm::nativesshrelay
