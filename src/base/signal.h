// Close-once signals, bounded queues and a select over them.
//
// Signal is Go's closed channel: closed once, waited on by many, and a closed
// signal stays closed. Chan<T> is a bounded FIFO. Select waits for the first
// of several cases (a signal closing, a value received, a value sent) and an
// optional deadline; a receive or send case is carried out atomically when it
// is the one chosen, as in Go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/time.h"

namespace brm {

namespace detail {

// One waiting Select (or blocking call); notified by anything it watches.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;
  void Notify() {
    {
      std::lock_guard<std::mutex> lk(mu);
      notified = true;
    }
    cv.notify_all();
  }
};

// The list of wakers registered with one waitable object; guarded by the
// owner's mutex.
class WakerList {
 public:
  void Add(Waker* w) { wakers_.push_back(w); }
  void Remove(Waker* w) {
    for (auto it = wakers_.begin(); it != wakers_.end(); ++it) {
      if (*it == w) {
        wakers_.erase(it);
        return;
      }
    }
  }
  void NotifyAll() {
    for (Waker* w : wakers_) w->Notify();
  }

 private:
  std::vector<Waker*> wakers_;
};

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  // Set under mu, read without it: the hot paths only ask whether a signal
  // has been closed, and a closed signal never opens again.
  std::atomic<bool> closed{false};
  WakerList wakers;
};

}  // namespace detail

class Signal {
 public:
  // A new, open signal.
  Signal();
  // Closes the signal; returns true for the call that closed it.
  bool Close() const;
  bool IsClosed() const;
  // Blocks until closed.
  void Wait() const;
  // Blocks until closed or the deadline passes; true if closed.
  bool WaitUntil(Deadline deadline) const;
  bool WaitFor(Duration d) const { return WaitUntil(Now() + d); }

  bool SameAs(const Signal& o) const { return s_ == o.s_; }
  const std::shared_ptr<detail::SignalState>& state() const { return s_; }

 private:
  std::shared_ptr<detail::SignalState> s_;
};

namespace detail {
template <class T>
struct ChanState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  size_t cap = 1;
  bool closed = false;
  WakerList wakers;  // woken on every change
};
}  // namespace detail

// A bounded FIFO queue. Sending on a closed queue fails (returns false);
// receiving from a closed queue gives the remaining items, then nullopt.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : s_(std::make_shared<detail::ChanState<T>>()) {
    s_->cap = capacity == 0 ? 1 : capacity;
  }

  bool TrySend(T value) const {
    std::unique_lock<std::mutex> lk(s_->mu);
    return TrySendLocked(value);
  }
  // Blocks while full. Returns false if the queue is closed or the deadline passed.
  bool Send(T value, Deadline deadline = std::nullopt) const {
    std::unique_lock<std::mutex> lk(s_->mu);
    for (;;) {
      if (TrySendLocked(value)) return true;
      if (s_->closed) return false;
      if (!WaitLocked(lk, deadline)) return false;
    }
  }
  std::optional<T> TryRecv() const {
    std::unique_lock<std::mutex> lk(s_->mu);
    return TryRecvLocked();
  }
  // Blocks while empty. nullopt when closed and drained, or the deadline passed.
  std::optional<T> Recv(Deadline deadline = std::nullopt) const {
    std::unique_lock<std::mutex> lk(s_->mu);
    for (;;) {
      if (auto v = TryRecvLocked()) return v;
      if (s_->closed) return std::nullopt;
      if (!WaitLocked(lk, deadline)) return std::nullopt;
    }
  }
  void Close() const {
    // Notified under the lock, so that a woken waiter cannot destroy the
    // state while this call still uses it.
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    s_->wakers.NotifyAll();
    s_->cv.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->closed;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->items.size();
  }
  size_t Cap() const { return s_->cap; }

  const std::shared_ptr<detail::ChanState<T>>& state() const { return s_; }

 private:
  bool TrySendLocked(T& value) const {
    if (s_->closed || s_->items.size() >= s_->cap) return false;
    s_->items.push_back(std::move(value));
    s_->wakers.NotifyAll();
    s_->cv.notify_all();
    return true;
  }
  std::optional<T> TryRecvLocked() const {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->wakers.NotifyAll();
    s_->cv.notify_all();
    return v;
  }
  bool WaitLocked(std::unique_lock<std::mutex>& lk, Deadline deadline) const {
    if (!deadline) {
      s_->cv.wait(lk);
      return true;
    }
    return s_->cv.wait_until(lk, *deadline) != std::cv_status::timeout || Now() < *deadline;
  }

  std::shared_ptr<detail::ChanState<T>> s_;
};

// One case of a Select.
class SelectCase {
 public:
  // Fires when the signal is closed.
  static SelectCase On(const Signal& sig);
  // Fires when a value is received from `ch` (stored in *out) or `ch` is
  // closed and drained (*out left empty).
  template <class T>
  static SelectCase Recv(const Chan<T>& ch, std::optional<T>* out) {
    auto st = ch.state();
    SelectCase c;
    c.try_fire_ = [st, out]() {
      std::unique_lock<std::mutex> lk(st->mu);
      if (!st->items.empty()) {
        *out = std::move(st->items.front());
        st->items.pop_front();
        st->wakers.NotifyAll();
        st->cv.notify_all();
        return true;
      }
      if (st->closed) {
        out->reset();
        return true;
      }
      return false;
    };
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
  // Fires when `*value` was sent on `ch` (moved out), or `ch` is closed
  // (*sent false).
  template <class T>
  static SelectCase Send(const Chan<T>& ch, T* value, bool* sent) {
    auto st = ch.state();
    SelectCase c;
    c.try_fire_ = [st, value, sent]() {
      std::unique_lock<std::mutex> lk(st->mu);
      if (st->closed) {
        *sent = false;
        return true;
      }
      if (st->items.size() < st->cap) {
        st->items.push_back(std::move(*value));
        st->wakers.NotifyAll();
        st->cv.notify_all();
        *sent = true;
        return true;
      }
      return false;
    };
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

 private:
  friend int Select(std::vector<SelectCase>& cases, Deadline deadline);
  std::function<bool()> try_fire_;
  std::function<void(detail::Waker*)> add_;
  std::function<void(detail::Waker*)> remove_;
};

// Waits for the first case that fires and returns its index; returns -1 if
// the deadline passed first. When several are ready, the earliest listed wins.
int Select(std::vector<SelectCase>& cases, Deadline deadline = std::nullopt);
int Select(std::vector<SelectCase>&& cases, Deadline deadline = std::nullopt);

}  // namespace brm
