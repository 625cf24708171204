// Ties a blocking call on a connection to a context: when the context ends,
// the connection's deadlines move into the past, which wakes whatever blocks
// on it with a deadline error.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "net/conn.h"

namespace brm::net {

class ContextGuard {
 public:
  enum class Side { kBoth, kRead, kWrite };

  // Moves conn's deadlines (both, or one side) into the past when ctx ends.
  // The guard holds a reference only: conn must outlive the guard, which
  // Release makes safe to rely on.
  ContextGuard(const Context& ctx, Conn& conn, Side side = Side::kBoth);
  // Runs wake once when ctx ends, for connections that are not a Conn.
  ContextGuard(const Context& ctx, std::function<void()> wake);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

  // Disarms the guard: when it returns, the wake has either finished or will
  // never run, so the caller may reuse or drop the connection. True if the
  // wake ran (the connection's deadlines are in the past). Later calls
  // return the first answer.
  bool Release();

 private:
  struct State;
  std::shared_ptr<State> st_;
  AfterFuncHandle handle_;
};

}  // namespace brm::net
