// Time types used throughout: durations are nanoseconds; deadlines and
// time-outs use the monotonic clock, expiry times use the wall clock.
#pragma once

#include <chrono>
#include <optional>

namespace brm {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
// An optional deadline; nullopt means "no deadline".
using Deadline = std::optional<TimePoint>;

inline TimePoint Now() { return SteadyClock::now(); }

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""us;
using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""h;

}  // namespace brm
