// The device's analog-input stream. The scan frequency is the device's sample clock: values per
// second across all streamed channels, one channel per tick in the order they were added. Values
// are produced in real time from the start; the driver's buffer holds up to `buffer size` of
// them, and when it is full further values wait in the device (the backlog, up to
// kDeviceBacklogValues); past that the stream overruns and the values waiting are lost.
// Power-on settings: 1000 values/s, a buffer of 48000 values, wait mode DAQ_swSLEEP, no channels.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "driver/sim_clock.h"

namespace kolvane {

inline constexpr int64_t kDeviceBacklogValues = 4096;

struct StreamChannel {
  int32_t positive;
  int32_t negative;  // kSingleEnded, kSingleEndedAlt or another input (differential)
};

class Stream {
 public:
  // The settings; each returns 0 or an error code and changes nothing on error. While the stream
  // runs they refuse with DAQE_STREAM_IS_ACTIVE.
  int32_t set_scan_frequency(double hz);   // 1 to 48000, else DAQE_INVALID_STREAM_FREQUENCY
  int32_t set_buffer_size(double values);  // truncated, 1 to 10000000, else DAQE_INVALID_PARAMETER
  int32_t set_wait_mode(double mode);      // DAQ_swNONE or DAQ_swSLEEP, else DAQE_INVALID_PARAMETER
  int32_t clear_channels();
  // Adds a channel: positive 0..7 (else DAQE_INVALID_CHANNEL_NUMBER), negative single-ended or
  // 0..7 (else DAQE_INVALID_DIFFERENTIAL_CHANNEL); at most 8 (else DAQE_STREAM_CONFIG_INVALID).
  int32_t add_channel(int32_t positive, int32_t negative);

  double scan_frequency() const { return scan_frequency_; }
  int64_t buffer_size() const { return buffer_size_; }
  double wait_mode() const { return wait_mode_; }

  // Starts producing values at `now` and gives the scan rate; DAQE_STREAM_IS_ACTIVE when
  // running, DAQE_NOTHING_TO_STREAM without channels.
  int32_t start(TimePoint now, double* scan_rate);
  // Stops the stream (nothing to do when stopped); values not read are dropped.
  void stop() { running_ = false; }
  bool running() const { return running_; }
  // Changes with every start, so that a waiting reader can tell the stream it waited for.
  uint64_t run_id() const { return run_id_; }

  // Values produced and not yet read, at `now`.
  int64_t pending(TimePoint now) const;
  // True when more values wait than the buffer and the device can hold.
  bool overrun(TimePoint now) const { return pending(now) > buffer_size_ + kDeviceBacklogValues; }
  // Drops every value produced until `now` (after an overrun).
  void discard(TimePoint now);
  // Values waiting in the device because the buffer is full.
  int64_t backlog(TimePoint now) const;
  // When `count` values will be pending.
  TimePoint ready_at(int64_t count) const;
  // Reads the oldest `count` values (count <= pending) into `out`; each value is `sample` of its
  // channel at the time it was taken.
  void take(int64_t count, double* out,
            const std::function<double(const StreamChannel&, TimePoint)>& sample);

 private:
  double scan_frequency_ = 1000.0;
  int64_t buffer_size_ = 48000;
  double wait_mode_ = 12.0;
  std::vector<StreamChannel> channels_;
  std::vector<StreamChannel> running_channels_;  // the channels of the running stream

  bool running_ = false;
  uint64_t run_id_ = 0;
  TimePoint start_;
  int64_t read_ = 0;  // values read (or dropped) since the start
};

}  // namespace kolvane
