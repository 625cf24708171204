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

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace brm::shell {

class Outbox {
 public:
  static constexpr size_t kDefaultMaxEvents = 4096;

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
  struct Item {
    std::string text;
    bool event = false;
  };
  struct State {
    std::string who;
    WriteFunc write;
    size_t max_events = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    size_t events = 0;  // of items
    bool writing = false;
    bool stopped = false;
    uint64_t dropped = 0, unreported = 0;
    bool started = false;
  };
  void push(Item item);
  static void run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace brm::shell
