/*
 * Queues messages from its callers and writes them one by one on a single task, which the first
 * push starts. The queue, counters and flags live in a State shared by the outbox and that task;
 * its mutex guards them and is released during a write. Stopping is final, whether it comes from
 * Stop or from a failed write: what is queued is cleared and later pushes are ignored.
 */
#include "shell/outbox.h"

#include <utility>

#include "base/log.h"
#include "base/task.h"

namespace brm::shell {

namespace {

void report(const std::string& who, uint64_t n) {
  Logf("{}: the page did not keep up: {} event(s) dropped, oldest first", who, n);
}

}  // namespace

Outbox::Outbox(std::string who, WriteFunc write, size_t max_events) : s_(std::make_shared<State>()) {
  s_->who = std::move(who);
  s_->write = std::move(write);
  // A bound of 0 becomes 1, so the newest event always finds room.
  s_->max_events = max_events == 0 ? 1 : max_events;
}

Outbox::~Outbox() { Stop(); }

void Outbox::Reply(std::string message) { push(Item{std::move(message), false}); }

void Outbox::Event(std::string message) { push(Item{std::move(message), true}); }

void Outbox::push(Item item) {
  bool start = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopped) return;
    // With a bound of 2 and the queue E1, R, E2, a new event E3 removes E1 and leaves R, E2, E3;
    // the reply R is not counted.
    if (item.event && s_->events >= s_->max_events) {
      for (auto it = s_->items.begin(); it != s_->items.end(); ++it) {
        if (it->event) {
          s_->items.erase(it);
          --s_->events;
          ++s_->dropped;
          ++s_->unreported;
          break;
        }
      }
    }
    if (item.event) ++s_->events;
    s_->items.push_back(std::move(item));
    start = !std::exchange(s_->started, true);
  }
  s_->cv.notify_all();
  // The writer holds the state itself, so it may outlive the outbox while
  // a write to a page that stopped reading is under way.
  if (start) Go("shell-outbox", [s = s_] { run(s); });
}

void Outbox::run(const std::shared_ptr<State>& s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    s->cv.wait(lk, [&] { return s->stopped || !s->items.empty(); });
    if (s->stopped) break;
    Item item = std::move(s->items.front());
    s->items.pop_front();
    if (item.event) --s->events;
    // The item has left the queue but is not written yet; without this flag Flush would report an
    // empty queue too early.
    s->writing = true;
    lk.unlock();
    Error err = s->write(item.text);
    lk.lock();
    s->writing = false;
    if (!err.ok()) {
      // The page is gone: nobody is left to write to.
      s->stopped = true;
      s->items.clear();
      s->events = 0;
      s->cv.notify_all();
      break;
    }
    if (s->unreported > 0) {
      uint64_t n = std::exchange(s->unreported, 0);
      lk.unlock();
      report(s->who, n);
      lk.lock();
    }
    s->cv.notify_all();
  }
  if (s->unreported > 0) report(s->who, std::exchange(s->unreported, 0));
}

bool Outbox::Flush(Duration timeout) {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, timeout, [&] { return s_->stopped || (s_->items.empty() && !s_->writing); });
  // After a stop this is still false while a last write is under way.
  return s_->items.empty() && !s_->writing;
}

void Outbox::Stop() {
  bool was_started = false;
  uint64_t unreported = 0;
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopped) return;
    s_->stopped = true;
    s_->items.clear();
    s_->events = 0;
    was_started = s_->started;
    // Without a writer task nobody else reports them.
    if (!was_started) unreported = std::exchange(s_->unreported, 0);
  }
  s_->cv.notify_all();
  if (unreported > 0) report(s_->who, unreported);
}

uint64_t Outbox::Dropped() const {
  std::lock_guard lk(s_->mu);
  return s_->dropped;
}

}  // namespace brm::shell
