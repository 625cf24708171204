// Gather writes: several buffers written as one Write of their concatenation.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/conn.h"
#include "net/socket.h"

namespace brm::net {
namespace {

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Filled(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 97);
  return s;
}

TEST(GatherWrite, SocketDeliversTheBuffersInOrderThroughPartialSends) {
  // Far more than a socket buffer holds, so the kernel takes the buffers in
  // pieces that end inside them; empty buffers in between send nothing.
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok()) << pair.err().Text();
  const std::vector<std::string> parts = {Filled(12, 'a'), "", Filled(3 << 20, 'b'),
                                          Filled(1, 'c'),  "", Filled(5 << 20, 'd')};
  std::string want;
  for (const auto& p : parts) want += p;
  std::string got;
  std::thread reader([&] {
    auto all = ReadAll(*pair->b, want.size());
    if (all.ok()) got = *all;
  });
  std::vector<std::span<const uint8_t>> bufs;
  for (const auto& p : parts) bufs.push_back(View(p));
  IOResult w = pair->a->WriteGather(bufs);
  EXPECT_TRUE(w.err.ok()) << w.err.Text();
  EXPECT_EQ(w.n, want.size());
  reader.join();
  EXPECT_TRUE(got == want) << "received " << got.size() << " of " << want.size() << " bytes, or out of order";
}

TEST(GatherWrite, FailsWithTheCountHandedOnAfterThePeerCloses) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  pair->b->Close();
  const std::string big = Filled(8 << 20, 'x');
  const std::span<const uint8_t> bufs[2] = {View(big), View(big)};
  IOResult w = pair->a->WriteGather(bufs);
  EXPECT_FALSE(w.err.ok());
  EXPECT_LT(w.n, 2 * big.size());
}

// Records each Write it is given.
class recordingConn : public Conn {
 public:
  std::vector<std::string> writes;
  IOResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
  IOResult Write(std::span<const uint8_t> buf) override {
    writes.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
};

TEST(GatherWrite, WithoutItsOwnGatherAConnGetsOneWriteOfTheConcatenation) {
  // One Write, so types that frame each Write (one WebSocket message, one
  // TLS record run) frame the whole.
  recordingConn c;
  const std::string head = "head", body = Filled(70000, 'q');
  const std::span<const uint8_t> bufs[3] = {View(head), {}, View(body)};
  IOResult w = c.WriteGather(bufs);
  EXPECT_TRUE(w.err.ok());
  EXPECT_EQ(w.n, head.size() + body.size());
  ASSERT_EQ(c.writes.size(), 1u);
  EXPECT_TRUE(c.writes[0] == head + body);
}

}  // namespace
}  // namespace brm::net
