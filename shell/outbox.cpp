#include "shell/outbox.h"

#include <utility>

#include "base/log.h"
#include "base/task.h"

namespace brm::shell {

void ReportDropped(std::string_view who, uint64_t n) {
  Logf("{}: the page did not keep up: {} event(s) dropped, oldest first", who, n);
}

PageQueue::PageQueue(size_t max_events) : max_events_(max_events == 0 ? 1 : max_events) {}

void PageQueue::Push(std::string message, bool event) {
  if (event && events_ >= max_events_) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->event) {
        items_.erase(it);
        --events_;
        ++dropped_;
        ++unreported_;
        break;
      }
    }
  }
  if (event) ++events_;
  items_.push_back(Item{std::move(message), event});
}

std::string PageQueue::Pop() {
  Item item = std::move(items_.front());
  items_.pop_front();
  if (item.event) --events_;
  return std::move(item.text);
}

std::vector<std::string> PageQueue::TakeAll() {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (auto& item : items_) out.push_back(std::move(item.text));
  Clear();
  return out;
}

void PageQueue::Clear() {
  items_.clear();
  events_ = 0;
}

Outbox::Outbox(std::string who, WriteFunc write, size_t max_events)
    : s_(std::make_shared<State>(max_events)) {
  s_->who = std::move(who);
  s_->write = std::move(write);
}

Outbox::~Outbox() { Stop(); }

void Outbox::Reply(std::string message) { push(std::move(message), false); }

void Outbox::Event(std::string message) { push(std::move(message), true); }

void Outbox::push(std::string message, bool event) {
  bool start = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopped) return;
    s_->queue.Push(std::move(message), event);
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
    s->cv.wait(lk, [&] { return s->stopped || !s->queue.Empty(); });
    if (s->stopped) break;
    std::string text = s->queue.Pop();
    s->writing = true;
    lk.unlock();
    Error err = s->write(text);
    lk.lock();
    s->writing = false;
    if (!err.ok()) {
      // The page is gone: nobody is left to write to.
      s->stopped = true;
      s->queue.Clear();
      s->cv.notify_all();
      break;
    }
    if (uint64_t n = s->queue.TakeUnreported(); n > 0) {
      lk.unlock();
      ReportDropped(s->who, n);
      lk.lock();
    }
    s->cv.notify_all();
  }
  if (uint64_t n = s->queue.TakeUnreported(); n > 0) ReportDropped(s->who, n);
}

bool Outbox::Flush(Duration timeout) {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, timeout, [&] { return s_->stopped || (s_->queue.Empty() && !s_->writing); });
  return s_->queue.Empty() && !s_->writing;
}

void Outbox::Stop() {
  uint64_t unreported = 0;
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopped) return;
    s_->stopped = true;
    s_->queue.Clear();
    // Without a writer task nobody else reports them.
    if (!s_->started) unreported = s_->queue.TakeUnreported();
  }
  s_->cv.notify_all();
  if (unreported > 0) ReportDropped(s_->who, unreported);
}

uint64_t Outbox::Dropped() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.Dropped();
}

}  // namespace brm::shell
