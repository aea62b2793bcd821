/*
 * Implements the two outputs with range checks that return an error code before any state changes.
 * The voltage is not kept running: level works it out on demand from the static level, the table
 * and the play parameters saved by play.
 */
#include "driver/analog_outputs.h"

#include <algorithm>
#include <cmath>

namespace kolvane {
namespace {

constexpr double kMaxVolts = 5.0;
constexpr uint16_t kMaxMillivolts = 5000;

bool valid_channel(int32_t channel) { return channel >= 0 && channel < kAnalogOutputs; }
bool valid_length(int32_t length) { return length >= 1 && length <= kWaveTablePoints; }

}  // namespace

int32_t AnalogOutputs::set_level(int32_t channel, double volts) {
  if (!valid_channel(channel)) return DAQE_INVALID_CHANNEL_NUMBER;
  if (std::isnan(volts)) return DAQE_INVALID_PARAMETER;
  // Out-of-range values saturate instead of failing; NaN would pass through clamp unchanged, hence
  // the earlier check.
  outputs_[channel].level = std::clamp(volts, 0.0, kMaxVolts);
  return DAQE_NOERROR;
}

int32_t AnalogOutputs::load_table(int32_t channel, const uint16_t* millivolts, int32_t length) {
  if (!valid_channel(channel)) return DAQE_INVALID_CHANNEL_NUMBER;
  if (!valid_length(length)) return DAQE_INVALID_PARAMETER;
  for (int32_t i = 0; i < length; ++i)
    outputs_[channel].table[i] = std::min(millivolts[i], kMaxMillivolts);
  return DAQE_NOERROR;
}

int32_t AnalogOutputs::play(int32_t channel, int32_t length, int32_t point_period_us,
                            int32_t cycles, TimePoint now) {
  if (!valid_channel(channel)) return DAQE_INVALID_CHANNEL_NUMBER;
  // cycles 0 means play until stopped, so only negative counts are refused.
  if (!valid_length(length) || point_period_us < 1 || cycles < 0) return DAQE_INVALID_PARAMETER;
  Output& out = outputs_[channel];
  out.playing = true;
  out.length = length;
  out.point_period_us = point_period_us;
  out.cycles = cycles;
  // Restarts the wave at point 0 from now, even if it was already playing.
  out.start = now;
  return DAQE_NOERROR;
}

int32_t AnalogOutputs::stop(int32_t channel) {
  if (!valid_channel(channel)) return DAQE_INVALID_CHANNEL_NUMBER;
  outputs_[channel].playing = false;
  return DAQE_NOERROR;
}

double AnalogOutputs::level(int32_t channel, TimePoint t) const {
  const Output& out = outputs_[channel];
  // Before the start time, and whenever no wave plays, the static level applies.
  if (!out.playing || t < out.start) return out.level;
  const int64_t elapsed_us =
      std::chrono::duration_cast<std::chrono::microseconds>(t - out.start).count();
  // Example: with point_period_us 100, 1050 us elapsed gives point 10; with length 4 that plays
  // table[2].
  const int64_t point = elapsed_us / out.point_period_us;
  // A finite wave ends after cycles*length points, e.g. 2 cycles of 4 points end at point 8, and
  // the output falls back to the static level.
  if (out.cycles != 0 && point >= static_cast<int64_t>(out.cycles) * out.length) return out.level;
  // Table values are millivolts, so 2500 gives 2.5 V.
  return out.table[point % out.length] / 1000.0;
}

}  // namespace kolvane
