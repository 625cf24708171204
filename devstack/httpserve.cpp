/*
 * Runs the request loop of one connection and can hand that connection to another protocol after
 * its first request. Requests are read through a buffer that may take in more than the request
 * itself, so RecordingConn keeps the raw bytes below that buffer. On a hijack ReplayConn gives
 * those bytes back first and then reads on from the same connection. Recording ends once the first
 * handler has returned, because no later request may be hijacked.
 */
#include "devstack/httpserve.h"

#include <cstring>
#include <mutex>

#include "base/json.h"
#include "net/bufio.h"

namespace brm::devstack {
namespace {

namespace http = net::http;

// Keeps a copy of everything read until Stop, for handing a connection over
// after its first request has been parsed here.
class RecordingConn : public net::Conn, public net::CloseWriter {
 public:
  explicit RecordingConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  net::IOResult Read(std::span<uint8_t> buf) override {
    // Reads without the lock, since a read may block for long. Bytes that arrive together with an
    // error are recorded too.
    net::IOResult r = inner_->Read(buf);
    std::lock_guard lock(mu_);
    if (recording_ && r.n > 0) recorded_.append(reinterpret_cast<const char*>(buf.data()), r.n);
    return r;
  }
  net::IOResult Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return net::CloseWrite(*inner_); }
  Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Hands the recording over by moving it out, so it is good for one call; later reads pass
  // through unrecorded.
  std::string Stop() {
    std::lock_guard lock(mu_);
    recording_ = false;
    return std::move(recorded_);
  }

 private:
  net::ConnPtr inner_;
  std::mutex mu_;
  bool recording_ = true;
  std::string recorded_;
};

// Returns the given bytes first, then reads from the connection.
class ReplayConn : public net::Conn, public net::CloseWriter {
 public:
  ReplayConn(std::string prefix, net::ConnPtr inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  net::IOResult Read(std::span<uint8_t> buf) override {
    {
      std::lock_guard lock(mu_);
      if (pos_ < prefix_.size()) {
        // Replayed and live bytes are not mixed in one read. With a 10-byte prefix and a 4-byte
        // buffer, reads return 4, 4 and 2 bytes, and the next one goes to the connection, outside
        // the lock.
        size_t n = std::min(buf.size(), prefix_.size() - pos_);
        std::memcpy(buf.data(), prefix_.data() + pos_, n);
        pos_ += n;
        return {n, {}};
      }
    }
    return inner_->Read(buf);
  }
  net::IOResult Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return net::CloseWrite(*inner_); }
  Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::string prefix_;
  net::ConnPtr inner_;
  std::mutex mu_;
  size_t pos_ = 0;
};

// Tells a parse error from a transport error by how its text begins, so a change to those texts
// changes who gets a 400.
bool HasHTTPPrefix(const Error& err) { return err.Text().rfind("http: ", 0) == 0; }

}  // namespace

http::Response TextResponse(int status, std::string content_type, std::string body) {
  http::Response resp;
  resp.status_code = status;
  resp.header.Set("Content-Type", std::move(content_type));
  resp.SetBody(std::move(body));
  return resp;
}

http::Response ErrorResponse(int status, const std::string& text) {
  JSON body = JSON::object();
  body["error"] = text;
  return TextResponse(status, "application/json", body.dump() + "\n");
}

void ServeHTTP(const net::ConnPtr& conn, const Handler& handler, Duration idle_timeout) {
  auto rec = std::make_shared<RecordingConn>(conn);
  net::BufReader br(*rec);
  Exchange ex;
  for (;;) {
    // One fixed point in time for both the wait and the reading of the request; bytes trickling in
    // do not extend it.
    rec->SetReadDeadline(Now() + idle_timeout);
    auto req = http::ReadRequest(br);
    if (!req.ok()) {
      // A peer that simply went away gets no answer; garbage gets a 400.
      if (!req.err().Is(ErrEOF) && !req.err().Is(ErrUnexpectedEOF) && !req.err().Timeout() &&
          !req.err().Is(ErrNetClosed) && HasHTTPPrefix(req.err())) {
        http::Response bad = TextResponse(400, "text/plain; charset=utf-8", "bad request\n");
        bad.close = true;
        http::WriteResponse(*rec, bad);
      }
      break;
    }
    // Lifted so that a handler may take longer than the idle timeout over a body or its own work.
    rec->SetReadDeadline(std::nullopt);
    Reply reply = handler(*req, ex);
    if (reply.hijack && ex.first) {
      std::string bytes = rec->Stop();
      // Wraps the bare conn, as recording is over. The return skips the Close below: whoever
      // received the connection must now close it.
      reply.hijack(std::make_shared<ReplayConn>(std::move(bytes), conn));
      return;
    }
    if (ex.first) rec->Stop();
    ex.first = false;
    // A body the handler left unread must go before the next request.
    bool clean = true;
    if (req->body) {
      // Reads away at most 1 MiB. If more is left, or reading fails, the start of the next request
      // cannot be found, so the connection closes after this answer.
      auto rest = http::ReadBody(req->body, 1 << 20);
      clean = rest.ok();
    }
    http::Response& resp = reply.response;
    if (req->close || !clean) resp.close = true;
    // HTTP allows no body in the answer to a HEAD request, so the writer has to know the method.
    resp.request_method = req->method;
    if (Error err = http::WriteResponse(*rec, resp); !err.ok()) break;
    if (resp.close) break;
  }
  conn->Close();
}

}  // namespace brm::devstack
