/*
 * A Stream keeps scan settings and a channel list that may change only while it is stopped, and
 * derives a running stream's data from elapsed time instead of buffering it. pending counts the
 * values the scan frequency has produced since start, minus those already consumed. take consumes
 * them through a caller-supplied sampler, and discard drops them. start copies the channel list
 * and takes a new process-wide run id.
 */
#include "driver/stream.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "driver/constants.h"

namespace kolvane {
namespace {

// Run ids are unique across every stream of the process, also after a reset replaced a Stream.
std::atomic<uint64_t> last_run_id{0};

}  // namespace

int32_t Stream::set_scan_frequency(double hz) {
  if (running_) return DAQE_STREAM_IS_ACTIVE;
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(hz >= 1.0 && hz <= 48000.0)) return DAQE_INVALID_STREAM_FREQUENCY;
  scan_frequency_ = hz;
  return DAQE_NOERROR;
}

int32_t Stream::set_buffer_size(double values) {
  if (running_) return DAQE_STREAM_IS_ACTIVE;
  // NaN is refused the same way; the cast truncates, so the largest accepted value stores 10000000
  // and 2.9 stores 2.
  if (!(values >= 1.0 && values < 10000001.0)) return DAQE_INVALID_PARAMETER;
  buffer_size_ = static_cast<int64_t>(values);
  return DAQE_NOERROR;
}

int32_t Stream::set_wait_mode(double mode) {
  if (running_) return DAQE_STREAM_IS_ACTIVE;
  if (mode != DAQ_swNONE && mode != DAQ_swSLEEP) return DAQE_INVALID_PARAMETER;
  wait_mode_ = mode;
  return DAQE_NOERROR;
}

int32_t Stream::clear_channels() {
  if (running_) return DAQE_STREAM_IS_ACTIVE;
  channels_.clear();
  return DAQE_NOERROR;
}

int32_t Stream::add_channel(int32_t positive, int32_t negative) {
  if (running_) return DAQE_STREAM_IS_ACTIVE;
  if (positive < 0 || positive >= kAnalogInputs) return DAQE_INVALID_CHANNEL_NUMBER;
  // The negative end may be either single-ended marker or any input in range.
  if (negative != kSingleEnded && negative != kSingleEndedAlt &&
      (negative < 0 || negative >= kAnalogInputs))
    return DAQE_INVALID_DIFFERENTIAL_CHANNEL;
  if (channels_.size() == kMaxStreamChannels) return DAQE_STREAM_CONFIG_INVALID;
  channels_.push_back({positive, negative});
  return DAQE_NOERROR;
}

int32_t Stream::start(TimePoint now, double* scan_rate) {
  if (running_) return DAQE_STREAM_IS_ACTIVE;
  if (channels_.empty()) return DAQE_NOTHING_TO_STREAM;
  // read_ goes back to 0 and start_ to now, so pending counts only values produced since this
  // start.
  running_ = true;
  // Pre-incrementing the shared atomic gives each start a distinct id, starting from 1.
  run_id_ = ++last_run_id;
  running_channels_ = channels_;
  start_ = now;
  read_ = 0;
  *scan_rate = scan_frequency_;
  return DAQE_NOERROR;
}

int64_t Stream::pending(TimePoint now) const {
  // Nothing is pending while stopped, or when now is not after start_.
  if (!running_ || now <= start_) return 0;
  const auto produced =
      static_cast<int64_t>(std::floor(seconds_between(start_, now) * scan_frequency_));
  // Example: at 1000 Hz, 2.5 ms after start, floor gives 2 produced; with read_ at 1, one value is
  // pending.
  return std::max<int64_t>(produced - read_, 0);
}

void Stream::discard(TimePoint now) { read_ += pending(now); }

int64_t Stream::backlog(TimePoint now) const {
  // Only the part of pending beyond the buffer size counts: buffer 100 with 130 pending gives 30.
  return std::max<int64_t>(pending(now) - buffer_size_, 0);
}

TimePoint Stream::ready_at(int64_t count) const {
  // A microsecond past the exact instant, so that the rounding of `pending` has caught up.
  const double seconds = static_cast<double>(read_ + count) / scan_frequency_ + 1e-6;
  return start_ + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(seconds));
}

void Stream::take(int64_t count, double* out,
                  const std::function<double(const StreamChannel&, TimePoint)>& sample) {
  const auto n = static_cast<int64_t>(running_channels_.size());
  // read_ advances with every value, so a later pending no longer counts them.
  for (int64_t i = 0; i < count; ++i, ++read_) {
    // Each value is stamped with the instant it was produced, read_ / scan_frequency_ after start.
    const TimePoint taken =
        start_ + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(read_) / scan_frequency_));
    // Channels take turns by position: with 3 channels, values 0, 3 and 6 come from the first.
    out[i] = sample(running_channels_[static_cast<size_t>(read_ % n)], taken);
  }
}

}  // namespace kolvane
