// Time types used throughout: durations are nanoseconds; deadlines and
// time-outs use the monotonic clock, expiry times use the wall clock.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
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

// A point in time held exactly: whole seconds since the Unix epoch and the
// nanoseconds into that second. A WallTime counts nanoseconds in 64 bits and
// so spans only the years 1677 to 2262, while times that come from outside
// (enrollment links, broker answers) may name any RFC 3339 year 0000-9999;
// those are kept in this form so that nothing wraps.
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanos = 0;  // 0 to 999999999

  static UnixTime From(WallTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns / 1000000000;
    int64_t frac = ns % 1000000000;
    if (frac < 0) {
      frac += 1000000000;
      secs -= 1;
    }
    return {secs, static_cast<int32_t>(frac)};
  }
  // The same point as a WallTime, or nullopt when a WallTime cannot hold it.
  std::optional<WallTime> ToWallTime() const {
    using Nanos = std::chrono::nanoseconds;
    constexpr int64_t kMax = Nanos::max().count() / 1000000000;
    constexpr int64_t kMin = Nanos::min().count() / 1000000000;
    // Whole seconds strictly inside the range leave room for any fraction.
    if (seconds >= kMax || seconds <= kMin) return std::nullopt;
    return WallTime(
        std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(seconds) + Nanos(nanos)));
  }

  auto operator<=>(const UnixTime&) const = default;
};

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""us;
using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""h;

}  // namespace brm
