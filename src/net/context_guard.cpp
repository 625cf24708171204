#include "net/context_guard.h"

#include <mutex>

namespace brm::net {

struct ContextGuard::State {
  std::mutex mu;
  std::function<void()> wake;
  bool disarmed = false;
  bool fired = false;
};

namespace {

std::function<void()> DeadlineWake(Conn& conn, ContextGuard::Side side) {
  Conn* c = &conn;
  return [c, side] {
    // Clearly in the past, whatever the connection's own clock reading.
    Deadline past = Now() - std::chrono::seconds(1);
    switch (side) {
      case ContextGuard::Side::kBoth:
        c->SetDeadline(past);
        break;
      case ContextGuard::Side::kRead:
        c->SetReadDeadline(past);
        break;
      case ContextGuard::Side::kWrite:
        c->SetWriteDeadline(past);
        break;
    }
  };
}

}  // namespace

ContextGuard::ContextGuard(const Context& ctx, Conn& conn, Side side)
    : ContextGuard(ctx, DeadlineWake(conn, side)) {}

ContextGuard::ContextGuard(const Context& ctx, std::function<void()> wake) : st_(std::make_shared<State>()) {
  st_->wake = std::move(wake);
  // The wake runs under the state's lock so that Release can wait for a wake
  // already under way and stop one that has not yet begun.
  handle_ = AfterFunc(ctx, [st = st_] {
    std::lock_guard lk(st->mu);
    if (st->disarmed) return;
    st->wake();
    st->fired = true;
  });
}

ContextGuard::~ContextGuard() { Release(); }

bool ContextGuard::Release() {
  handle_.Stop();
  std::lock_guard lk(st_->mu);
  st_->disarmed = true;
  st_->wake = nullptr;
  return st_->fired;
}

}  // namespace brm::net
