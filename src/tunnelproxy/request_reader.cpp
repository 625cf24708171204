#include "tunnelproxy/request_reader.h"

#include <algorithm>
#include <cstring>

namespace brm::tunnelproxy {

// A connection view that yields the replayed bytes and then the base reader.
struct RequestReader::Replay : net::Conn {
  std::string bytes;
  size_t pos = 0;
  std::shared_ptr<net::BufReader> base;
  net::ConnPtr conn;

  size_t Remaining() const { return bytes.size() - pos; }

  net::IOResult Read(std::span<uint8_t> buf) override {
    if (pos < bytes.size()) {
      size_t n = std::min(buf.size(), bytes.size() - pos);
      std::memcpy(buf.data(), bytes.data() + pos, n);
      pos += n;
      if (pos == bytes.size()) {
        bytes.clear();
        bytes.shrink_to_fit();
        pos = 0;
      }
      return {n, {}};
    }
    return base->Read(buf);
  }
  net::IOResult Write(std::span<const uint8_t> buf) override { return conn->Write(buf); }
  Error Close() override { return conn->Close(); }
  Error SetReadDeadline(Deadline t) override { return conn->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return conn->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return conn->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn->RemoteAddr(); }
};

RequestReader::~RequestReader() {
  // The buffered reader refers to replay_, so it goes first.
  buf_.reset();
}

RequestReaderPtr RequestReader::New(net::ConnPtr conn) {
  RequestReaderPtr r(new RequestReader());
  r->conn_ = std::move(conn);
  r->base_ = std::make_shared<net::BufReader>(*r->conn_, kBufferSize);
  r->buf_ = r->base_;
  return r;
}

RequestReaderPtr RequestReader::Replaying(std::string replay, RequestReader& prev) {
  // What prev still holds, in stream order: its buffer, then the rest of its
  // own replay; behind that the base reader continues.
  if (prev.replay_) {
    size_t n = prev.buf_->Buffered();
    if (n > 0) {
      replay.append(prev.buf_->Peek(n).bytes);
      prev.buf_->Discard(n);
    }
    replay.append(prev.replay_->bytes, prev.replay_->pos);
    prev.replay_->bytes.clear();
    prev.replay_->pos = 0;
  }
  RequestReaderPtr r(new RequestReader());
  r->conn_ = prev.conn_;
  r->base_ = prev.base_;
  r->replay_ = std::make_unique<Replay>();
  r->replay_->bytes = std::move(replay);
  r->replay_->base = r->base_;
  r->replay_->conn = r->conn_;
  r->buf_ = std::make_shared<net::BufReader>(*r->replay_, kBufferSize);
  return r;
}

size_t RequestReader::Buffered() const {
  size_t n = buf_->Buffered();
  if (replay_) n += replay_->Remaining() + base_->Buffered();
  return n;
}

}  // namespace brm::tunnelproxy
