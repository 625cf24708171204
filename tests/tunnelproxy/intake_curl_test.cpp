// A real HTTP client's requests pass the intake unchanged.
#include <gtest/gtest.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "net/socket.h"
#include "tests/testing/tempdir.h"
#include "tunnelproxy/framing.h"

namespace brm::tunnelproxy {
namespace {

struct Seen {
  int conn = 0;
  std::string method, target, host, transfer, body;
  bool expect = false;
};

// Serves every connection with the intake and answers each request "ok".
class IntakeServer {
 public:
  IntakeServer() {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = *l;
    done_ = Go("intake-server", [this] { acceptLoop(); });
  }
  ~IntakeServer() {
    listener_->Close();
    done_.Wait();
    for (auto& t : conns_) t.join();
  }
  std::string Addr() const { return listener_->Address().String(); }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lk(mu_);
    return errors_;
  }

 private:
  void acceptLoop() {
    for (int id = 1;; ++id) {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      conns_.emplace_back([this, conn = *c, id] { serve(conn, id); });
    }
  }
  void serve(net::ConnPtr conn, int id) {
    RequestReaderPtr reader = RequestReader::New(conn);
    for (;;) {
      ProxyRequest pr = readRequestForProxy(reader);
      if (pr.err.Is(ErrEOF)) break;
      // As the HTTP reader parsed it, before the body is buffered.
      const bool chunked = !pr.req.transfer_encoding.empty();
      FramingVerdict v =
          pr.err.ok() ? validateRequestFraming(pr.req, *pr.reader) : FramingVerdict{400, pr.err};
      if (!v.err.ok()) {
        std::lock_guard<std::mutex> lk(mu_);
        errors_.push_back(v.err.Text());
        break;
      }
      reader = pr.reader;
      Seen s{id,
             pr.req.method,
             pr.req.target,
             pr.req.host,
             pr.req.header.Get("Content-Length"),
             *net::http::ReadBody(pr.req.body),
             pr.req.header.Has("Expect")};
      if (chunked) s.transfer = "chunked";
      {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back(s);
      }
      net::WriteString(*conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    conn->Close();
  }

  net::ListenerPtr listener_;
  Signal done_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> errors_;
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(IntakeCurlTest, RealClientRequestsPassUnchanged) {
  if (run("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  brm::testing::TempDir dir("brm-intake");
  std::string payload;
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>(i * 7 % 256));
  const std::string file = dir.Write("payload.bin", payload);
  IntakeServer srv;
  const std::string base = "curl -sS --max-time 20 -H 'Expect:' ";
  const std::string url = "http://" + srv.Addr();
  EXPECT_EQ(run(base + "'" + url + "/get?a=1&b=%41'"), "ok");
  EXPECT_EQ(run(base + "--data-binary @" + file + " " + url + "/post"), "ok");
  EXPECT_EQ(run(base + "-H 'Transfer-Encoding: chunked' --data-binary @" + file + " " + url + "/chunked"),
            "ok");
  EXPECT_EQ(run(base + url + "/k1 " + url + "/k2 " + url + "/k3"), "okokok");

  std::vector<Seen> seen = srv.Requests();
  EXPECT_TRUE(srv.Errors().empty()) << srv.Errors().front();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /get?a=1&b=%41");
  EXPECT_EQ(seen[0].host, srv.Addr());
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /post");
  EXPECT_EQ(seen[1].transfer, std::to_string(payload.size()));
  EXPECT_TRUE(seen[1].body == payload);
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "POST /chunked");
  EXPECT_EQ(seen[2].transfer, "chunked");
  EXPECT_TRUE(seen[2].body == payload);
  for (int i = 3; i < 6; ++i) {
    EXPECT_EQ(seen[i].target, "/k" + std::to_string(i - 2));
    EXPECT_EQ(seen[i].conn, seen[3].conn) << "keep-alive requests share one connection";
  }
}

// curl holds a body back behind "Expect: 100-continue" until it hears
// "100 Continue" or its wait runs out; a wait longer than the whole run
// turns a missing answer into a failure.
TEST(IntakeCurlTest, ExpectingClientGetsContinueAndSendsItsBody) {
  if (run("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  brm::testing::TempDir dir("brm-intake");
  const std::string payload(3u << 20, 'x');
  const std::string file = dir.Write("payload.bin", payload);
  IntakeServer srv;
  EXPECT_EQ(run("curl -sS --max-time 20 --expect100-timeout 60 -H 'Expect: 100-continue' --data-binary @" +
                file + " http://" + srv.Addr() + "/upload"),
            "ok");
  std::vector<Seen> seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == payload);
  EXPECT_FALSE(seen[0].expect);
}

}  // namespace
}  // namespace brm::tunnelproxy
