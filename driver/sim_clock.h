// The time base of everything that happens in time on the simulated device: waves, the PWM and
// the stream all advance with the process's monotonic clock.
#pragma once

#include <chrono>

namespace kolvane {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Seconds from `from` to `to`, negative when `to` is earlier.
inline double seconds_between(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace kolvane
