/*
 * Runs functions on detached threads, either one thread per call or a bounded set of threads
 * sharing a queue. Both ways pass the function through the same guard, which logs an escaping
 * exception, and both count it in live_tasks from before the hand-over until it has run. The pool
 * object and each of its threads hold the pool's state by shared_ptr, so the threads can outlive
 * the pool object and drain the queue.
 */
#include "base/task.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "base/log.h"

namespace brm {

namespace {
std::atomic<int64_t> live_tasks{0};

// Profilers and debuggers show the task's name for its thread; Linux keeps
// at most 15 characters of it.
void NameThread(const std::string& name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

void RunGuarded(const std::string& name, std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Logf("task {}: uncaught exception: {}", name, e.what());
  } catch (...) {
    Logf("task {}: uncaught exception", name);
  }
  // Release captured state before reporting the work as finished.
  fn = nullptr;
}
}  // namespace

Signal Go(std::string name, std::function<void()> fn) {
  Signal done;
  live_tasks.fetch_add(1);
  std::thread([name = std::move(name), fn = std::move(fn), done]() mutable {
    NameThread(name);
    RunGuarded(name, fn);
    // The count drops before the signal closes, so a caller woken by done no longer finds this
    // task in LiveTasks().
    live_tasks.fetch_sub(1);
    done.Close();
  }).detach();
  return done;
}

int64_t LiveTasks() { return live_tasks.load(); }

struct WorkerPool::State {
  std::string name;
  int max_workers = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // mu
  int threads = 0;                          // mu
  int idle = 0;                             // mu
  bool stopping = false;                    // mu

  static void Work(const std::shared_ptr<State>& s) {
    std::unique_lock lk(s->mu);
    for (;;) {
      if (s->queue.empty()) {
        if (s->stopping) break;
        ++s->idle;
        s->cv.wait(lk, [&] { return !s->queue.empty() || s->stopping; });
        // A woken thread stays counted as idle until it holds the lock again, so post() must weigh
        // idle against the queue length.
        --s->idle;
        continue;
      }
      std::function<void()> fn = std::move(s->queue.front());
      s->queue.pop_front();
      // Work runs unlocked, so it may post to its own pool.
      lk.unlock();
      RunGuarded(s->name, fn);
      live_tasks.fetch_sub(1);
      lk.lock();
    }
    --s->threads;
  }
};

WorkerPool::WorkerPool(std::string name, int max_workers) : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->max_workers = max_workers < 1 ? 1 : max_workers;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(s_->mu);
    // Set under the lock, so no thread can miss the notification between testing the flag and
    // waiting.
    s_->stopping = true;
  }
  s_->cv.notify_all();
}

void WorkerPool::Post(std::function<void()> fn) { post(std::move(fn), false); }

bool WorkerPool::TryPost(std::function<void()> fn) { return post(std::move(fn), true); }

bool WorkerPool::post(std::function<void()> fn, bool only_if_free) {
  bool start = false;
  {
    std::lock_guard lk(s_->mu);
    // An idle thread takes it; one that is about to go idle would too, so
    // count queued work against idle threads before starting another.
    const bool taken = s_->idle > static_cast<int>(s_->queue.size());
    const bool can_start = s_->threads < s_->max_workers;
    if (only_if_free && !taken && !can_start) return false;
    live_tasks.fetch_add(1);
    s_->queue.push_back(std::move(fn));
    // With 2 idle threads and 1 queued item an idle thread is left for this one; with 2 queued
    // items none is, and a thread starts if the limit allows.
    if (!taken && can_start) {
      ++s_->threads;
      start = true;
    }
  }
  if (start)
    std::thread([s = s_] {
      NameThread(s->name);
      State::Work(s);
    }).detach();
  s_->cv.notify_one();
  return true;
}

int WorkerPool::Threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads;
}

}  // namespace brm
