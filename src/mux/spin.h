// Brief polling before blocking, for the multiplexer's hand-offs.
#pragma once

#include <thread>

#include "base/time.h"

namespace brm::mux::detail {

// Polls `ready` for up to d, yielding the processor between rounds; true as
// soon as it holds. For a hand-off that usually completes within
// microseconds, where sleeping and being woken would cost more.
template <class F>
bool spinFor(Duration d, F&& ready) {
  TimePoint until = Now() + d;
  for (int i = 1;; ++i) {
    if (ready()) return true;
    if (i % 8 == 0) {
      if (Now() >= until) return false;
      std::this_thread::yield();
    }
  }
}

}  // namespace brm::mux::detail
