// The device's two analog outputs (0 to 5 V). Each holds a static level and a 32-point wave
// table in millivolts; while a wave plays, the output follows the table in time instead of the
// static level, and returns to the static level when the wave is stopped or has played its
// cycles. Power-on state: 0 V, a table of zeros, no wave.
#pragma once

#include <stdint.h>

#include <array>

#include "driver/constants.h"
#include "driver/sim_clock.h"

namespace kolvane {

class AnalogOutputs {
 public:
  // Each returns 0 or an error code and changes nothing on error.
  // Sets the static level of output `channel` (0 or 1), saturated to 0..5 V; NaN is refused.
  int32_t set_level(int32_t channel, double volts);
  // Loads the first `length` (1 to 32) table points of `channel`; points above 5000 mV saturate.
  // A playing wave uses the new points at once.
  int32_t load_table(int32_t channel, const uint16_t* millivolts, int32_t length);
  // Plays the first `length` (1 to 32) points of the table, `point_period_us` (1 or more)
  // microseconds each, `cycles` times (0: until stopped), starting at `now`.
  int32_t play(int32_t channel, int32_t length, int32_t point_period_us, int32_t cycles,
               TimePoint now);
  // Stops the wave of `channel`, if any.
  int32_t stop(int32_t channel);

  // The voltage on output `channel` (0 or 1) at time `t`.
  double level(int32_t channel, TimePoint t) const;

 private:
  struct Output {
    double level = 0.0;
    std::array<uint16_t, kWaveTablePoints> table{};
    bool playing = false;
    int32_t length = kWaveTablePoints;
    int32_t point_period_us = 1;
    int32_t cycles = 0;
    TimePoint start;
  };
  std::array<Output, kAnalogOutputs> outputs_;
};

}  // namespace kolvane
