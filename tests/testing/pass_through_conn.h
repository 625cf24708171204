// Transports for tests that sit between a connection and its peer: one that
// passes every call on, and one that stops a write halfway.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "base/signal.h"
#include "base/time.h"
#include "net/conn.h"

namespace brm::net::testconn {

// Passes every call on to another Conn; subclasses change only what they
// watch or break. Whether reads survive time-outs is the other Conn's,
// unless `promises_nothing` hides it (the default answer of a Conn).
class PassThroughConn : public Conn {
 public:
  explicit PassThroughConn(ConnPtr c, bool promises_nothing = false)
      : c_(std::move(c)), promises_nothing_(promises_nothing) {}
  IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  IOResult Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }
  Error SetDeadline(Deadline t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  bool ReadsSurviveTimeouts() const override { return !promises_nothing_ && c_->ReadsSurviveTimeouts(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 protected:
  ConnPtr c_;
  const bool promises_nothing_;
};

// Once armed, the next Write sends the first `at` bytes (or half, with 0),
// reports that with Halted(), and sends the rest after Resume(): the peer
// meanwhile holds a part of whatever that write carried (a TLS record, a
// WebSocket frame).
class HaltingConn : public PassThroughConn {
 public:
  using PassThroughConn::PassThroughConn;
  void HaltNextWrite(size_t at = 0) {
    at_ = at;
    armed_.store(true);
  }
  const Signal& Halted() const { return halted_; }
  void Resume() { resume_.Close(); }
  IOResult Write(std::span<const uint8_t> b) override {
    if (!armed_.exchange(false) || b.size() < 2) return c_->Write(b);
    size_t at = at_ == 0 || at_ >= b.size() ? b.size() / 2 : at_;
    IOResult first = c_->Write(b.first(at));
    halted_.Close();
    if (!first.err.ok()) return first;
    resume_.Wait();
    IOResult rest = c_->Write(b.subspan(at));
    return {first.n + rest.n, rest.err};
  }

 private:
  std::atomic<bool> armed_{false};
  size_t at_ = 0;  // set before arming
  Signal halted_, resume_;
};

}  // namespace brm::net::testconn
