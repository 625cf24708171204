/*
 * Checks the helpers that a line-based JSON handshake is built from: strict object decoding,
 * feature limits, UTF-8 validation, reading one line, writing, and running a step under a
 * deadline. Decoding tests feed literal text and expect one protocol error for whatever is
 * malformed. Line and phase tests use a real socket pair where blocking matters, and a scripted
 * connection where an exact error or short count is needed. The phase tests rely on deadlines set
 * on the connection, since their blocking steps ignore the context they are given.
 */
#include "nativesshwire/wire.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/timer.h"
#include "net/socket.h"

namespace brm::nativesshwire {
namespace {

// A connection with scripted reads and writes, for failures a socket cannot
// be made to produce.
class ScriptedConn : public net::Conn {
 public:
  // One chunk for Read to hand out. The error comes with the chunk's last bytes: {"ab", boom} read
  // one byte at a time gives 'a' with no error, then 'b' with boom.
  struct ReadStep {
    std::string data;
    Error err;
  };
  std::deque<ReadStep> reads;
  std::vector<net::IOResult> writes;  // answers to Write calls, in order
  // Returned by both deadline setters, though just the read side is recorded in deadlines.
  Error deadline_err;
  std::vector<Deadline> deadlines;

  net::IOResult Read(std::span<uint8_t> buf) override {
    // Running out of steps means end of stream, so a script needs no closing EOF step.
    if (reads.empty()) return {0, ErrEOF};
    ReadStep& s = reads.front();
    size_t n = std::min(buf.size(), s.data.size());
    std::copy_n(s.data.begin(), n, buf.begin());
    s.data.erase(0, n);
    // A chunk larger than the buffer stays at the front, and its error is held back until the rest
    // is taken.
    if (!s.data.empty()) return {n, {}};
    // Copied before pop_front, which destroys the step that s refers to.
    Error err = s.err;
    reads.pop_front();
    return {n, err};
  }
  net::IOResult Write(std::span<const uint8_t> buf) override {
    // Without a scripted answer the whole buffer counts as written.
    if (writes.empty()) return {buf.size(), {}};
    net::IOResult r = writes.front();
    writes.erase(writes.begin());
    return r;
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(Deadline t) override {
    deadlines.push_back(t);
    return deadline_err;
  }
  Error SetWriteDeadline(Deadline) override { return deadline_err; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
};

// Three required members and one optional: the last argument of Object lists the names that may be
// absent.
struct Decoded {
  int64_t v = 0;
  std::string status;
  std::string reason;
  std::vector<std::string> features;
  Error Decode(std::string_view line) {
    return Object(line, {{"v", &v}, {"status", &status}, {"reason", &reason}, {"features", &features}},
                  {"features"});
  }
};

TEST(ObjectTest, AcceptsWellFormedObjects) {
  struct Case {
    const char* line;
    int64_t v;
    const char* status;
    size_t features;
  };
  const Case cases[] = {
      {R"({"v":1,"status":"ready","reason":""})", 1, "ready", 0},
      {R"({"reason":"","status":"ready","v":1})", 1, "ready", 0},
      {" { \"v\" : 1 ,\t\"status\":\"busy\", \"reason\" : \"x\" } \r", 1, "busy", 0},
      {R"({"v":-0,"status":"é","reason":"","features":["a","b"]})", 0, "é", 2},
      {R"({"\u0076":7,"status":"","reason":"","features":[]})", 7, "", 0},
      {"{\"v\":1,\"status\":\"ready\",\"reason\":\"\"}\n", 1, "ready", 0},
  };
  for (const auto& c : cases) {
    Decoded d;
    EXPECT_TRUE(d.Decode(c.line).ok()) << c.line;
    EXPECT_EQ(d.v, c.v) << c.line;
    EXPECT_EQ(d.status, c.status) << c.line;
    EXPECT_EQ(d.features.size(), c.features) << c.line;
  }
}

TEST(ObjectTest, EveryMalformedObjectIsTheProtocolError) {
  // In rough order: not an object or cut short, trailing data, unknown, duplicate or missing
  // members, null, wrong types, bad number and quote syntax, bad UTF-8. An integer takes neither
  // 1.0 nor 1e0, and twenty nines overflow int64. The bytes ed a0 80 encode a surrogate, and the
  // last case puts an overlong sequence after a complete object.
  const std::string cases[] = {
      "",
      "   ",
      "[]",
      "\"v\"",
      "null",
      "{",
      R"({"v":1,"status":"ready","reason":""} x)",
      R"({"v":1,"status":"ready","reason":""}{})",
      R"({"v":1,"status":"ready","reason":"","extra":1})",
      R"({"v":1,"v":1,"status":"ready","reason":""})",
      R"({"v":1,"status":"ready"})",
      R"({"v":1,"status":"ready","reason":null})",
      R"({"v":1,"status":"ready","reason": null })",
      R"({"v":1,"status":"ready","reason":"","features":null})",
      R"({"v":"1","status":"ready","reason":""})",
      R"({"v":1.0,"status":"ready","reason":""})",
      R"({"v":1e0,"status":"ready","reason":""})",
      R"({"v":true,"status":"ready","reason":""})",
      R"({"v":99999999999999999999,"status":"ready","reason":""})",
      R"({"v":1,"status":1,"reason":""})",
      R"({"v":1,"status":["ready"],"reason":""})",
      R"({"v":1,"status":"ready","reason":"","features":"a"})",
      R"({"v":1,"status":"ready","reason":"","features":["a",null]})",
      R"({"v":1,"status":"ready","reason":"","features":["a",1]})",
      R"({"v":01,"status":"ready","reason":""})",
      R"({'v':1,"status":"ready","reason":""})",
      "{\"v\":1,\"status\":\"re\xff\",\"reason\":\"\"}",
      "{\"v\":1,\"status\":\"\xed\xa0\x80\",\"reason\":\"\"}",
      "{\"v\":1,\"status\":\"ready\",\"reason\":\"\"}\xc0\xaf",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Decoded d;
    Error err = d.Decode(cases[i]);
    // The index is printed because several inputs are blank or hold bytes that do not display.
    EXPECT_TRUE(err.SameAs(ErrProtocol))
        << i << ": " << cases[i] << " -> " << (!err.ok() ? err.Text() : "ok");
  }
}

TEST(ObjectTest, OptionalMembersAndOtherDestinations) {
  bool flag = false;
  double ratio = 0;
  JSON any;
  // The destination's type decides which JSON value fits: 1.5 is fine for a double, while an
  // int64_t refuses even 1.0. A JSON destination takes a nested value whole.
  EXPECT_TRUE(Object(R"({"flag":true,"ratio":1.5,"any":{"k":[1]}})",
                     {{"flag", &flag}, {"ratio", &ratio}, {"any", &any}})
                  .ok());
  EXPECT_TRUE(flag);
  EXPECT_EQ(ratio, 1.5);
  EXPECT_EQ(any["k"][0], 1);
  // The same empty object passes when flag is listed as optional and fails when it is not. Below,
  // the number 1 is not converted to a bool.
  EXPECT_TRUE(Object("{}", {{"flag", &flag}}, {"flag"}).ok());
  EXPECT_TRUE(Object("{}", {{"flag", &flag}}).SameAs(ErrProtocol));
  EXPECT_TRUE(Object(R"({"flag":1})", {{"flag", &flag}}).SameAs(ErrProtocol));
}

TEST(FeaturesTest, Limits) {
  EXPECT_TRUE(Features({}).ok());
  // Eight names of up to 64 bytes are the most allowed, and repeated names are accepted.
  EXPECT_TRUE(Features(std::vector<std::string>(8, "native_ssh_v1")).ok());
  EXPECT_TRUE(Features({std::string(64, 'a')}).ok());
  EXPECT_TRUE(Features(std::vector<std::string>(9, "f")).SameAs(ErrProtocol));
  // The overlong name comes second, so checking just the first entry would not pass.
  EXPECT_TRUE(Features({"ok", std::string(65, 'a')}).SameAs(ErrProtocol));
  EXPECT_TRUE(Features({"\xff"}).SameAs(ErrProtocol));
}

TEST(ValidUTF8Test, Forms) {
  EXPECT_TRUE(ValidUTF8(""));
  // Covers one- to four-byte forms, ending with f4 8f bf bf, which is U+10FFFF, the highest code
  // point.
  EXPECT_TRUE(ValidUTF8("aé€\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
  // A lone continuation byte, overlong two- and three-byte forms, a surrogate, U+110000, a lead
  // byte that is never valid, and two sequences cut off by the end of the text.
  for (const char* bad : {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xf5\x80\x80\x80", "\xe2\x82", "a\xc3"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << HexLower(bad);
  }
}

TEST(LineTest, ReadsUpToLFAndLeavesTheRest) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(net::WriteString(*pair->a, "first\r\nsecond\nSSH-2.0").err.ok());
  // Closing the writer leaves the sent bytes readable and then ends the stream, which the last two
  // reads depend on.
  pair->a->Close();
  auto l1 = Line(*pair->b, 1024);
  ASSERT_TRUE(l1.ok());
  // Just the LF is stripped; a CR before it stays in the line.
  EXPECT_EQ(*l1, "first\r");
  auto l2 = Line(*pair->b, 7);  // six bytes and the LF fit exactly
  ASSERT_TRUE(l2.ok());
  EXPECT_EQ(*l2, "second");
  // The bytes after the line were not consumed; cut off by end of stream.
  auto l3 = Line(*pair->b, 1024);
  EXPECT_TRUE(l3.err().SameAs(ErrProtocol));
  // End of stream before the first byte is reported as it is.
  auto l4 = Line(*pair->b, 1024);
  EXPECT_TRUE(l4.err().SameAs(ErrEOF));
}

TEST(LineTest, LimitAndReadErrors) {
  const std::string long_line(1023, 'x');
  {
    ScriptedConn c;
    // 1023 bytes plus the LF make exactly 1024, so the limit counts the LF.
    c.reads.push_back({long_line + "\n", {}});
    auto l = Line(c, 1024);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->size(), 1023u);
  }
  {
    ScriptedConn c;
    c.reads.push_back({long_line + "x\n", {}});
    EXPECT_TRUE(Line(c, 1024).err().SameAs(ErrProtocol));
    EXPECT_EQ(c.reads.front().data, "\n");  // stopped at the limit
  }
  const Error boom = Error::New("boom");
  {
    ScriptedConn c;
    c.reads.push_back({"", boom});
    EXPECT_TRUE(Line(c, 1024).err().SameAs(boom));
  }
  {
    ScriptedConn c;
    // Unlike an end of stream inside a line, which becomes ErrProtocol, another read error is
    // passed on unchanged even after some bytes have arrived.
    c.reads.push_back({"ab", boom});
    EXPECT_TRUE(Line(c, 1024).err().SameAs(boom));
  }
  {
    // A byte delivered together with the error still counts.
    ScriptedConn c;
    c.reads.push_back({"\n", ErrEOF});
    auto l = Line(c, 1024);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(*l, "");
  }
}

TEST(WriteTest, ErrorsAndShortWrites) {
  const Error boom = Error::New("boom");
  ScriptedConn c;
  // One answer per call: 3 of 5 bytes without an error becomes ErrShortWrite, a reported error
  // takes precedence over the short count, and 5 of 5 succeeds. A retry after the short write
  // would use up the second answer and upset the next check.
  c.writes = {{3, {}}, {1, boom}, {5, {}}};
  EXPECT_TRUE(Write(c, "hello").SameAs(ErrShortWrite));
  EXPECT_TRUE(Write(c, "hello").SameAs(boom));
  EXPECT_TRUE(Write(c, "hello").ok());
}

TEST(PhaseTest, SilentPeerEndsWithTheDeadlineAndDeadlinesAreCleared) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.ok());
  auto& conn = *pair->b;
  auto start = Now();
  // The step ignores its context, so the connection's deadline has to end the read. The caller
  // still sees the context's error.
  Error err = PhaseWithin(Context::Background(), conn, 50ms, [&](const Context&) {
    uint8_t b;
    return conn.Read(std::span<uint8_t>(&b, 1)).err;
  });
  auto elapsed = Now() - start;
  EXPECT_TRUE(err.Is(context::DeadlineExceeded)) << err.Text();
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, 2s);

  // The deadline is cleared afterwards: a plain read waits for late data.
  std::thread writer([&] {
    std::this_thread::sleep_for(80ms);
    (void)net::WriteString(*pair->a, "x");
  });
  uint8_t b = 0;
  // The 50 ms deadline has already passed here, so if it were still set this read would fail
  // instead of receiving the byte.
  net::IOResult r = conn.Read(std::span<uint8_t>(&b, 1));
  writer.join();
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(b, 'x');
}

TEST(PhaseTest, ParentDeadlineAndCancellation) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.ok());
  auto& conn = *pair->b;
  // Nothing is written to the other end, so this blocks until the phase interrupts the connection.
  auto read_one = [&](const Context&) {
    uint8_t b;
    return conn.Read(std::span<uint8_t>(&b, 1)).err;
  };
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    auto start = Now();
    Error err = Phase(ctx, conn, read_one);
    EXPECT_TRUE(err.Is(context::DeadlineExceeded)) << err.Text();
    EXPECT_LT(Now() - start, 2s);
    cancel();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancels while the read is blocked, with no parent deadline that could end it instead.
    Timer t = AfterFuncAt(Now() + 30ms, cancel);
    Error err = Phase(ctx, conn, read_one);
    EXPECT_TRUE(err.SameAs(context::Canceled)) << err.Text();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // A context that has already ended must stop the phase before the step runs.
    cancel();
    bool ran = false;
    Error err = Phase(ctx, conn, [&](const Context&) {
      ran = true;
      return Error();
    });
    EXPECT_TRUE(err.SameAs(context::Canceled));
    EXPECT_FALSE(ran);
  }
}

TEST(PhaseTest, StepResultAndDeadlineHandling) {
  const Error boom = Error::New("boom");
  ScriptedConn c;
  Deadline seen;
  Error err = Phase(Context::Background(), c, [&](const Context& ctx) {
    seen = ctx.GetDeadline();
    return boom;
  });
  EXPECT_TRUE(err.SameAs(boom));
  ASSERT_TRUE(seen.has_value());
  // Now() is read after the phase, so it can only push the upper bound later; the lower bound
  // leaves one second for the time spent in between.
  EXPECT_LE(*seen, Now() + kPhaseTimeout);
  EXPECT_GT(*seen, Now() + kPhaseTimeout - 1s);
  // Set to the step's deadline first, cleared last.
  ASSERT_GE(c.deadlines.size(), 2u);
  EXPECT_EQ(c.deadlines.front(), seen);
  EXPECT_EQ(c.deadlines.back(), std::nullopt);

  ScriptedConn failing;
  // If the deadline cannot be set, the step must not start, since nothing would then limit how
  // long it blocks.
  failing.deadline_err = boom;
  bool ran = false;
  err = Phase(Context::Background(), failing, [&](const Context&) {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(err.SameAs(boom));
  EXPECT_FALSE(ran);
}

TEST(PhaseResultTest, ContextErrorWins) {
  const Error boom = Error::New("boom");
  // While the context is live, the step's own result passes through, error or success.
  EXPECT_TRUE(PhaseResult(Context::Background(), boom).SameAs(boom));
  EXPECT_TRUE(PhaseResult(Context::Background(), {}).ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(PhaseResult(ctx, boom).SameAs(context::Canceled));
  // Even a successful step is reported as canceled once the context has ended.
  EXPECT_TRUE(PhaseResult(ctx, {}).SameAs(context::Canceled));
}

}  // namespace
}  // namespace brm::nativesshwire
