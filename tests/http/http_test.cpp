/*
 * Checks the HTTP/1.x message code from both sides: reading raw bytes into requests and responses,
 * and writing messages out as exact bytes. Reader tests push literal wire text into one end of a
 * connected socket pair and parse it from a BufReader on the other end; writer tests compare the
 * text collected by an in-memory connection, or parse it back over a pair. Bodies are read through
 * the same buffered reader as the heads, so a body has to be consumed before the next message is
 * parsed. Tests that move a lot of data run one side in a thread and join it before looking at
 * results the thread stored.
 */
#include "http/http.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <thread>

#include "base/strings.h"

#include "net/socket.h"

namespace brm::net::http {
namespace {

// Records what is written, one entry per Write call.
class CaptureConn : public Conn {
 public:
  // Nothing ever answers on this connection, so a read reports the end of the stream at once
  // instead of blocking.
  IOResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
  // Takes the whole span and reports full success, so a writer never sees a short write here.
  // Keeping the calls apart lets a test check that head and small body left in a single write.
  IOResult Write(std::span<const uint8_t> b) override {
    writes.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    return {b.size(), {}};
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  // Joins the recorded writes in call order, for tests that care about the bytes and not about how
  // they were split.
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

// A body of `size` bytes of a position-dependent pattern, generated on the fly.
class PatternBody : public Body {
 public:
  // A size of 0 is allowed: the first Read then reports the end straight away.
  explicit PatternBody(uint64_t size) : size_(size) {}
  IOResult Read(std::span<uint8_t> buf) override {
    // The end is reported by a separate call with no bytes, after the last data was handed out
    // without an error.
    if (pos_ == size_) return {0, ErrEOF};
    // The smaller of the buffer and the rest, compared in 64 bits. With size 100000 and a
    // 65536-byte buffer the calls give 65536, then 34464, then the end.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - pos_));
    for (size_t i = 0; i < n; ++i) buf[i] = Pattern(pos_ + i);
    pos_ += n;
    return {n, {}};
  }
  Error Close() override { return {}; }
  // Works from the position alone, so a receiver can check a byte without keeping a copy. The
  // product by itself would repeat every 256 bytes; the shifted part changes the result every
  // 8192. Position 0 gives 0 and position 8192 gives 1, so a block lost or repeated at that
  // distance shows up.
  static uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 13)); }

 private:
  uint64_t size_;
  // Next position to produce; stays between 0 and size_.
  uint64_t pos_ = 0;
};

// The two ends are equal and the names are just roles. Several tests send a response from client
// and parse it at server.
struct Pipe {
  ConnPtr client, server;
};
Pipe MakePipe() {
  auto p = SocketPair();
  EXPECT_TRUE(p.ok()) << p.err().Text();
  return {p->a, p->b};
}

// The assertion sits in a void helper, so a failure ends this function but not the calling test.
// It writes on the calling thread, which suits short messages that fit the socket's buffer before
// anyone reads.
void Send(Conn& c, std::string_view s) { ASSERT_TRUE(WriteString(c, s).err.ok()); }

// Returns a value, so it uses EXPECT: a failed read is recorded, the result is an empty string and
// the test carries on.
std::string MustReadBody(const BodyPtr& b) {
  auto r = ReadBody(b);
  EXPECT_TRUE(r.ok()) << r.err().Text();
  return r.ok() ? *r : "";
}

// The peak resident size of the process, which Linux gives in KiB. It never falls, so the
// difference of two calls shows how far the peak rose in between.
long MaxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The first letter and each letter after a hyphen become upper case, the rest lower case; an
// underscore does not start a new word. One byte that is not allowed in a token leaves the whole
// name as it was, which is why the x after the hyphen in the non-ASCII case stays small.
TEST(HTTPHeader, CanonicalKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"content-md5", "Content-Md5"},
      {"foo_bar-baz", "Foo_bar-Baz"},
      {"-leading", "-Leading"},
      {"a--b", "A--B"},
      {"", ""},
      {"foo bar", "foo bar"},              // space: not a token, unchanged
      {"foo:bar", "foo:bar"},              // colon: unchanged
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},  // non-ASCII: unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Names match without regard to case, Add appends and Set replaces the whole list. Get gives the
// first value, and an empty string for a missing name, so Has is what tells missing from empty.
TEST(HTTPHeader, MultipleValuesAndStableOrder) {
  Header h;
  h.Add("x-b", "1");
  h.Add("X-B", "2");
  h.Set("content-type", "text/plain");
  h.Add("accept", "a");
  EXPECT_EQ(h.Get("X-b"), "1");
  EXPECT_EQ(h.Values("x-b"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());
  Header c = h.Clone();
  h.Set("x-b", "3");
  h.Del("ACCEPT");
  EXPECT_EQ(h.Values("X-B"), std::vector<std::string>{"3"});
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(c.Values("X-B"), (std::vector<std::string>{"1", "2"}));  // the clone is independent
  std::vector<std::string> names;
  for (const auto& [name, values] : c) names.push_back(name);
  // The names went in as X-B, Content-Type, Accept; iteration gives them sorted and in canonical
  // form. The expected wire texts further down depend on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Type", "X-B"}));
}

// A code without a known phrase gives an empty string, not a substitute. The response writer
// supplies its own text in that case, as the 599 case in ResponseWireForms shows.
TEST(HTTPStatus, ReasonPhrases) {
  const std::pair<int, const char*> cases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {405, "Method Not Allowed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      {0, ""},
      {299, ""},
      {419, ""},
      {600, ""},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(StatusText(code), want) << code;
}

TEST(HTTPRead, KeepAliveMessagesBackToBackLoseNoBytes) {
  Pipe p = MakePipe();
  // Everything in one write, so the buffered reader holds several messages at once.
  Send(*p.client,
       "POST /a?x=1 HTTP/1.1\r\nHost: example.test\r\nContent-Length: 5\r\nX-One: 1\r\n\r\nhello"
       "PUT /b HTTP/1.1\r\nhost: example.test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
       "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"
       "TAIL");
  BufReader br(*p.server);

  auto r1 = ReadRequest(br);
  ASSERT_TRUE(r1.ok()) << r1.err().Text();
  EXPECT_EQ(r1->method, "POST");
  EXPECT_EQ(r1->target, "/a?x=1");
  EXPECT_EQ(r1->url.path, "/a");
  EXPECT_EQ(r1->url.raw_query, "x=1");
  EXPECT_EQ(r1->host, "example.test");
  // The Host line moves into the host field and leaves the header map, so there is one place to
  // read it.
  EXPECT_FALSE(r1->header.Has("Host"));
  EXPECT_EQ(r1->header.Get("x-one"), "1");
  EXPECT_EQ(r1->content_length, 5);
  EXPECT_FALSE(r1->close);
  // This read also moves the reader past the five body bytes. Without it the next ReadRequest
  // would start at "hello" instead of the PUT line.
  EXPECT_EQ(MustReadBody(r1->body), "hello");

  auto r2 = ReadRequest(br);
  ASSERT_TRUE(r2.ok()) << r2.err().Text();
  EXPECT_EQ(r2->method, "PUT");
  // -1 stands for a length not known in advance, here because of chunked coding. The
  // Transfer-Encoding line is likewise taken out of the header and shown through Chunked().
  EXPECT_EQ(r2->content_length, -1);
  EXPECT_TRUE(r2->Chunked());
  EXPECT_FALSE(r2->header.Has("Transfer-Encoding"));
  EXPECT_EQ(MustReadBody(r2->body), "abc");

  auto r3 = ReadRequest(br);
  ASSERT_TRUE(r3.ok()) << r3.err().Text();
  EXPECT_EQ(r3->target, "/c");
  EXPECT_EQ(r3->content_length, 0);
  // A request with no framing headers has length 0 and a null body, so callers have to test the
  // pointer before reading.
  EXPECT_EQ(r3->body, nullptr);

  // The bytes behind the last message are still in the reader.
  auto tail = br.Peek(4);
  EXPECT_TRUE(tail.err.ok());
  EXPECT_EQ(tail.bytes, "TAIL");
}

TEST(HTTPRead, HeadSplitAcrossManyReadsAndLargerThanTheBuffer) {
  Pipe p = MakePipe();
  std::string big(10000, 'v');
  std::string msg =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  // Feeds the message in 7-byte pieces: 10067 bytes make 1439 writes, the last with a single byte.
  // Line ends and names are therefore cut at changing places. It runs in a thread so that the
  // reader can drain the socket meanwhile.
  std::thread writer([&] {
    for (size_t i = 0; i < msg.size(); i += 7) WriteString(*p.client, std::string_view(msg).substr(i, 7));
  });
  // A 64-byte buffer is far smaller than the 10000-byte value, so the head has to be gathered over
  // many refills.
  BufReader br(*p.server, 64);
  auto r = ReadRequest(br);
  auto r2 = ReadRequest(br);
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  writer.join();
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->header.Get("X-Big"), big);
  ASSERT_TRUE(r2.ok()) << r2.err().Text();
  EXPECT_EQ(r2->target, "/next");
}

// The chunks of 4 and 5 bytes join to "Wikipedia" and the extension after the first size is
// dropped. Trailer fields are kept apart from the header, and X-Other is delivered although the
// Trailer line did not announce it.
TEST(HTTPRead, ChunkedResponseWithExtensionsAndTrailers) {
  Pipe p = MakePipe();
  Send(*p.client,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "4;name=value\r\nWiki\r\n5\r\npedia\r\n0\r\nx-sum: 42\r\nX-Other: a\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n");
  BufReader br(*p.server);
  auto r = ReadResponse(br, nullptr);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->content_length, -1);
  EXPECT_TRUE(r->Chunked());
  EXPECT_EQ(r->header.Get("Trailer"), "X-Sum");
  ASSERT_NE(r->body, nullptr);
  EXPECT_EQ(r->body->Trailer(), nullptr);  // known only at the end
  EXPECT_EQ(MustReadBody(r->body), "Wikipedia");
  const Header* tr = r->body->Trailer();
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->Get("X-Sum"), "42");
  EXPECT_EQ(tr->Get("X-Other"), "a");
  EXPECT_FALSE(r->header.Has("X-Sum"));

  // Reading the body to its end also consumed the trailer block, so the next head starts at the
  // right byte.
  auto next = ReadResponse(br, nullptr);
  ASSERT_TRUE(next.ok()) << next.err().Text();
  EXPECT_EQ(next->status_code, 204);
}

// Some answers have no body whatever their headers say. For HEAD the announced 1234 is kept as
// information, while 204 and 304 report 0 in spite of Content-Length: 10. The reader can't see
// HEAD in the response itself, so the request has to be passed in; null means there is none to
// consider.
TEST(HTTPRead, AnswersWithoutBody) {
  Request head;
  head.method = "HEAD";
  struct Case {
    std::string wire;
    const Request* req;
    int code;
    int64_t length;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", &head, 200, 1234},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", nullptr, 204, 0},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", nullptr, 304, 0},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", nullptr, 101,
       0},
      {"HTTP/1.1 100 Continue\r\n\r\n", nullptr, 100, 0},
  };
  for (const auto& c : cases) {
    Pipe p = MakePipe();
    // The bytes behind the head must be the next answer, not a body.
    Send(*p.client, c.wire + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    BufReader br(*p.server);
    auto r = ReadResponse(br, c.req);
    ASSERT_TRUE(r.ok()) << c.wire << r.err().Text();
    EXPECT_EQ(r->status_code, c.code);
    EXPECT_EQ(r->content_length, c.length) << c.wire;
    EXPECT_EQ(r->body, nullptr) << c.wire;
    auto next = ReadResponse(br, nullptr);
    ASSERT_TRUE(next.ok()) << c.wire << next.err().Text();
    EXPECT_EQ(MustReadBody(next->body), "ok");
  }
}

TEST(HTTPRead, ResponseWithoutLengthReadsToEndOfStream) {
  Pipe p = MakePipe();
  Send(*p.client, "HTTP/1.0 200 OK\r\n\r\nall of it");
  // With neither a length nor chunks, the end of the stream is the end of the body. Closing the
  // sending side provides it; otherwise the body read would wait for more bytes.
  ASSERT_TRUE(CloseWrite(*p.client).ok());
  BufReader br(*p.server);
  auto r = ReadResponse(br, nullptr);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->content_length, -1);
  EXPECT_TRUE(r->close);
  EXPECT_EQ(MustReadBody(r->body), "all of it");
}

// HTTP/1.1 stays open unless Connection lists close, and HTTP/1.0 closes unless it lists
// keep-alive. The value is a comma-separated list compared without case, so "keep-alive, Close"
// closes.
TEST(HTTPRead, CloseRule) {
  const std::pair<const char*, bool> cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n", false},
  };
  for (const auto& [wire, want] : cases) {
    Pipe p = MakePipe();
    Send(*p.client, wire);
    BufReader br(*p.server);
    auto r = ReadRequest(br);
    ASSERT_TRUE(r.ok()) << wire << r.err().Text();
    EXPECT_EQ(r->close, want) << wire;
  }
}

// The target decides the host where it names one: the absolute URL and the CONNECT authority both
// win over the Host line hdr.test. Written back, an absolute URL shrinks to path and query, and
// %2F stays escaped so that it doesn't turn into a path separator.
TEST(HTTPRead, RequestTargetForms) {
  struct Case {
    const char* line;
    const char* host;
    const char* written;  // request line the writer sends back
  };
  const Case cases[] = {
      {"GET /a%2Fb?q=1 HTTP/1.1", "hdr.test", "GET /a%2Fb?q=1 HTTP/1.1"},
      {"OPTIONS * HTTP/1.1", "hdr.test", "OPTIONS * HTTP/1.1"},
      {"GET http://abs.test/x?y HTTP/1.1", "abs.test", "GET /x?y HTTP/1.1"},
      {"CONNECT tunnel.test:443 HTTP/1.1", "tunnel.test:443", "CONNECT tunnel.test:443 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    Pipe p = MakePipe();
    Send(*p.client, std::string(c.line) + "\r\nHost: hdr.test\r\n\r\n");
    BufReader br(*p.server);
    auto r = ReadRequest(br);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.err().Text();
    EXPECT_EQ(r->host, c.host) << c.line;
    CaptureConn cap;
    ASSERT_TRUE(WriteRequest(cap, *r).ok()) << c.line;
    // Compares just the start, because further header lines follow Host.
    EXPECT_TRUE(HasPrefix(cap.All(), std::string(c.written) + "\r\nHost: " + c.host + "\r\n"))
        << c.line << " -> " << cap.All();
  }
}

// The requests cover broken request lines, broken header lines and contradictory framing. Two
// different lengths, or a length together with chunked in either order, are refused because the
// two sides could disagree on where the message ends. For responses the status must be three
// digits and at least 100, so 2000, 002 and 099 all fail.
TEST(HTTPRead, MalformedMessagesRejected) {
  const char* requests[] = {
      "GET\r\n\r\n",
      "GET /\r\nHost: h\r\n\r\n",
      "G(T / HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.x\r\nHost: h\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
      "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n",
      "GET / HTTP/1.1\r\n: empty name\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
  };
  for (const char* wire : requests) {
    Pipe p = MakePipe();
    Send(*p.client, wire);
    // Ends the input, so a parser that wants more bytes fails instead of hanging the test.
    ASSERT_TRUE(CloseWrite(*p.client).ok());
    BufReader br(*p.server);
    auto r = ReadRequest(br);
    ASSERT_FALSE(r.ok()) << wire;
    EXPECT_TRUE(HasPrefix(r.err().Text(), "http: ") || HasPrefix(r.err().Text(), "parse "))
        << wire << " -> " << r.err().Text();
    // ErrEOF is kept for a stream that ends cleanly between messages. A caller that treats it as a
    // normal end must not get it for a bad message.
    EXPECT_FALSE(r.err().Is(ErrEOF)) << wire;
  }
  const char* responses[] = {
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 abc OK\r\n\r\n",
      "HTTQ/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
      "HTTP/1.1 002 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 099 X\r\n\r\n",
  };
  for (const char* wire : responses) {
    Pipe p = MakePipe();
    Send(*p.client, wire);
    ASSERT_TRUE(CloseWrite(*p.client).ok());
    BufReader br(*p.server);
    auto r = ReadResponse(br, nullptr);
    ASSERT_FALSE(r.ok()) << wire;
    EXPECT_TRUE(HasPrefix(r.err().Text(), "http: ")) << wire << " -> " << r.err().Text();
  }
}

// The head is fine in each case, so ReadRequest succeeds and the error comes from reading the
// body. The three bodies have a size that is not hexadecimal, an X where the line end after two
// data bytes belongs, and an extension without a name.
TEST(HTTPRead, BadChunkFramingFailsTheBodyRead) {
  const char* bodies[] = {"zz\r\nab\r\n0\r\n\r\n", "2\r\nabX\r\n0\r\n\r\n", "2;=x\r\nab\r\n0\r\n\r\n"};
  for (const char* b : bodies) {
    Pipe p = MakePipe();
    Send(*p.client, std::string("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") + b);
    ASSERT_TRUE(CloseWrite(*p.client).ok());
    BufReader br(*p.server);
    auto r = ReadRequest(br);
    ASSERT_TRUE(r.ok()) << r.err().Text();
    auto body = ReadBody(r->body);
    ASSERT_FALSE(body.ok()) << b;
    EXPECT_TRUE(HasPrefix(body.err().Text(), "http: ")) << body.err().Text();
  }
}

TEST(HTTPRead, Limits) {
  Limits small;
  small.header_limit = 1024;
  small.body_limit = 10;
  {
    Pipe p = MakePipe();
    std::string msg = "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n";
    std::thread writer([&] { WriteString(*p.client, msg); });
    BufReader br(*p.server);
    auto r = ReadRequest(br, small);
    writer.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Text(), "http: header limit exceeded");
  }
  {
    Pipe p = MakePipe();
    // No body byte is sent: the announced 11 is over the limit of 10, so the head alone is enough
    // to refuse.
    Send(*p.client, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n");
    BufReader br(*p.server);
    auto r = ReadRequest(br, small);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Text(), "http: body limit exceeded");
  }
  {
    // A trailer block without end may not grow without bound either.
    Pipe p = MakePipe();
    std::string msg =
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(4000, 'b');
    std::thread writer([&] { WriteString(*p.client, msg); });
    BufReader br(*p.server, 256);
    auto r = ReadRequest(br, small);
    // A chunked request announces no length, so the head passes even with the small limits and the
    // refusal has to come from the body read.
    ASSERT_TRUE(r.ok()) << r.err().Text();
    auto body = ReadBody(r->body);
    writer.join();
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.err().Text(), "http: chunk line or trailer too large");
  }
}

// Three endings are told apart. Before the first byte of a message it is ErrEOF, inside a head it
// is ErrUnexpectedEOF, and inside a body the head still parses while the body read gives
// ErrUnexpectedEOF.
TEST(HTTPRead, EndOfStream) {
  {
    Pipe p = MakePipe();
    ASSERT_TRUE(CloseWrite(*p.client).ok());
    BufReader br(*p.server);
    auto r = ReadRequest(br);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err().Is(ErrEOF));
    // The same reader is used again on purpose: the end of the stream is reported on each further
    // attempt.
    auto resp = ReadResponse(br, nullptr);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.err().Is(ErrEOF));
  }
  {
    Pipe p = MakePipe();
    Send(*p.client, "GET / HTTP/1.1\r\nHost");
    ASSERT_TRUE(CloseWrite(*p.client).ok());
    BufReader br(*p.server);
    auto r = ReadRequest(br);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err().Is(ErrUnexpectedEOF)) << r.err().Text();
  }
  // Both bodies stop early: 5 of 10 announced bytes, and 2 bytes of a chunk of 5.
  for (const char* framing :
       {"Content-Length: 10\r\n\r\nshort", "Transfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    Pipe p = MakePipe();
    Send(*p.client, std::string("HTTP/1.1 200 OK\r\n") + framing);
    ASSERT_TRUE(CloseWrite(*p.client).ok());
    BufReader br(*p.server);
    auto r = ReadResponse(br, nullptr);
    ASSERT_TRUE(r.ok()) << r.err().Text();
    auto body = ReadBody(r->body);
    ASSERT_FALSE(body.ok()) << framing;
    EXPECT_TRUE(body.err().Is(ErrUnexpectedEOF)) << body.err().Text();
  }
}

TEST(HTTPRead, ClosedBodyRefusesReads) {
  Pipe p = MakePipe();
  Send(*p.client, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  BufReader br(*p.server);
  auto r = ReadResponse(br, nullptr);
  ASSERT_TRUE(r.ok());
  r->body->Close();
  uint8_t b[4];
  // The three bytes are still unread, yet a closed body gives its own error rather than data or an
  // ordinary end.
  EXPECT_TRUE(r->body->Read(b).err.Is(ErrBodyReadAfterClose));
}

TEST(HTTPWrite, RequestWireFormAndRoundTrip) {
  Request req;
  req.method = "POST";
  auto u = ParseURL("https://installation.test/api/me/totp/verify?x=a%20b");
  ASSERT_TRUE(u.ok());
  req.url = *u;
  req.header.Set("content-type", "application/json");
  req.header.Add("x-multi", "1");
  req.header.Add("x-multi", "2");
  req.header.Set("Content-Length", "999");  // ignored: framing comes from the body
  // Sets the length, 17 bytes here, and get_body as well as the body itself.
  req.SetBody(R"({"code":"123456"})");

  CaptureConn cap;
  ASSERT_TRUE(WriteRequest(cap, req).ok());
  ASSERT_EQ(cap.writes.size(), 1u);  // head and small body in one write
  // The writer puts Host, User-Agent and the framing line first, then the other headers sorted by
  // name, with one line per value.
  EXPECT_EQ(cap.All(),
            "POST /api/me/totp/verify?x=a%20b HTTP/1.1\r\n"
            "Host: installation.test\r\n"
            "User-Agent: brindlemark-connect/1.1\r\n"
            "Content-Length: 17\r\n"
            "Content-Type: application/json\r\n"
            "X-Multi: 1\r\nX-Multi: 2\r\n"
            "\r\n"
            R"({"code":"123456"})");

  // Re-open the body and send it for real; read it back.
  auto again = req.get_body();
  ASSERT_TRUE(again.ok());
  // The first WriteRequest has already read the old body, so the second send needs a fresh one.
  req.body = *again;
  Pipe p = MakePipe();
  ASSERT_TRUE(WriteRequest(*p.client, req).ok());
  BufReader br(*p.server);
  auto got = ReadRequest(br);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->url.RequestURI(), "/api/me/totp/verify?x=a%20b");
  EXPECT_EQ(got->host, "installation.test");
  EXPECT_EQ(got->header.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(MustReadBody(got->body), R"({"code":"123456"})");
}

// Without a body, POST and PATCH state a length of 0 while GET and DELETE send no framing line.
TEST(HTTPWrite, RequestFramingRules) {
  struct Case {
    const char* method;
    bool body;
    const char* want_framing;  // the lines between User-Agent and the end of the head
  };
  const Case cases[] = {
      {"GET", false, ""},
      {"POST", false, "Content-Length: 0\r\n"},
      {"PATCH", false, "Content-Length: 0\r\n"},
      {"DELETE", false, ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.host = "h";
    req.url.path = "/p";
    // An empty value suppresses the line; leaving the header unset would bring in the default
    // User-Agent.
    req.header.Set("User-Agent", "");  // no User-Agent line
    CaptureConn cap;
    ASSERT_TRUE(WriteRequest(cap, req).ok());
    EXPECT_EQ(cap.All(), fmt::format("{} /p HTTP/1.1\r\nHost: h\r\n{}\r\n", c.method, c.want_framing));
  }
  // Header injection and bad names are refused or neutralised.
  Request req;
  req.host = "h";
  req.url.path = "/";
  req.header.Set("X-Evil", "a\r\nInjected: yes");
  CaptureConn cap;
  ASSERT_TRUE(WriteRequest(cap, req).ok());
  // The text may survive inside the value of X-Evil, but not at the start of a line, where it
  // would count as a header of its own.
  EXPECT_EQ(cap.All().find("\r\nInjected"), std::string::npos);
  // Blanks around a value go; a line break inside it becomes a space.
  req.header.Del("X-Evil");
  req.header.Set("X-Trim", " \t\r\na\r\nb \n");
  CaptureConn trimmed;
  ASSERT_TRUE(WriteRequest(trimmed, req).ok());
  // CR and LF are replaced one by one, so the single line break between a and b leaves two spaces.
  EXPECT_NE(trimmed.All().find("\r\nX-Trim: a  b\r\n"), std::string::npos) << trimmed.All();
  req.header.Set("Bad Name", "v");
  // A bad name can't be repaired like a value, so the whole request is refused. The header stays
  // in req, hence the new Request objects for the cases below.
  EXPECT_FALSE(WriteRequest(cap, req).ok());
  Request bad_host;
  bad_host.host = "h\r\nX: y";
  EXPECT_EQ(WriteRequest(cap, bad_host).Text(), "http: invalid Host header");
  Request short_body;
  short_body.host = "h";
  short_body.method = "PUT";
  // Set directly instead of through SetBody, so that the length can disagree with the three bytes
  // in the body.
  short_body.body = std::make_shared<StringBody>("abc");
  short_body.content_length = 5;
  EXPECT_EQ(WriteRequest(cap, short_body).Text(), "http: ContentLength=5 with Body length 3");
}

TEST(HTTPWrite, ChunkedRequestWithTrailersRoundTrip) {
  Request req;
  req.method = "PUT";
  req.host = "h";
  req.url.path = "/upload";
  req.body = std::make_shared<PatternBody>(100000);
  // An unknown length makes the request writer use chunked coding.
  req.content_length = -1;
  req.trailer.Set("x-checksum", "abc");
  Pipe p = MakePipe();
  Error werr;
  // 100000 bytes may not fit in the socket's buffer, so the writer needs its own thread while this
  // one reads. werr belongs to that thread until the join.
  std::thread writer([&] { werr = WriteRequest(*p.client, req); });
  BufReader br(*p.server);
  auto got = ReadRequest(br);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_TRUE(got->Chunked());
  EXPECT_EQ(got->header.Get("Trailer"), "X-Checksum");
  // Has to come before the join, or a writer blocked on a full socket would never finish. It also
  // makes the trailer available.
  std::string body = MustReadBody(got->body);
  writer.join();
  EXPECT_TRUE(werr.ok()) << werr.Text();
  ASSERT_EQ(body.size(), 100000u);
  for (size_t i = 0; i < body.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(body[i]), PatternBody::Pattern(i));
  ASSERT_NE(got->body->Trailer(), nullptr);
  EXPECT_EQ(got->body->Trailer()->Get("X-Checksum"), "abc");

  // Forwarding the parsed request carries its trailers along.
  Request fwd = *got;
  // The copy keeps the unknown length and the chunked coding of the parsed request, so the three
  // new bytes go out as one chunk followed by the trailer.
  fwd.body = std::make_shared<StringBody>("xyz");
  fwd.trailer = *got->body->Trailer();
  CaptureConn cap;
  ASSERT_TRUE(WriteRequest(cap, fwd).ok());
  EXPECT_NE(cap.All().find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(HasSuffix(cap.All(), "\r\n\r\n3\r\nxyz\r\n0\r\nX-Checksum: abc\r\n\r\n")) << cap.All();
}

// A length of -1 without chunked coding can be ended by closing alone, so the writer adds
// Connection: close. For 204, 304 and 101 it leaves out the length line, even when 5 is set. A
// HEAD answer keeps its length of 7 but has no body, and code 599, which has no phrase, gets a
// text made from the number.
TEST(HTTPWrite, ResponseWireForms) {
  struct Case {
    int code;
    std::string reason;
    int64_t length;
    bool chunked;
    bool close;
    std::string method;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {201, "", 2, false, false, "", "{}", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-A: 1\r\n\r\n{}"},
      {599, "", 0, false, false, "", "",
       "HTTP/1.1 599 status code 599\r\nContent-Length: 0\r\nX-A: 1\r\n\r\n"},
      {200, "Fine", -1, true, false, "", "ab",
       "HTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
      {200, "", -1, false, false, "", "ab", "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\r\nab"},
      {204, "", 5, false, false, "", "", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
      {304, "", 0, false, true, "", "", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nX-A: 1\r\n\r\n"},
      {101, "", 0, false, false, "", "", "HTTP/1.1 101 Switching Protocols\r\nX-A: 1\r\n\r\n"},
      {200, "", 7, false, false, "HEAD", "", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-A: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Response r;
    r.status_code = c.code;
    r.reason = c.reason;
    r.header.Set("x-a", "1");
    r.content_length = c.length;
    if (c.chunked) r.transfer_encoding = {"chunked"};
    r.close = c.close;
    // The writer can't tell from the response that it answers a HEAD request, so the method is
    // handed over here.
    r.request_method = c.method;
    if (!c.body.empty()) r.body = std::make_shared<StringBody>(c.body);
    CaptureConn cap;
    ASSERT_TRUE(WriteResponse(cap, r).ok()) << c.want;
    EXPECT_EQ(cap.All(), c.want);
    EXPECT_EQ(cap.writes.size(), 1u) << c.want;
  }
}

TEST(HTTPWrite, StreamedBodiesFramedAsAnnounced) {
  {
    // Unknown length without chunking: the body runs to the end of the connection.
    Pipe p = MakePipe();
    Error werr;
    std::thread server([&] {
      Response r;
      r.body = std::make_shared<PatternBody>(100000);
      r.content_length = -1;
      werr = WriteResponse(*p.server, r);
      // Closing is what marks the end of this body; without it the client's read would not finish.
      p.server->Close();
    });
    BufReader br(*p.client);
    auto got = ReadResponse(br, nullptr);
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_TRUE(got->close);
    EXPECT_EQ(MustReadBody(got->body).size(), 100000u);
    server.join();
    EXPECT_TRUE(werr.ok()) << werr.Text();
  }
  // A streamed body longer or shorter than its Content-Length is refused.
  for (auto [length, size, want] :
       {std::tuple<int64_t, uint64_t, const char*>{5, 10, "http: ContentLength=5 with Body length 6"},
        {70000, 69999, "http: ContentLength=70000 with Body length 69999"}}) {
    Response r;
    r.body = std::make_shared<PatternBody>(size);
    r.content_length = length;
    CaptureConn cap;
    // In the first case the count is 6, not 10: one byte past the length is enough to prove the
    // body too long. In the second the body ends one byte short of 70000.
    EXPECT_EQ(WriteResponse(cap, r).Text(), want);
  }
}

TEST(HTTPWrite, ResponseRoundTrip) {
  Response r;
  r.status_code = 503;
  r.header.Set("Retry-After", "5");
  r.header.Set("Content-Type", "application/json");
  r.SetBody(R"({"error":"step_up_required","retry_after":5})");
  Pipe p = MakePipe();
  ASSERT_TRUE(WriteResponse(*p.client, r).ok());
  BufReader br(*p.server);
  auto got = ReadResponse(br, nullptr);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  // No reason was set, so the phrase on the wire comes from the status code.
  EXPECT_EQ(got->Status(), "503 Service Unavailable");
  EXPECT_EQ(got->header.Get("retry-after"), "5");
  EXPECT_EQ(got->content_length, 44);
  EXPECT_EQ(MustReadBody(got->body), R"({"error":"step_up_required","retry_after":5})");
}

// A large download streams through the body reader: nothing holds it whole.
TEST(HTTPStream, SixtyFourMiBBodyIsStreamed) {
  constexpr uint64_t kSize = 64ull << 20;
  // Both framings are tried, since a fixed length and chunks are decoded differently.
  for (bool chunked : {false, true}) {
    Pipe p = MakePipe();
    Error werr;
    std::thread server([&] {
      BufReader br(*p.server);
      auto req = ReadRequest(br);
      if (!req.ok()) {
        werr = req.err();
        return;
      }
      Response r;
      r.body = std::make_shared<PatternBody>(kSize);
      r.content_length = chunked ? -1 : static_cast<int64_t>(kSize);
      if (chunked) r.transfer_encoding = {"chunked"};
      werr = WriteResponse(*p.server, r);
    });
    // Taken before the download starts, so the comparison at the end covers the growth during the
    // transfer.
    const long rss_before = MaxRSSKiB();
    Request req;
    req.host = "h";
    req.url.path = "/download";
    ASSERT_TRUE(WriteRequest(*p.client, req).ok());
    BufReader br(*p.client);
    auto resp = ReadResponse(br, &req);
    ASSERT_TRUE(resp.ok()) << resp.err().Text();
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t total = 0;
    bool pattern_ok = true;
    for (;;) {
      IOResult r = resp->body->Read(buf);
      // After a first mismatch the comparing stops but the reading goes on. The server thread can
      // then finish its write and the join below does not hang.
      for (size_t i = 0; i < r.n && pattern_ok; ++i) pattern_ok = buf[i] == PatternBody::Pattern(total + i);
      // Bytes are counted before the error is looked at, because one call may return both. It also
      // has to follow the comparison, which uses total as the position of buf[0].
      total += r.n;
      if (!r.err.ok()) {
        EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Text();
        break;
      }
    }
    server.join();
    EXPECT_TRUE(werr.ok()) << werr.Text();
    EXPECT_EQ(total, kSize);
    EXPECT_TRUE(pattern_ok);
    // The bound is 16 MiB against a body of 64 MiB: room for buffers and the allocator, but not
    // for a whole copy.
    EXPECT_LT(MaxRSSKiB() - rss_before, 16 * 1024) << "body was buffered";
  }
}

// With a limit of 5, a body of exactly 5 bytes passes and is not marked as truncated. A sixth byte
// is an error by default; with truncate set the first 5 bytes are returned and the flag is raised.
TEST(HTTPExchange, OneRequestOneResponseWithBodyLimit) {
  struct Case {
    std::string body;
    bool truncate;
    bool ok;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {"12345", false, true, "12345", false},
      {"123456", false, false, "", false},
      {"123456", true, true, "12345", true},
  };
  for (const auto& c : cases) {
    Pipe p = MakePipe();
    std::string got_method;
    std::thread server([&] {
      BufReader br(*p.server);
      auto req = ReadRequest(br);
      if (!req.ok()) return;
      got_method = req->method;
      Response r;
      r.status_code = 201;
      r.SetBody(c.body);
      WriteResponse(*p.server, r);
    });
    Request req;
    req.method = "POST";
    req.host = "broker.test:18444";
    req.url.path = "/api/enrollment/device";
    req.SetBody("{}");
    ExchangeOptions opts;
    opts.body_limit = 5;
    opts.truncate = c.truncate;
    ExchangeResult res = Exchange(*p.client, req, opts);
    // The join makes got_method readable here, as the server thread writes it.
    server.join();
    EXPECT_EQ(got_method, "POST");
    if (!c.ok) {
      EXPECT_TRUE(res.err.Is(ErrBodyTooLarge)) << res.err.Text();
      // The stage tells a caller that the request was sent and the head arrived, and that just the
      // body failed.
      EXPECT_EQ(res.failed, ExchangeResult::Stage::kReadBody);
      continue;
    }
    ASSERT_TRUE(res.err.ok()) << res.err.Text();
    EXPECT_EQ(res.response.status_code, 201);
    EXPECT_EQ(res.body, c.want);
    EXPECT_EQ(res.truncated, c.truncated);
    // The body of the response can still be read after Exchange has collected it, and gives the
    // same, possibly shortened, bytes as res.body.
    EXPECT_EQ(MustReadBody(res.response.body), c.want);
  }
}

}  // namespace
}  // namespace brm::net::http
