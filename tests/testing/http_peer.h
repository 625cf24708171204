// An in-process HTTP/1.1 peer for the clients that run one exchange over a
// pooled connection: each open of its pool opener makes a socket pair and
// serves the far end on a thread, answering each request with the raw bytes
// its handler returns. What the client sent is recorded byte for byte.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "http/http.h"
#include "net/bufio.h"
#include "net/socket.h"
#include "tunnelsession/pool.h"

namespace brm::testing {

struct PeerRequest {
  net::http::Request req;
  std::string body;
};

// The raw answer to a request; an empty text closes the connection without
// answering.
using PeerHandler = std::function<std::string(const PeerRequest&)>;

// "HTTP/1.1 <status> <reason>", the given fields, a Content-Length and the body.
inline std::string RawResponse(int status, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(net::http::StatusText(status)) + "\r\n";
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}
inline std::string JSONResponse(int status, const JSON& body,
                                std::vector<std::pair<std::string, std::string>> fields = {}) {
  fields.insert(fields.begin(), {"Content-Type", "application/json"});
  return RawResponse(status, body.dump(), fields);
}

class HTTPPeer {
 public:
  explicit HTTPPeer(PeerHandler handler) : s_(std::make_shared<shared>()) {
    s_->handler = std::move(handler);
  }
  HTTPPeer(const HTTPPeer&) = delete;
  HTTPPeer& operator=(const HTTPPeer&) = delete;
  ~HTTPPeer() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(s_->mu);
      for (auto& c : s_->server_ends) c->Close();
      threads.swap(s_->threads);
    }
    for (auto& t : threads) t.join();
  }

  void SetHandler(PeerHandler handler) {
    std::lock_guard lock(s_->mu);
    s_->handler = std::move(handler);
  }

  std::shared_ptr<tunnelsession::EntryOpener> Opener() {
    auto s = s_;
    return tunnelsession::EntryOpenerFunc([s](const Context&) -> Result<net::ConnPtr> {
      auto pair = net::SocketPair();
      if (!pair.ok()) return pair.err();
      net::ConnPtr server = pair->b;
      std::lock_guard lock(s->mu);
      ++s->opens;
      s->server_ends.push_back(server);
      s->threads.emplace_back([s, server] { serve(s, server); });
      return pair->a;
    });
  }

  std::vector<PeerRequest> Requests() const {
    std::lock_guard lock(s_->mu);
    return s_->requests;
  }
  // Every byte the client wrote, all connections in order of arrival.
  std::string Raw() const {
    std::lock_guard lock(s_->mu);
    return s_->raw;
  }
  int Opens() const {
    std::lock_guard lock(s_->mu);
    return s_->opens;
  }

 private:
  struct shared {
    mutable std::mutex mu;
    PeerHandler handler;
    std::vector<PeerRequest> requests;
    std::string raw;
    int opens = 0;
    std::vector<net::ConnPtr> server_ends;
    std::vector<std::thread> threads;
  };

  // Records what the client wrote.
  class recordingConn : public net::Conn {
   public:
    recordingConn(std::shared_ptr<shared> s, net::ConnPtr c) : s_(std::move(s)), c_(std::move(c)) {}
    net::IOResult Read(std::span<uint8_t> buf) override {
      auto r = c_->Read(buf);
      std::lock_guard lock(s_->mu);
      s_->raw.append(reinterpret_cast<const char*>(buf.data()), r.n);
      return r;
    }
    net::IOResult Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
    Error Close() override { return c_->Close(); }
    Error SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
    net::Addr LocalAddr() const override { return c_->LocalAddr(); }
    net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

   private:
    std::shared_ptr<shared> s_;
    net::ConnPtr c_;
  };

  static void serve(const std::shared_ptr<shared>& s, const net::ConnPtr& conn) {
    recordingConn rc(s, conn);
    net::BufReader br(rc);
    for (;;) {
      auto req = net::http::ReadRequest(br);
      if (!req.ok()) break;
      PeerRequest pr;
      auto body = net::http::ReadBody(req->body);
      if (!body.ok()) break;
      pr.body = *body;
      pr.req = std::move(*req);
      PeerHandler h;
      {
        std::lock_guard lock(s->mu);
        s->requests.push_back(pr);
        h = s->handler;
      }
      std::string answer = h ? h(pr) : std::string();
      if (answer.empty()) break;
      if (!net::WriteString(*conn, answer).err.ok()) break;
    }
    conn->Close();
  }

  std::shared_ptr<shared> s_;
};

// Records the reasons of "tunnel:pool_evict" events.
class EvictRecorder {
 public:
  std::shared_ptr<tunnelsession::PoolEventEmitter> Emitter() {
    auto s = s_;
    return tunnelsession::PoolEventEmitterFunc([s](const std::string& name, const JSON& args) {
      if (name != "tunnel:pool_evict") return;
      std::lock_guard lock(s->mu);
      s->reasons.push_back(args[0]["reason"].get<std::string>());
    });
  }
  std::vector<std::string> Reasons() const {
    std::lock_guard lock(s_->mu);
    return s_->reasons;
  }

 private:
  struct state {
    mutable std::mutex mu;
    std::vector<std::string> reasons;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace brm::testing
