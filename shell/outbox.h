// What a shell sends to its page, written in order by a task of its own, so
// that whoever emits an event (a connection's driver, the engine) never
// waits for the page to read.
//
// Answers to the page's calls (and questions such as a save dialog) are
// never dropped. Events are kept up to a bound: when the page stops reading
// and the bound is reached, the oldest waiting event makes room for the new
// one; how many were dropped is logged once the page reads again (or when
// the outbox ends).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace brm::shell {

// What waits for a page, under the rules above: answers are always kept,
// events up to max_events, the oldest waiting event making room for a new
// one. For a shell that hands messages to the page in its own way (the
// window's GTK thread takes what waits in one go); its owner locks it.
class PageQueue {
 public:
  static constexpr size_t kDefaultMaxEvents = 4096;

  explicit PageQueue(size_t max_events = kDefaultMaxEvents);

  // An answer or a question (event false), or an event.
  void Push(std::string message, bool event);
  bool Empty() const { return items_.empty(); }
  // The oldest waiting message; the queue must not be empty.
  std::string Pop();
  // Everything waiting, oldest first.
  std::vector<std::string> TakeAll();
  void Clear();
  // Events dropped so far, and those not yet taken for the log (taking
  // them counts them as told).
  uint64_t Dropped() const { return dropped_; }
  uint64_t TakeUnreported() { return std::exchange(unreported_, 0); }

 private:
  struct Item {
    std::string text;
    bool event = false;
  };
  size_t max_events_;
  std::deque<Item> items_;
  size_t events_ = 0;  // of items_
  uint64_t dropped_ = 0, unreported_ = 0;
};

// Logs that `who`'s page missed n events.
void ReportDropped(std::string_view who, uint64_t n);

class Outbox {
 public:
  static constexpr size_t kDefaultMaxEvents = PageQueue::kDefaultMaxEvents;

  // Sends one message whole; an error means the page is gone, and the
  // outbox stops (later messages are dropped).
  using WriteFunc = std::function<Error(const std::string& message)>;

  // `who` names the shell in the log.
  Outbox(std::string who, WriteFunc write, size_t max_events = kDefaultMaxEvents);
  // Stop(); a write that is under way is left to finish on its task.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // An answer or a question: never dropped.
  void Reply(std::string message);
  // An event: dropped, oldest first, beyond the bound.
  void Event(std::string message);

  // Waits until everything queued so far is written, the outbox stopped, or
  // `timeout` passed; true when nothing is left to write.
  bool Flush(Duration timeout);
  // Ends the writer; what is still queued is dropped.
  void Stop();
  // Events dropped so far.
  uint64_t Dropped() const;

 private:
  struct State {
    explicit State(size_t max_events) : queue(max_events) {}
    std::string who;
    WriteFunc write;
    std::mutex mu;
    std::condition_variable cv;
    PageQueue queue;
    bool writing = false;
    bool stopped = false;
    bool started = false;
  };
  void push(std::string message, bool event);
  static void run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace brm::shell
