#include "net/bufio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace brm::net {
namespace {

// A connection that hands out scripted chunks, then a final error.
class ScriptConn : public Conn {
 public:
  ScriptConn(std::deque<std::string> chunks, Error end = ErrEOF) : chunks_(std::move(chunks)), end_(end) {}
  IOResult Read(std::span<uint8_t> buf) override {
    ++reads;
    last_read_size = buf.size();
    if (chunks_.empty()) return {0, end_};
    std::string& c = chunks_.front();
    size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return {n, {}};
  }
  IOResult Write(std::span<const uint8_t> buf) override { return {buf.size(), {}}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  int reads = 0;
  size_t last_read_size = 0;

 private:
  std::deque<std::string> chunks_;
  Error end_;
};

TEST(BufReader, PeekDoesNotConsumeAndReportsShortfall) {
  ScriptConn c({"ab", "cdef", "gh"});
  BufReader r(c, 16);
  auto p = r.Peek(5);
  EXPECT_TRUE(p.err.ok());
  EXPECT_EQ(p.bytes, "abcde");  // filled across two reads
  EXPECT_EQ(r.Buffered(), 6u);
  EXPECT_EQ(*r.ReadByte(), 'a');
  // More than the buffer holds.
  auto big = r.Peek(17);
  EXPECT_TRUE(big.err.SameAs(ErrBufferFull));
  EXPECT_EQ(big.bytes, "bcdefgh");
  // More than the stream holds: what there is, plus EOF.
  auto tail = r.Peek(10);
  EXPECT_TRUE(tail.err.Is(ErrEOF));
  EXPECT_EQ(tail.bytes, "bcdefgh");
  EXPECT_EQ(r.Discard(3), 3u);
  std::string rest(10, '\0');
  IOResult got = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(rest.data()), rest.size()));
  EXPECT_EQ(rest.substr(0, got.n), "efgh");
  EXPECT_TRUE(got.err.ok());
  EXPECT_TRUE(r.ReadByte().err().Is(ErrEOF));
}

TEST(BufReader, ReadSliceAndReadString) {
  ScriptConn c({"line one\nli", "ne two\n", "0123456789abcdefXYZ\npartial"});
  BufReader r(c, 16);
  auto a = r.ReadSlice('\n');
  EXPECT_TRUE(a.err.ok());
  EXPECT_EQ(a.bytes, "line one\n");
  auto b = r.ReadSlice('\n');
  EXPECT_TRUE(b.err.ok());
  EXPECT_EQ(b.bytes, "line two\n");
  // A line longer than the buffer: the full buffer, consumed, with ErrBufferFull.
  auto full = r.ReadSlice('\n');
  EXPECT_TRUE(full.err.SameAs(ErrBufferFull));
  EXPECT_EQ(full.bytes, "0123456789abcdef");
  auto s = r.ReadString('\n');
  EXPECT_TRUE(s.err.ok());
  EXPECT_EQ(s.text, "XYZ\n");
  // The stream ends before the delimiter: the text with EOF.
  auto last = r.ReadString('\n');
  EXPECT_TRUE(last.err.Is(ErrEOF));
  EXPECT_EQ(last.text, "partial");
}

TEST(BufReader, ReadStringLimitAndLongLines) {
  std::string long_line(100, 'x');
  ScriptConn c({long_line + "\n", "abcdefgh\nrest\n"});
  BufReader r(c, 16);
  auto whole = r.ReadString('\n');  // longer than the buffer, no limit
  EXPECT_TRUE(whole.err.ok());
  EXPECT_EQ(whole.text, long_line + "\n");
  auto cut = r.ReadString('\n', 5);
  EXPECT_TRUE(cut.err.SameAs(ErrBufferFull));
  EXPECT_EQ(cut.text, "abcde");
  auto exact = r.ReadString('\n', 4);  // "fgh\n" fits exactly
  EXPECT_TRUE(exact.err.ok());
  EXPECT_EQ(exact.text, "fgh\n");
  EXPECT_EQ(r.ReadString('\n').text, "rest\n");
}

TEST(BufReader, LargeReadBypassesBufferAndErrorsAreDeliveredOnce) {
  const Error boom = Error::New("boom");
  ScriptConn c({std::string(64, 'a'), "tail"}, boom);
  BufReader r(c, 16);
  std::vector<uint8_t> buf(32);
  IOResult got = r.Read(buf);
  EXPECT_EQ(got.n, 32u);
  EXPECT_EQ(c.last_read_size, 32u);  // straight into the caller's buffer
  EXPECT_EQ(r.Buffered(), 0u);
  // A small read fills the buffer once.
  std::vector<uint8_t> small(4);
  got = r.Read(small);
  EXPECT_EQ(got.n, 4u);
  EXPECT_EQ(c.last_read_size, 16u);
  EXPECT_EQ(r.Buffered(), 12u);
  EXPECT_EQ(r.Discard(100), 32u);  // 12 buffered + 16 + "tail"
  // The error that stopped Discard comes with the next read, once.
  EXPECT_TRUE(r.Read(small).err.SameAs(boom));
  int before = c.reads;
  EXPECT_TRUE(r.Read(small).err.SameAs(boom));
  EXPECT_EQ(c.reads, before + 1);  // asked the connection again
  EXPECT_EQ(r.Read({}).n, 0u);
}

TEST(BufReader, EmptyReadsGiveUp) {
  class Empty : public ScriptConn {
   public:
    Empty() : ScriptConn({}) {}
    IOResult Read(std::span<uint8_t>) override { return {0, {}}; }
  } c;
  BufReader r(c, 16);
  auto b = r.ReadByte();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.err().Text(), "multiple Read calls return no data or error");
}

}  // namespace
}  // namespace brm::net
