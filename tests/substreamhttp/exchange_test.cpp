/*
 * Runs HTTP exchanges over a connected socket pair and checks both what the caller gets back and
 * which stage an error names. A Peer thread plays the server: it collects the request head,
 * signals that it has it, then sends a canned answer or stays silent. The tests call Do on the
 * client end, mostly through Get, and compare body, truncation, reusability and error with what
 * that answer should give. The peer's record of the request is written on its own thread, so a
 * test reads it only after waiting for the signal or joining the thread. The last tests call
 * ReadBounded and headerHasToken directly, without a connection.
 */
#include "substreamhttp/exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "net/bufio.h"
#include "net/socket.h"

namespace brm::substreamhttp {
namespace {

// The far end of a connection: reads one request head (up to the empty
// line) and writes a canned answer.
struct Peer {
  net::ConnPtr client, server;
  std::thread thread;
  std::string got;
  Signal request_seen;

  // The thread starts here and uses this object through `this`, so a Peer has to stay where it was
  // built until the thread is joined.
  explicit Peer(std::string answer, bool answer_at_all = true) {
    auto pair = net::SocketPair();
    EXPECT_TRUE(pair.ok());
    client = pair->a;
    server = pair->b;
    thread = std::thread([this, answer, answer_at_all] {
      std::string buf;
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto r = net::ReadSome(*server, buf, 4096);
        got += buf;
        // If the client closes before a full head arrives, the thread ends without closing
        // request_seen, so a test expecting no request must join the thread instead of waiting for
        // the signal.
        if (!r.err.ok()) return;
      }
      // Whatever body the head announced arrives with it for these tests.
      request_seen.Close();
      if (answer_at_all) net::WriteString(*server, answer);
      std::string sink;
      net::ReadSome(*server, sink, 1);  // until the client side closes
    });
  }
  // Both ends are closed before the join because the thread may still be blocked in a read;
  // joining first could hang. The joinable check covers a test that has already joined it.
  ~Peer() {
    client->Close();
    server->Close();
    if (thread.joinable()) thread.join();
  }
};

// `extra` holds complete header lines, each with its own CRLF, since the empty line that ends the
// head follows directly. Answer("ok", "Connection: close\r\n") gives Content-Length 2, the
// Connection line, the empty line, then "ok".
std::string Answer(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

DoResult Get(const Context& ctx, net::Conn& c, int64_t limit, BodyMode mode) {
  return Do(ctx, c, limit, mode, "GET", "https://installation.test/api/x?y=1", "", false, {});
}

TEST(ExchangeTest, BodyLimits) {
  struct Case {
    std::string name;
    std::string body;
    int64_t limit;
    BodyMode mode;
    bool fails;
    std::string kept;
    bool truncated;
  };
  // The limit is inclusive: "abcd" at limit 4 is kept whole in reject mode. "abcde" fails there,
  // while truncate mode keeps "abcd" and sets the flag. At limit 0 an empty body still passes.
  const std::vector<Case> cases = {
      {"exactly the limit", "abcd", 4, BodyModeReject, false, "abcd", false},
      {"one more, reject", "abcde", 4, BodyModeReject, true, "", false},
      {"one more, truncate", "abcde", 4, BodyModeTruncate, false, "abcd", true},
      {"zero limit, empty body", "", 0, BodyModeReject, false, "", false},
      {"zero limit, one byte, reject", "x", 0, BodyModeReject, true, "", false},
      {"zero limit, one byte, truncate", "x", 0, BodyModeTruncate, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Answer(c.body));
    auto r = Get(Context::Background(), *peer.client, c.limit, c.mode);
    if (c.fails) {
      ASSERT_FALSE(r.Err.ok());
      const auto* se = r.Err.As<Error>();
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Stage, kStageReadBody);
      EXPECT_TRUE(r.Err.Is(ErrBodyExceedsLimit));
      EXPECT_EQ(r.Err.Text(), "substreamhttp: read_body: substreamhttp: response body exceeds limit");
      EXPECT_FALSE(r.Result.Reusable);
      continue;
    }
    ASSERT_TRUE(r.Err.ok()) << r.Err.Text();
    EXPECT_EQ(r.Result.StatusCode, 200);
    EXPECT_EQ(r.Result.Status, "200 OK");
    EXPECT_EQ(r.Result.Body, c.kept);
    EXPECT_EQ(r.Result.Truncated, c.truncated);
    EXPECT_EQ(r.Result.Reusable, !c.truncated);
    // The response's own body stays readable after the exchange and yields the kept bytes, so a
    // truncated "abcde" reads back as "abcd".
    auto again = net::http::ReadBody(r.Result.Response.body);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.kept);
  }
}

TEST(ExchangeTest, RequestWireForm) {
  Peer peer(Answer("{}"));
  // The two bnonce headers differ only in letter case, so they count as one field and the later
  // value wins. The caller's "connection: close" is not sent and does not stop the connection from
  // being reusable.
  auto r = Do(Context::Background(), *peer.client, 100, BodyModeReject, "POST",
              "https://installation.test/api/me/x?q=1", "", true,
              {{"content-type", "application/json"},
               {"x-bm-broker-stepup-bnonce", "first"},
               {"X-BM-Broker-StepUp-BNonce", "second"},
               {"connection", "close"}});
  ASSERT_TRUE(r.Err.ok()) << r.Err.Text();
  EXPECT_TRUE(r.Result.Reusable);
  peer.request_seen.Wait();
  const std::string& got = peer.got;
  EXPECT_EQ(got.rfind("POST /api/me/x?q=1 HTTP/1.1\r\nHost: installation.test\r\n", 0), 0u) << got;
  // An empty body with the flag set to true still announces its length as 0; the GET below passes
  // false and must send no Content-Length at all.
  EXPECT_NE(got.find("\r\nContent-Length: 0\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Bm-Broker-Stepup-Bnonce: second\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("first"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nUser-Agent: "), std::string::npos) << got;
  // Leaving out the first letter catches both "Connection" and "connection".
  EXPECT_EQ(got.find("onnection"), std::string::npos) << got;

  Peer get(Answer(""));
  ASSERT_TRUE(Get(Context::Background(), *get.client, 10, BodyModeReject).Err.ok());
  get.request_seen.Wait();
  EXPECT_EQ(get.got.find("Content-Length"), std::string::npos) << get.got;
}

TEST(ExchangeTest, ConnectionCloseIsNotReusable) {
  // Three ways to announce a close: a token in a list in another letter case, the plain header,
  // and HTTP/1.0 without keep-alive.
  const std::vector<std::string> answers = {
      Answer("ok", "Connection: keep-alive, Close\r\n"),
      Answer("ok", "Connection: close\r\n"),
      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a);
    Peer peer(a);
    auto r = Get(Context::Background(), *peer.client, 10, BodyModeReject);
    ASSERT_TRUE(r.Err.ok()) << r.Err.Text();
    EXPECT_TRUE(r.Result.ConnectionClose);
    EXPECT_FALSE(r.Result.Reusable);
  }
}

TEST(ExchangeTest, StageErrors) {
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Peer peer(Answer(""));
    auto r = Get(ctx, *peer.client, 10, BodyModeReject);
    ASSERT_NE(r.Err.As<Error>(), nullptr);
    EXPECT_EQ(r.Err.As<Error>()->Stage, kStageBuildRequest);
    EXPECT_TRUE(BeforeWrite(r.Err.As<Error>()->Stage));
    EXPECT_TRUE(r.Err.Is(context::Canceled));
    EXPECT_EQ(r.Err.Text(), "substreamhttp: build_request: context canceled");
    // No head ever arrives here, so closing the client is what ends the peer's read. After the
    // join, the empty `got` shows that nothing was written.
    peer.client->Close();
    peer.thread.join();
    EXPECT_EQ(peer.got, "");
  }
  {
    Peer peer(Answer(""));
    // The space makes the method invalid, so the request is refused while it is being built.
    auto r = Do(Context::Background(), *peer.client, 10, BodyModeReject, "BAD METHOD", "https://h/x", "",
                false, {});
    ASSERT_NE(r.Err.As<Error>(), nullptr);
    EXPECT_EQ(r.Err.As<Error>()->Stage, kStageBuildRequest);
  }
  {
    Peer peer("this is not HTTP\r\n\r\n");
    auto r = Get(Context::Background(), *peer.client, 10, BodyModeReject);
    ASSERT_NE(r.Err.As<Error>(), nullptr);
    EXPECT_EQ(r.Err.As<Error>()->Stage, kStageReadResponse);
    EXPECT_FALSE(BeforeWrite(r.Err.As<Error>()->Stage));
  }
  {
    Peer peer(Answer(""));
    peer.client->Close();
    auto r = Get(Context::Background(), *peer.client, 10, BodyModeReject);
    ASSERT_NE(r.Err.As<Error>(), nullptr);
    EXPECT_EQ(r.Err.As<Error>()->Stage, kStageWriteRequest);
  }
}

TEST(ExchangeTest, CancelWhileWaitingForTheResponse) {
  Peer peer("", false);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling only once the peer has the whole head puts the cancel after the write, which is why
  // the stage must be the response read.
  std::thread canceller([&, cancel = cancel] {
    peer.request_seen.Wait();
    cancel();
  });
  auto r = Get(ctx, *peer.client, 10, BodyModeReject);
  canceller.join();
  ASSERT_NE(r.Err.As<Error>(), nullptr) << r.Err.Text();
  EXPECT_EQ(r.Err.As<Error>()->Stage, kStageReadResponse);
  EXPECT_FALSE(r.Result.Reusable);
}

// Cancels a context from inside the read that delivers the whole response,
// so the exchange completes after the context ended.
class cancelOnRead : public net::Conn {
 public:
  cancelOnRead(net::ConnPtr c, CancelFunc cancel) : c_(std::move(c)), cancel_(std::move(cancel)) {}
  net::IOResult Read(std::span<uint8_t> buf) override {
    auto r = c_->Read(buf);
    // This fires after each read, so the test relies on head and body arriving together; Peer
    // sends them in a single WriteString.
    cancel_();
    return r;
  }
  net::IOResult Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  brm::Error Close() override { return c_->Close(); }
  brm::Error SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  brm::Error SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  net::ConnPtr c_;
  CancelFunc cancel_;
};

TEST(ExchangeTest, CancelAfterTheBodyWasRead) {
  Peer peer(Answer("done"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancelOnRead conn(peer.client, cancel);
  auto r = Get(ctx, conn, 10, BodyModeReject);
  // The bare context error comes back, not one wrapped with a stage. The body is still handed
  // over, but the connection must not be used again.
  EXPECT_TRUE(r.Err.SameAs(context::Canceled)) << r.Err.Text();
  EXPECT_EQ(r.Err.As<Error>(), nullptr);
  EXPECT_EQ(r.Result.Body, "done");
  EXPECT_FALSE(r.Result.Reusable);
}

// A null body counts as empty, and a negative limit is an error. An unknown mode matters only once
// the body exceeds the limit: mode 7 fails for "xyz" at limit 1 but passes at limit 3.
TEST(ReadBoundedTest, Arguments) {
  auto nil = ReadBounded(nullptr, 5, BodyModeReject);
  EXPECT_TRUE(nil.Err.ok());
  EXPECT_EQ(nil.Bytes, "");
  auto neg = ReadBounded(std::make_shared<net::http::StringBody>("x"), -1, BodyModeReject);
  EXPECT_EQ(neg.Err.Text(), "substreamhttp: negative body limit -1");
  auto mode = ReadBounded(std::make_shared<net::http::StringBody>("xyz"), 1, static_cast<BodyMode>(7));
  EXPECT_EQ(mode.Err.Text(), "substreamhttp: unknown body mode 7");
  auto fits = ReadBounded(std::make_shared<net::http::StringBody>("xyz"), 3, static_cast<BodyMode>(7));
  EXPECT_TRUE(fits.Err.ok());
  EXPECT_EQ(fits.Bytes, "xyz");
}

// Whole list items are compared, ignoring case and surrounding spaces, so "closed" does not match
// "close".
TEST(HeaderTokenTest, Matches) {
  EXPECT_TRUE(headerHasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(headerHasToken(" CLOSE ", "close"));
  EXPECT_FALSE(headerHasToken("closed, keep-alive", "close"));
  EXPECT_FALSE(headerHasToken("", "close"));
}

}  // namespace
}  // namespace brm::substreamhttp
