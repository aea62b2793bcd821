/*
 * Simulates counter 0 without ticking: the count is worked out from elapsed time. Every call first
 * runs settle, which adds the edges the PWM made between the last settled time and now under the
 * settings in force until then, and only then changes any setting. A later change therefore never
 * recounts or loses edges that came before it. edges_before turns a time into the number of edges
 * made since the PWM started, and settle counts the difference between two such times.
 */
#include "driver/counter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "driver/constants.h"

namespace kolvane {

int32_t Counter::configure_pwm(int32_t timer, int32_t frequency, int32_t duty, int32_t cycles,
                               TimePoint now) {
  if (timer != 0) return DAQE_INVALID_CHANNEL_NUMBER;
  if (frequency < 1 || frequency > 65535 || duty < 0 || duty > 100 || cycles < 0 ||
      cycles > 65535)
    return DAQE_INVALID_PARAMETER;
  // Settling first counts the old PWM's edges up to now, before the new settings and start time
  // take effect.
  settle(now);
  frequency_ = frequency;
  duty_ = duty;
  cycles_ = cycles;
  pwm_start_ = now;
  return DAQE_NOERROR;
}

int32_t Counter::run_pwm(int32_t timer, int32_t run, TimePoint now) {
  if (timer != 0) return DAQE_INVALID_CHANNEL_NUMBER;
  if (run != 0 && run != 1) return DAQE_INVALID_PARAMETER;
  // Stopping also settles first, so edges made before the stop stay in the count even though
  // edges_before returns 0 once the PWM is stopped.
  settle(now);
  pwm_running_ = run == 1;
  pwm_start_ = now;
  return DAQE_NOERROR;
}

int32_t Counter::enable_counting(int32_t counter, double edge, TimePoint now) {
  if (counter != 0) return DAQE_INVALID_CHANNEL_NUMBER;
  if (edge != 0.0 && edge != 1.0) return DAQE_INVALID_PARAMETER;
  settle(now);
  counting_ = true;
  rising_ = edge == 1.0;
  return DAQE_NOERROR;
}

int32_t Counter::clear(int32_t counter, TimePoint now) {
  if (counter != 0) return DAQE_INVALID_CHANNEL_NUMBER;
  settle(now);
  count_ = 0;
  return DAQE_NOERROR;
}

int32_t Counter::count(int32_t counter, TimePoint now, double* value) {
  if (counter != 0) return DAQE_INVALID_CHANNEL_NUMBER;
  settle(now);
  *value = static_cast<double>(count_);
  return DAQE_NOERROR;
}

void Counter::settle(TimePoint now) {
  // While counting is off, only the time moves, so edges made while the counter is off are never
  // added later.
  if (counting_ && now > counted_until_)
    count_ += edges_before(now) - edges_before(counted_until_);
  counted_until_ = now;
}

int64_t Counter::edges_before(TimePoint t) const {
  if (!pwm_running_ || duty_ == 0 || duty_ == 100 || t <= pwm_start_) return 0;
  // Cycle k is high from (k) to (k + duty) periods after the start: the rising edge of cycle k
  // comes at k periods, its falling edge at k + duty periods.
  const double phase = rising_ ? 0.0 : duty_ / 100.0;
  const double periods = seconds_between(pwm_start_, t) * frequency_;
  const double limit = cycles_ == 0 ? std::numeric_limits<double>::max() : cycles_;
  // With the cycle limit reached, the count stops growing. Example: 1000 Hz, duty 50, falling
  // edges, 2.3 ms after the start: periods 2.3, phase 0.5, ceil(1.8) = 2 edges (at 0.5 and 1.5
  // periods). Rising edges give ceil(2.3) = 3 (at 0, 1 and 2). With cycles 2 the result is capped
  // at 2.
  return static_cast<int64_t>(std::clamp(std::ceil(periods - phase), 0.0, limit));
}

}  // namespace kolvane
