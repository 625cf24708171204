#include "tunnelproxy/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memconn.h"

namespace brm::tunnelproxy {
namespace {

using testing::MemConn;

struct Outcome {
  int status = 0;    // 0: accepted; 400 or 413: refused; -1: end of stream (silent close)
  std::string text;  // the error text; for an accepted request "METHOD target body"
};

Outcome intake(const std::string& bytes, IntakeLimits limits = {}) {
  auto conn = std::make_shared<MemConn>(bytes);
  ProxyRequest pr = readRequestForProxy(RequestReader::New(conn), limits);
  if (!pr.err.ok()) return {pr.err.Is(ErrEOF) ? -1 : intakeErrorStatus(pr.err), pr.err.Text()};
  FramingVerdict v = validateRequestFraming(pr.req, *pr.reader, limits);
  if (!v.err.ok()) return {v.status, v.err.Text()};
  auto body = net::http::ReadBody(pr.req.body);
  return {0, pr.req.method + " " + pr.req.target + " " + (body.ok() ? *body : "<" + body.err().Text() + ">")};
}

TEST(IntakeTest, RawBytesTable) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string huge_header = "GET / HTTP/1.1\r\nX: " + std::string(kMaxRawHeaderBytes, 'a');
  struct Case {
    std::string name;
    std::string in;
    Outcome want;
    int64_t max_body = kDefaultMaxRequestBody;
  };
  const std::vector<Case> cases = {
      {"plain GET", get, {0, "GET /a "}},
      {"POST with length",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       {0, "POST /p hello"}},
      {"empty stream", "", {-1, "EOF"}},
      {"stream ends inside the head", "GET / HTTP/1.1\r\nHo", {-1, "EOF"}},
      {"head too large", huge_header, {400, "request header too large"}},
      {"two equal lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\na",
       {400, "ambiguous duplicate content-length"}},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {400, "invalid content-length"}},
      {"non-numeric length",
       "POST / HTTP/1.1\r\nContent-Length: 1a\r\n\r\n",
       {400, "invalid content-length"}},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", {400, "invalid content-length"}},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400, "ambiguous content-length and transfer-encoding"}},
      {"length and any transfer coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       {400, "ambiguous content-length and transfer-encoding"}},
      {"request pipelined behind a body",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab" + get,
       {400, "body exceeds content-length"}},
      {"bytes behind a zero length",
       "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nx",
       {400, "body exceeds content-length"}},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", {400, "unexpected EOF"}},
      {"chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {0, "POST / hello"}},
      {"chunked with trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n",
       {0, "POST / ab"}},
      {"chunk extension with token value",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a=b;c\r\nab\r\n0\r\n\r\n",
       {0, "POST / ab"}},
      {"chunk extension with escaped quote",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a=\"x\\\"y\"\r\nab\r\n0\r\n\r\n",
       {0, "POST / ab"}},
      {"space before chunk size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n 2\r\nab\r\n0\r\n\r\n",
       {400, "invalid chunk size"}},
      {"space after chunk size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2 \r\nab\r\n0\r\n\r\n",
       {400, "invalid chunk size"}},
      {"empty chunk size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n;a\r\nab\r\n0\r\n\r\n",
       {400, "invalid chunk size"}},
      {"chunk size not hexadecimal",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2g\r\nab\r\n",
       {400, "invalid chunk size"}},
      {"chunk size overflows",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n",
       {400, "invalid chunk size"}},
      {"chunk too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7ffffffffffffffe\r\n",
       {400, "chunk too large"}},
      {"space after semicolon",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2; a=b\r\nab\r\n0\r\n\r\n",
       {400, "invalid chunk extension"}},
      {"equals without value",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a=\r\nab\r\n0\r\n\r\n",
       {400, "invalid chunk extension"}},
      {"trailing semicolon",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a=b;\r\nab\r\n0\r\n\r\n",
       {400, "invalid chunk extension"}},
      {"two semicolons",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;;a\r\nab\r\n0\r\n\r\n",
       {400, "invalid chunk extension"}},
      {"unterminated quoted value",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a=\"xy\r\nab\r\n0\r\n\r\n",
       {400, "invalid chunk extension"}},
      {"chunk data not followed by CRLF",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       {400, "invalid chunk terminator"}},
      {"bytes behind a chunked body",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get,
       {400, "ambiguous chunked leftovers"}},
      // The HTTP reader folds the line into Host, so no body follows either way.
      {"folded line is left to the HTTP reader",
       "GET / HTTP/1.1\r\nHost: x\r\n Content-Length: 5\r\n\r\n",
       {0, "GET / "}},
      {"line without colon is left to the HTTP reader",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length 5\r\n\r\n",
       {400, "http: bad field"}},
      {"unsupported transfer coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       {400, "http: unsupported transfer encoding: \"gzip\""}},
      {"length over the cap",
       "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789a",
       {413, "request body too large"},
       10},
      {"length at the cap",
       "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789",
       {0, "POST / 0123456789"},
       10},
      {"chunked body over the cap",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n",
       {413, "request body too large"},
       16},
      {"endless chunk line over the cap",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" + std::string(100, 'b'),
       {413, "request body too large"},
       16},
  };
  for (const Case& c : cases) {
    Outcome got = intake(c.in, IntakeLimits{c.max_body});
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.text, c.want.text) << c.name;
  }
}

TEST(IntakeTest, RawHeaderEndedByTwoLineFeeds) {
  MemConn conn("GET / HTTP/1.1\nHost: x\n\nrest");
  net::BufReader br(conn);
  RawBytes head = readRawRequestHeader(br);
  ASSERT_TRUE(head.err.ok()) << head.err.Text();
  EXPECT_EQ(head.bytes, "GET / HTTP/1.1\nHost: x\n\n");
}

TEST(IntakeTest, RawHeaderEndsAtItsFirstBlankLineWhateverTheReadSizes) {
  // The head may reach the intake a byte at a time or together with what
  // follows it; the largest head is the byte limit plus its last byte.
  const std::string filler = "GET / HTTP/1.1\r\nX: ";
  const std::string at_limit =
      filler + std::string(kMaxRawHeaderBytes + 1 - filler.size() - 4, 'a') + "\r\n\r\n";
  const std::string over_limit =
      filler + std::string(kMaxRawHeaderBytes + 2 - filler.size() - 4, 'a') + "\r\n\r\n";
  struct Case {
    std::string name, in, head;
    bool tooLarge = false;
  };
  const std::vector<Case> cases = {
      {"CRLF head then a body", "POST / HTTP/1.1\r\nA: b\r\n\r\nbody", "POST / HTTP/1.1\r\nA: b\r\n\r\n"},
      {"LF CR LF is not the end", "GET / HTTP/1.1\n\r\nA: b\n\nnext", "GET / HTTP/1.1\n\r\nA: b\n\n"},
      {"second request stays behind", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
       "GET /1 HTTP/1.1\r\n\r\n"},
      {"head at the limit", at_limit + "x", at_limit},
      {"head one byte over the limit", over_limit, "", true},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, c.in.size()}) {
      if (chunk == 1 && c.in.size() > 4096) continue;  // a megabyte a byte at a time is slow
      MemConn conn(c.in, chunk);
      net::BufReader br(conn);
      RawBytes head = readRawRequestHeader(br);
      if (c.tooLarge) {
        EXPECT_TRUE(head.err.Is(ErrRequestHeaderTooLarge)) << c.name << " chunk " << chunk;
        continue;
      }
      ASSERT_TRUE(head.err.ok()) << c.name << " chunk " << chunk << ": " << head.err.Text();
      EXPECT_EQ(head.bytes, c.head) << c.name << " chunk " << chunk;
      std::string rest(c.in.size() - c.head.size(), '\0');
      net::IOResult r = br.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(rest.data()), rest.size()));
      EXPECT_EQ(std::string_view(rest).substr(0, r.n), std::string_view(c.in).substr(c.head.size(), r.n))
          << c.name << " chunk " << chunk;
    }
  }
}

TEST(IntakeTest, NeverReadsPastTheCap) {
  // A body announced over the cap is refused before any of it is read; a
  // chunked one stops at the cap.
  auto announced = std::make_shared<MemConn>(
      "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'), 1);
  ProxyRequest pr = readRequestForProxy(RequestReader::New(announced), IntakeLimits{100});
  EXPECT_TRUE(pr.err.Is(ErrRequestBodyTooLarge));
  EXPECT_EQ(announced->Consumed(),
            std::string_view("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n").size());

  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunked = std::make_shared<MemConn>(head + "3e8\r\n" + std::string(1000, 'a') + "\r\n0\r\n\r\n", 1);
  pr = readRequestForProxy(RequestReader::New(chunked), IntakeLimits{100});
  EXPECT_TRUE(pr.err.Is(ErrRequestBodyTooLarge));
  EXPECT_LE(chunked->Consumed(), head.size() + 100);
}

TEST(IntakeTest, PipelinedRequestsWithoutBodiesAreReadOneByOne) {
  auto conn = std::make_shared<MemConn>(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /3 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  RequestReaderPtr reader = RequestReader::New(conn);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    ProxyRequest pr = readRequestForProxy(reader);
    if (pr.err.Is(ErrEOF)) break;
    ASSERT_TRUE(pr.err.ok()) << pr.err.Text();
    FramingVerdict v = validateRequestFraming(pr.req, *pr.reader);
    ASSERT_TRUE(v.err.ok()) << v.err.Text();
    seen.push_back(pr.req.target + "=" + *net::http::ReadBody(pr.req.body));
    reader = pr.reader;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/1=", "/2=", "/3=abc"}));
}

TEST(IntakeTest, BufferedBodyCanBeOpenedAgain) {
  auto conn = std::make_shared<MemConn>(
      "PUT /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ProxyRequest pr = readRequestForProxy(RequestReader::New(conn));
  ASSERT_TRUE(pr.err.ok()) << pr.err.Text();
  ASSERT_TRUE(validateRequestFraming(pr.req, *pr.reader).err.ok());
  EXPECT_EQ(pr.req.content_length, 5);
  EXPECT_EQ(*net::http::ReadBody(pr.req.body), "abcde");
  ASSERT_TRUE(pr.req.get_body);
  auto again = pr.req.get_body();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*net::http::ReadBody(*again), "abcde");
}

TEST(IntakeTest, ContinueAnswersAnHTTP11ClientWaitingWithItsBody) {
  struct Case {
    std::string head, body;
    bool bodyBehindHead;  // the client sent its body without waiting
    int64_t cap;
    bool wantContinue;
    int wantStatus;
  };
  const std::string cl5 = "Content-Length: 5\r\n\r\n";
  const std::vector<Case> cases = {
      {"POST /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + cl5, "hello", false, 100, true, 0},
      {"PUT /u HTTP/1.1\r\nHost: x\r\nexpect: 100-Continue\r\n" + cl5, "hello", false, 100, true, 0},
      {"POST /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", false, 100, true, 0},
      {"POST /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + cl5, "hello", true, 100, false, 0},
      {"POST /u HTTP/1.0\r\nHost: x\r\nExpect: 100-continue\r\n" + cl5, "hello", false, 100, false, 0},
      {"POST /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", "", false, 100,
       false, 0},
      {"POST /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + cl5, "hello", false, 4, false, 413},
      {"POST /u HTTP/1.1\r\nHost: x\r\n" + cl5, "hello", false, 100, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // A client that waits hands over nothing behind its head until answered.
    auto conn = std::make_shared<MemConn>(c.head + c.body, c.bodyBehindHead ? SIZE_MAX : c.head.size());
    ProxyRequest pr = readRequestForProxy(RequestReader::New(conn), IntakeLimits{c.cap});
    EXPECT_EQ(conn->Written(), c.wantContinue ? std::string(kContinueResponse) : "");
    if (c.wantStatus != 0) {
      EXPECT_EQ(intakeErrorStatus(pr.err), c.wantStatus) << pr.err.Text();
      continue;
    }
    ASSERT_TRUE(pr.err.ok()) << pr.err.Text();
    ASSERT_TRUE(validateRequestFraming(pr.req, *pr.reader, IntakeLimits{c.cap}).err.ok());
    // The expectation is met here: the installation must not answer it again.
    EXPECT_FALSE(pr.req.header.Has("Expect"));
    EXPECT_EQ(*net::http::ReadBody(pr.req.body), c.body.empty() ? "" : "hello");
  }
}

TEST(IntakeTest, HeaderHasToken) {
  EXPECT_TRUE(headerHasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(headerHasToken(" close ", "close"));
  EXPECT_FALSE(headerHasToken("upgraded", "upgrade"));
  EXPECT_FALSE(headerHasToken("", "close"));
}

}  // namespace
}  // namespace brm::tunnelproxy
