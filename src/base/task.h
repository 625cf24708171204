// Background tasks.
//
// Go(name, fn) starts fn on its own thread. The task must own what it touches
// (through shared_ptr); nothing it uses may die before it. An exception that
// escapes fn is caught and logged with the task's name. The returned signal
// closes when fn has returned, for callers that wait for the task.
//
// WorkerPool runs work on a few shared threads instead: for work that an
// outside event triggers (a context ending, a record from the network), where
// a thread per event would let whoever controls the events decide how many
// threads we start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/signal.h"

namespace brm {

Signal Go(std::string name, std::function<void()> fn);

// Tasks started by Go that have not finished yet, and work posted to a
// WorkerPool that has not run to its end (for leak checks in tests).
int64_t LiveTasks();

// At most `max_workers` threads, started when work arrives and every thread
// is busy, kept for later work. Work runs in the order posted; work posted
// while all threads are busy waits for one, so it should not block for long
// (and never wait for other work of the same pool). Exceptions are caught and
// logged as for Go. Destroying the pool lets its threads finish the work
// already posted, then end.
class WorkerPool {
 public:
  WorkerPool(std::string name, int max_workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> fn);
  // Posts `fn` only if a thread is free to take it at once (an idle one, or
  // one that may still be started); otherwise leaves it to the caller and
  // returns false.
  bool TryPost(std::function<void()> fn);
  // Threads started so far (never more than max_workers).
  int Threads() const;

  struct State;

 private:
  bool post(std::function<void()> fn, bool only_if_free);
  std::shared_ptr<State> s_;
};

}  // namespace brm
