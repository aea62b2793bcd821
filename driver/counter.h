// Counter 0 of the device: a PWM generator and a pulse counter. The PWM output is wired to the
// counter's input, so an enabled counter counts the PWM's edges (falling or rising, as enabled)
// as they happen in time. Each PWM cycle is high for the duty cycle's share of the period, then
// low; a duty cycle of 0 or 100 is a steady level without edges.
// Power-on state: PWM 1000 Hz, duty 50, unlimited cycles, stopped; counter off at 0.
#pragma once

#include <stdint.h>

#include "driver/sim_clock.h"

namespace kolvane {

class Counter {
 public:
  // Each returns 0 or an error code and changes nothing on error. Timer and counter number
  // must be 0 (DAQE_INVALID_CHANNEL_NUMBER otherwise).
  // Sets the PWM: frequency 1..65535 Hz, duty 0..100 %, cycles 0..65535 (0: until stopped).
  // A running PWM restarts with the new settings.
  int32_t configure_pwm(int32_t timer, int32_t frequency, int32_t duty, int32_t cycles,
                        TimePoint now);
  // run 1 starts the PWM (its first cycle begins now), 0 stops it (output low).
  int32_t run_pwm(int32_t timer, int32_t run, TimePoint now);
  // Starts counting edges: `edge` 0.0 falling, 1.0 rising. The count keeps its value.
  int32_t enable_counting(int32_t counter, double edge, TimePoint now);
  // Sets the count to 0.
  int32_t clear(int32_t counter, TimePoint now);
  // The count at `now`.
  int32_t count(int32_t counter, TimePoint now, double* value);

 private:
  // Adds the edges counted since the last call, and moves the count's time to `now`.
  void settle(TimePoint now);
  // Number of counted-kind edges of the running PWM before time `t`.
  int64_t edges_before(TimePoint t) const;

  int32_t frequency_ = 1000;
  int32_t duty_ = 50;
  int32_t cycles_ = 0;
  bool pwm_running_ = false;
  TimePoint pwm_start_;

  bool counting_ = false;
  bool rising_ = false;
  int64_t count_ = 0;
  TimePoint counted_until_;
};

}  // namespace kolvane
