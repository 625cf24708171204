// Internal records of bounded (cancellable, deadline-limited) stream
// operations. A stream enters bounded mode once and never leaves it; from
// then on every operation on it can be cancelled by a context, never waits
// for a stream lock without checking for cancellation, and never leaves half
// a frame or a stale frame behind: whatever may leave the two sides
// disagreeing resets the stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/timer.h"

namespace brm::mux {

class streamCore;
class Session;
struct operation;

// One TLS-level call in progress; transport calls made on its behalf are
// bounded by it and report its error first.
struct tlsOperationScope {
  std::shared_ptr<const operation> op;
  std::atomic<bool> finished{false};
};
using tlsScopePtr = std::shared_ptr<tlsOperationScope>;

// Told when one of the stream's deadlines changes (the guards of TLS-level
// calls keep their deadline timers in step with it).
struct deadlineWatch {
  virtual void deadlinesChanged() = 0;

 protected:
  ~deadlineWatch() = default;
};

// The state a stream carries once it is in bounded mode.
struct boundedStream {
  // Closed once, when the stream is reset (by either side) or the session
  // shuts down; Close() reports the one call that closed it.
  Signal done;
  std::mutex mu;         // over changed
  Signal changed;        // closed and replaced on every wake-up
  bool watched = false;  // mu: changed has been handed out
  std::atomic<bool> retired{false};
  std::mutex timerMu;  // over the two timer references only, never held long
  Timer openTimer, closeTimer;
  std::atomic<bool> pendingOpen{false};
  // A close has started: it needs sendLock, so a writer waiting for window
  // gives way ("stream closed") instead of holding it until the peer reads.
  std::atomic<bool> closing{false};
  bool synNeeded = false;  // stateLock
  bool ackNeeded = false;  // stateLock
  std::mutex watchMu;      // over watches; a watch is only told while it is listed
  std::vector<deadlineWatch*> watches;

  void addWatch(deadlineWatch* w) {
    std::lock_guard<std::mutex> lk(watchMu);
    watches.push_back(w);
  }
  void removeWatch(deadlineWatch* w) {
    std::lock_guard<std::mutex> lk(watchMu);
    std::erase(watches, w);
  }
  void deadlinesChanged() {
    std::lock_guard<std::mutex> lk(watchMu);
    for (deadlineWatch* w : watches) w->deadlinesChanged();
  }

  // The current wake-up signal: a waiter takes it before it looks at the
  // stream, so it never misses a wake-up that happens after it looked.
  // A signal nobody has taken has no waiter, so a wake-up with none taken
  // since the last one has nothing to do.
  Signal watch() {
    std::lock_guard<std::mutex> lk(mu);
    watched = true;
    return changed;
  }
  void wake() {
    Signal old;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!watched) return;
      watched = false;
      old = changed;
      changed = Signal();
    }
    old.Close();
  }
  Timer takeOpenTimer() {
    std::lock_guard<std::mutex> lk(timerMu);
    Timer t = openTimer;
    openTimer = Timer();
    return t;
  }
  Timer takeCloseTimer() {
    std::lock_guard<std::mutex> lk(timerMu);
    Timer t = closeTimer;
    closeTimer = Timer();
    return t;
  }
};

// Frames a writer queued without waiting for them to be written, oldest
// first (TLS records: the engine goes on encrypting while the send loop
// writes). Only the holder of the stream's send lock touches it.
struct sendPipeline {
  // Enough to keep the send loop busy; more only holds memory.
  static constexpr size_t kDepth = 4;
  std::deque<Chan<Error>> pending;
};

// One bounded call: what may end it, and what it reports when it ends.
struct operation {
  enum class source { none, read, write };

  Context ctx;
  std::optional<Context> parent;
  // The stream's read deadline also bounds a write-side call (handshakes).
  bool both = false;
  Deadline internalDeadline;
  // Which stream deadline bounds the call while `stream` is not set.
  source deadlineSource = source::none;
  const streamCore* deadlineStream = nullptr;
  streamCore* stream = nullptr;
  Session* session = nullptr;
  bool read = false;
  // The stream's retirement does not fail the call (sending a reset).
  bool ignoreDone = false;
  // The latest time by which the current frame must be written.
  Deadline limit;
  std::vector<tlsScopePtr> constraints;
  // When set, a data frame only joins the send queue and the call goes on;
  // the frame's result is collected by a later frame of the same stream.
  sendPipeline* pipeline = nullptr;
  // A frame its call already counts as sent: only the stream's reset or the
  // session's end keep it from the peer. The call's own bounds were watched
  // while it ran, and whatever interrupted it reset the stream.
  bool committed = false;

  struct deadlineResult {
    Deadline at;
    Error err;
  };
  deadlineResult deadline() const;
  // The earliest bound alone; `why`, when given, is pointed at its error.
  Deadline earliest(const Error** why) const;
  Error err() const;
  // Waits for anything that may change the outcome (a wake-up of the stream,
  // `sig`, a context, shutdown, reset, the deadline); the operation's error,
  // or none when the caller should look at the stream again.
  Error wait(const Signal* sig = nullptr) const;
  // A short wait (1 ms at most) between lock attempts.
  Error pause() const;
  // Takes m by polling, so that a cancelled call never waits for it.
  template <class M>
  Error lock(M& m) const {
    for (;;) {
      if (Error e = err(); !e.ok()) return e;
      if (m.try_lock()) break;
      if (Error e = pause(); !e.ok()) return e;
    }
    if (Error e = err(); !e.ok()) {
      m.unlock();
      return e;
    }
    return {};
  }

 private:
  Error waitFor(const Signal* sig, std::optional<Duration> cap) const;
};

}  // namespace brm::mux
