#include "base/signal.h"

namespace brm {

Signal::Signal() : s_(std::make_shared<detail::SignalState>()) {}

bool Signal::Close() const {
  // Notified under the lock: a woken waiter may drop the last handle and
  // destroy the state the moment it can take the lock.
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->closed.load(std::memory_order_relaxed)) return false;
  s_->closed.store(true, std::memory_order_release);
  s_->wakers.NotifyAll();
  s_->cv.notify_all();
  return true;
}

bool Signal::IsClosed() const { return s_->closed.load(std::memory_order_acquire); }

void Signal::Wait() const {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->closed.load(std::memory_order_relaxed); });
}

bool Signal::WaitUntil(Deadline deadline) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  if (!deadline) {
    s_->cv.wait(lk, [&] { return s_->closed.load(std::memory_order_relaxed); });
    return true;
  }
  return s_->cv.wait_until(lk, *deadline, [&] { return s_->closed.load(std::memory_order_relaxed); });
}

SelectCase SelectCase::On(const Signal& sig) {
  auto st = sig.state();
  SelectCase c;
  c.try_fire_ = [st]() { return st->closed.load(std::memory_order_acquire); };
  c.add_ = [st](detail::Waker* w) {
    std::lock_guard<std::mutex> lk(st->mu);
    st->wakers.Add(w);
  };
  c.remove_ = [st](detail::Waker* w) {
    std::lock_guard<std::mutex> lk(st->mu);
    st->wakers.Remove(w);
  };
  return c;
}

int Select(std::vector<SelectCase>& cases, Deadline deadline) {
  // Fast path: something is ready already; no registration needed.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].try_fire_()) return static_cast<int>(i);
  }
  if (deadline && Now() >= *deadline) return -1;

  detail::Waker waker;
  for (auto& c : cases) c.add_(&waker);
  int chosen = -1;
  for (;;) {
    // Registered before trying, so no change between try and wait is lost.
    {
      std::lock_guard<std::mutex> lk(waker.mu);
      waker.notified = false;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].try_fire_()) {
        chosen = static_cast<int>(i);
        break;
      }
    }
    if (chosen >= 0) break;
    std::unique_lock<std::mutex> lk(waker.mu);
    if (!deadline) {
      waker.cv.wait(lk, [&] { return waker.notified; });
    } else if (!waker.cv.wait_until(lk, *deadline, [&] { return waker.notified; })) {
      break;
    }
  }
  for (auto& c : cases) c.remove_(&waker);
  return chosen;
}

int Select(std::vector<SelectCase>&& cases, Deadline deadline) { return Select(cases, deadline); }

}  // namespace brm
