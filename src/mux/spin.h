// Brief polling before blocking, for the multiplexer's hand-offs.
#pragma once

#include <chrono>
#include <thread>

#include "base/time.h"

namespace brm::mux::detail {

// A frame's hand-off between two threads of a session takes a few
// microseconds; putting the thread to sleep and waking it again costs far
// more on a busy machine. So both sides poll briefly before they block.
constexpr Duration kSpin = std::chrono::microseconds(50);

// Polls `ready` for up to kSpin, yielding the processor between rounds;
// true as soon as it holds.
template <class F>
bool spinUntil(F&& ready) {
  TimePoint until = Now() + kSpin;
  for (int i = 1;; ++i) {
    if (ready()) return true;
    if (i % 8 == 0) {
      if (Now() >= until) return false;
      std::this_thread::yield();
    }
  }
}

}  // namespace brm::mux::detail
