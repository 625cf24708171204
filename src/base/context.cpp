#include "base/context.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "base/timer.h"

namespace brm {

struct AfterFuncHandle::Reg {
  std::function<void()> fn;
  std::atomic<bool> claimed{false};  // set by whoever runs or stops it first
};

namespace {
// Callbacks run on a few shared threads: contexts end on outside events (a
// peer's reset, a deadline), and a thread per callback would let those
// decide how many threads we start. Callbacks are short by contract.
constexpr int kCallbackThreads = 4;

void RunCallback(std::function<void()> fn) {
  static WorkerPool* pool = new WorkerPool("context.AfterFunc", kCallbackThreads);  // never destroyed
  pool->Post(std::move(fn));
}
}  // namespace

namespace detail {
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  Signal done;
  Error err;
  Deadline deadline;
  Timer timer;
  std::vector<std::weak_ptr<ContextState>> children;
  std::vector<std::shared_ptr<AfterFuncHandle::Reg>> after_funcs;
  // Strong: a child must still hear its parent's cancellation when every
  // other handle to the parent has been dropped.
  std::shared_ptr<ContextState> parent;
  bool never = false;  // background: nothing ever cancels it

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<ContextState>> kids;
    std::vector<std::shared_ptr<AfterFuncHandle::Reg>> funcs;
    Timer t;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!err.ok()) return;
      err = why;
      kids.swap(children);
      funcs.swap(after_funcs);
      t = timer;
    }
    t.Stop();
    done.Close();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(why);
    }
    for (auto& r : funcs) {
      if (!r->claimed.exchange(true)) RunCallback(std::move(r->fn));
    }
    std::shared_ptr<ContextState> p;
    {
      std::lock_guard<std::mutex> lk(mu);
      p = std::move(parent);
    }
    // The background context keeps no list of children.
    if (p && !p->never) p->RemoveChild(this);
  }

  void RemoveChild(const ContextState* child) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto it = children.begin(); it != children.end();) {
      auto k = it->lock();
      if (!k || k.get() == child) {
        it = children.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Links a new child; cancels it at once if this context is already done.
  void AddChild(const std::shared_ptr<ContextState>& child) {
    Error already;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!err.ok()) {
        already = err;
      } else {
        if (children.size() >= 16 && children.size() % 16 == 0) {
          // Drop children that died without cancelling.
          std::erase_if(children, [](const std::weak_ptr<ContextState>& w) { return w.expired(); });
        }
        children.push_back(child);
      }
    }
    if (!already.ok()) child->Cancel(already);
  }
};
}  // namespace detail

namespace {
// Every background handle points at one state, which is never destroyed.
// The handles share no reference count: threads that copy the background
// context all the time would otherwise all write the same counter.
const std::shared_ptr<detail::ContextState>& BackgroundState() {
  static const auto* s = [] {
    auto* owner = new detail::ContextState;  // never destroyed
    owner->never = true;
    return new std::shared_ptr<detail::ContextState>(std::shared_ptr<void>(), owner);
  }();
  return *s;
}
}  // namespace

struct ContextFactory {
  static Context Make(std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); }
};

Context::Context() : s_(BackgroundState()) {}

const Signal& Context::Done() const { return s_->done; }

// Bounded operations ask every context they watch for its error and
// deadline on each step, from many threads at once; the background context,
// shared by all of them, answers without its lock.
Error Context::Err() const {
  if (s_->never) return {};
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

// Fixed before the context is handed out, so read without the lock.
Deadline Context::GetDeadline() const { return s_->deadline; }

namespace {
WithCancelResult MakeChild(const Context& parent, Deadline deadline) {
  auto child = std::make_shared<detail::ContextState>();
  const auto& p = parent.state();
  Deadline pd = parent.GetDeadline();
  if (pd && (!deadline || *pd <= *deadline)) deadline = pd;
  child->deadline = deadline;
  child->parent = p;
  if (!p->never) p->AddChild(child);
  std::weak_ptr<detail::ContextState> weak = child;
  if (deadline && !child->done.IsClosed()) {
    if (*deadline <= Now()) {
      child->Cancel(context::DeadlineExceeded);
    } else {
      Timer t = AfterFuncAt(*deadline, [weak] {
        if (auto c = weak.lock()) c->Cancel(context::DeadlineExceeded);
      });
      bool cancelled;
      {
        std::lock_guard<std::mutex> lk(child->mu);
        cancelled = !child->err.ok();
        if (!cancelled) child->timer = t;
      }
      // The parent cancelled the child before the timer was stored.
      if (cancelled) t.Stop();
    }
  }
  // Strong: the cancel function keeps its context (and so its children's
  // link to it) alive, as callers often keep only the function.
  CancelFunc cancel = [child] { child->Cancel(context::Canceled); };
  return {ContextFactory::Make(child), std::move(cancel)};
}
}  // namespace

WithCancelResult WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt); }

WithCancelResult WithDeadline(const Context& parent, TimePoint deadline) {
  return MakeChild(parent, deadline);
}

WithCancelResult WithTimeout(const Context& parent, Duration timeout) {
  return MakeChild(parent, Now() + timeout);
}

Context WithoutCancel(const Context&) { return Context::Background(); }

AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn) {
  AfterFuncHandle h;
  h.reg_ = std::make_shared<AfterFuncHandle::Reg>();
  h.reg_->fn = std::move(fn);
  const auto& s = ctx.state();
  if (s->never) return h;  // it never runs, and needs no unlinking
  h.ctx_ = s;
  bool run_now = false;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (!s->err.ok()) {
      run_now = true;
    } else if (!s->never) {
      s->after_funcs.push_back(h.reg_);
    }
  }
  if (run_now && !h.reg_->claimed.exchange(true)) RunCallback(std::move(h.reg_->fn));
  return h;
}

bool AfterFuncHandle::Stop() const {
  if (!reg_) return false;
  if (reg_->claimed.exchange(true)) return false;
  if (auto s = ctx_.lock()) {
    std::lock_guard<std::mutex> lk(s->mu);
    std::erase(s->after_funcs, reg_);
  }
  return true;
}

}  // namespace brm
