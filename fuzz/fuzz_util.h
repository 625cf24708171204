// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "net/conn.h"

namespace brm::fuzz {

// A failed invariant: print it and abort, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant violated: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}
#define BRM_FUZZ_CHECK(cond, detail)               \
  do {                                             \
    if (!(cond)) ::brm::fuzz::Fail(#cond, detail); \
  } while (0)

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A connection that reads the input (in pieces of at most `piece` bytes, so
// that readers see data split across reads) and then ends; writes are kept.
class InputConn : public net::Conn {
 public:
  explicit InputConn(std::string in, size_t piece = SIZE_MAX)
      : in_(std::move(in)), piece_(std::max<size_t>(piece, 1)) {}
  net::IOResult Read(std::span<uint8_t> buf) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return {0, ErrNetClosed};
    if (pos_ >= in_.size()) return {0, ErrEOF};
    size_t n = std::min({buf.size(), in_.size() - pos_, piece_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  net::IOResult Write(std::span<const uint8_t> buf) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return {0, ErrNetClosed};
    out_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    return {};
  }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  size_t Consumed() {
    std::lock_guard<std::mutex> lk(mu_);
    return pos_;
  }
  std::string Written() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }

 protected:
  std::mutex mu_;
  std::string in_;
  size_t pos_ = 0;
  size_t piece_;
  std::string out_;
  bool closed_ = false;
};

}  // namespace brm::fuzz
