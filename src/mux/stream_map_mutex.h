// The lock over a session's stream table.
#pragma once

#include <atomic>
#include <mutex>

namespace brm::mux {

class Session;

// A mutex whose holders prune retired streams from the table they guard:
// retiring threads never wait for the lock, they leave the stream on the
// session's retire queue and whoever holds or next takes the lock removes it.
// Lowercase lock/unlock/try_lock make it usable with std::lock_guard.
class streamMapMutex {
 public:
  void Lock();
  bool TryLock();
  void Unlock();

  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

  // The session whose retire queue this lock prunes; set on first retirement.
  void SetOwner(Session* s) {
    Session* none = nullptr;
    owner_.compare_exchange_strong(none, s);
  }

 private:
  void prune();
  std::mutex mu_;
  std::atomic<Session*> owner_{nullptr};
};

}  // namespace brm::mux
