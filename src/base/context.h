// Cancellation contexts, after Go's context package.
//
// A Context is a cheap handle to shared state. Done() closes when the context
// is cancelled or its deadline passes; Err() then says why (Canceled, or
// DeadlineExceeded which reports Timeout()). Cancelling a parent cancels all
// of its children. The cancel function of WithCancel/WithTimeout/WithDeadline
// may be called any number of times from any thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace brm {

namespace context {
inline const Error Canceled = Error::New("context canceled");
inline const Error DeadlineExceeded = Error::New("context deadline exceeded").MarkTimeout();
}  // namespace context

namespace detail {
struct ContextState;
}

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();
  static Context Background() { return Context(); }

  const Signal& Done() const;
  // Empty while the context is live.
  Error Err() const;
  Deadline GetDeadline() const;
  bool IsDone() const { return Done().IsClosed(); }

  const std::shared_ptr<detail::ContextState>& state() const { return s_; }

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

using CancelFunc = std::function<void()>;

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

WithCancelResult WithCancel(const Context& parent);
// The child's deadline is the earlier of the parent's and `deadline`; a
// deadline in the past cancels the child at once with DeadlineExceeded.
WithCancelResult WithDeadline(const Context& parent, TimePoint deadline);
WithCancelResult WithTimeout(const Context& parent, Duration timeout);
// A context that is never cancelled but keeps nothing of the parent's
// cancellation (Go's WithoutCancel); provided for detached clean-up work.
Context WithoutCancel(const Context& parent);

// Registration made by AfterFunc.
class AfterFuncHandle {
 public:
  struct Reg;  // internal registration record
  AfterFuncHandle() = default;
  // Detaches the callback. True if this call prevented it from running;
  // false if it has already been started (or was stopped before).
  bool Stop() const;

 private:
  friend AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);
  std::shared_ptr<Reg> reg_;
  std::weak_ptr<detail::ContextState> ctx_;
};

// Runs fn once ctx is done (at once if it already is), never on the thread
// that cancels: on one of a few threads shared by all such callbacks. So fn
// must be short, like a timer callback: it may take a lock that is only held
// briefly, but must not wait for long, nor for another AfterFunc callback.
// A started fn runs to its end whatever Stop says.
AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace brm
