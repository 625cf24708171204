// A connection over bytes in memory: reads hand out up to `max_read` bytes
// each, then ErrEOF; writes are collected.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "net/conn.h"

namespace brm::tunnelproxy::testing {

class MemConn : public net::Conn {
 public:
  explicit MemConn(std::string in, size_t max_read = SIZE_MAX) : in_(std::move(in)), max_read_(max_read) {}
  net::IOResult Read(std::span<uint8_t> buf) override {
    if (pos_ >= in_.size()) return {0, ErrEOF};
    size_t n = std::min({buf.size(), in_.size() - pos_, max_read_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  net::IOResult Write(std::span<const uint8_t> buf) override {
    out_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  // Bytes handed out so far.
  size_t Consumed() const { return pos_; }
  const std::string& Written() const { return out_; }

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t max_read_;
  std::string out_;
};

}  // namespace brm::tunnelproxy::testing
