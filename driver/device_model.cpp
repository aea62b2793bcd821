/*
 * Simulates the devices behind the driver's entry points. Devices are fixed at construction. Each
 * open adds a session keyed by a new handle that points at one device, and several handles may
 * share a device and its hardware state. A single mutex guards sessions and hardware. Calls that
 * touch one device run under it through with_device or execute_locked. Calibration reads and
 * writes take the lock only to find the serial, then do their file work outside it. Stream reads
 * wait on a condition variable that stop_stream and close signal. add_request queues requests on a
 * session, go runs them through execute, and result hands their outcomes back one at a time.
 */
#include "driver/device_model.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>

namespace kolvane {
namespace {

// The number `text` writes with digits of `base` (10 or 16, either case) and nothing else.
std::optional<uint32_t> parse_serial(std::string_view text, int base) {
  // An empty address matches no serial in either base.
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked after each digit, so v never exceeds UINT32_MAX * 16 + 15 and cannot wrap. For
    // example, "4294967296" is rejected at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

bool single_ended(int32_t negative) {
  return negative == kSingleEnded || negative == kSingleEndedAlt;
}

}  // namespace

// Local ids follow list order starting at 1: the first serial gets id 1, the second id 2.
DeviceModel::DeviceModel(const std::vector<uint32_t>& serials, CalibrationStore calibration)
    : calibration_(std::move(calibration)) {
  devices_.reserve(serials.size());
  for (size_t i = 0; i < serials.size(); ++i)
    devices_.push_back(Device{serials[i], static_cast<int32_t>(i + 1), Hardware{}});
}

DeviceModel::Device* DeviceModel::device_of(int32_t handle) {
  const auto it = sessions_.find(handle);
  // Returns a pointer into devices_, which is never resized after construction, so the pointer
  // stays valid after the lock is released.
  return it == sessions_.end() ? nullptr : &devices_[it->second.device];
}

template <typename F>
int32_t DeviceModel::with_device(int32_t handle, F&& f) {
  std::lock_guard lock(mu_);
  Device* device = device_of(handle);
  if (device == nullptr) return DAQE_INVALID_HANDLE;
  // The callback runs under the lock with one clock reading, so every time-dependent value in a
  // call sees the same instant.
  return f(*device, Clock::now());
}

void DeviceModel::list(int32_t* count, uint32_t* serials, int32_t* ids, double* addresses) const {
  // Devices never change after loading: no lock needed.
  *count = static_cast<int32_t>(devices_.size());
  for (size_t i = 0; i < devices_.size(); ++i) {
    serials[i] = devices_[i].serial;
    ids[i] = devices_[i].local_id;
    // The address reported for each device is its serial as a number.
    addresses[i] = devices_[i].serial;
  }
}

int32_t DeviceModel::open(const char* address, bool first_found, int32_t* handle) {
  const auto find = [this](std::optional<uint32_t> serial) -> std::optional<size_t> {
    if (!serial) return std::nullopt;
    for (size_t i = 0; i < devices_.size(); ++i)
      if (devices_[i].serial == *serial) return i;
    return std::nullopt;
  };
  std::optional<size_t> device;
  // First-found ignores the address and takes the first device, failing only when there are no
  // devices.
  if (first_found) {
    if (!devices_.empty()) device = 0;
  } else {
    // Decimal is tried first and hex only when no device matches: with devices 10 and 16, "10"
    // opens 10. With only 16, "10" opens 16. "1A" can only match as hex, giving 26.
    device = find(parse_serial(address, 10));
    if (!device) device = find(parse_serial(address, 16));
  }
  if (!device) return DAQE_DAQDEVICE_NOT_FOUND;

  std::lock_guard lock(mu_);
  // Handles are never reused. Once the largest int32 has been handed out, every later open fails.
  if (last_handle_ == std::numeric_limits<int32_t>::max()) return DAQE_UNKNOWN_ERROR;
  *handle = ++last_handle_;
  // A new session starts with nothing queued and no results.
  sessions_.emplace(*handle, Session{*device, {}, {}, 0});
  return DAQE_NOERROR;
}

int32_t DeviceModel::close(int32_t handle) {
  std::lock_guard lock(mu_);
  Device* device = device_of(handle);
  if (device == nullptr) return DAQE_INVALID_HANDLE;
  // Only the handle that started the stream stops it on close. A stream started through another
  // handle on the same device keeps running.
  if (device->hw.stream.running() && device->hw.stream_owner == handle) stop_stream(*device);
  sessions_.erase(handle);
  stream_changed_.notify_all();  // readers waiting through this handle give up
  return DAQE_NOERROR;
}

int32_t DeviceModel::reset(int32_t handle) {
  std::lock_guard lock(mu_);
  Device* device = device_of(handle);
  if (device == nullptr) return DAQE_INVALID_HANDLE;
  // A reset stops the stream whoever owns it and restores power-on hardware for every handle on
  // the device, but clears only this handle's queue and results.
  stop_stream(*device);
  device->hw = Hardware{};
  Session& session = sessions_.at(handle);
  session.queued.clear();
  session.results.clear();
  session.next_result = 0;
  return DAQE_NOERROR;
}

int32_t DeviceModel::execute(int32_t handle, Request& request) {
  // Stream reads and calibration requests take the lock themselves: they may wait or do file work,
  // which must not hold the lock throughout.
  if (request.io_type == DAQ_ioGET_STREAM_DATA) return read_stream(handle, request);
  switch (extra_use(request.io_type, request.channel)) {
    case ExtraUse::kInputBytes: return write_calibration(handle, request);
    case ExtraUse::kOutputBuffer: return read_calibration(handle, request);
    case ExtraUse::kNumber: break;
  }
  std::lock_guard lock(mu_);
  Device* device = device_of(handle);
  if (device == nullptr) return DAQE_INVALID_HANDLE;
  return execute_locked(*device, handle, request, Clock::now());
}

int32_t DeviceModel::execute_locked(Device& device, int32_t handle, Request& request,
                                    TimePoint now) {
  Hardware& hw = device.hw;
  switch (request.io_type) {
    case DAQ_ioPUT_CONFIG:
      switch (request.channel) {
        case DAQ_chSTREAM_SCAN_FREQUENCY: return hw.stream.set_scan_frequency(request.value);
        case DAQ_chSTREAM_BUFFER_SIZE: return hw.stream.set_buffer_size(request.value);
        case DAQ_chSTREAM_WAIT_MODE: return hw.stream.set_wait_mode(request.value);
      }
      // Only the three stream settings are writable. Any other channel is rejected before anything
      // changes.
      return DAQE_INVALID_PARAMETER;
    case DAQ_ioGET_CONFIG: {
      double value;
      switch (request.channel) {
        case DAQ_chLOCALID: value = device.local_id; break;
        case DAQ_chPRODUCTID: value = kProductId; break;
        case DAQ_chHARDWARE_VERSION: value = kHardwareVersion; break;
        case DAQ_chFIRMWARE_VERSION: value = kFirmwareVersion; break;
        case DAQ_chSERIAL_NUMBER: value = device.serial; break;
        case DAQ_chBOOTLOADER_VERSION: value = kBootloaderVersion; break;
        case DAQ_chSTREAM_SCAN_FREQUENCY: value = hw.stream.scan_frequency(); break;
        case DAQ_chSTREAM_BUFFER_SIZE: value = static_cast<double>(hw.stream.buffer_size()); break;
        case DAQ_chSTREAM_WAIT_MODE: value = hw.stream.wait_mode(); break;
        case DAQ_chSTREAM_BACKLOG_COMM: value = static_cast<double>(hw.stream.backlog(now)); break;
        default: return DAQE_INVALID_PARAMETER;
      }
      request.value = value;
      return DAQE_NOERROR;
    }
    case DAQ_ioCLEAR_STREAM_CHANNELS: return hw.stream.clear_channels();
    case DAQ_ioADD_STREAM_CHANNEL_DIFF: {
      const auto negative = static_cast<int32_t>(
          std::clamp<intptr_t>(request.extra, INT32_MIN, INT32_MAX));
      return hw.stream.add_channel(request.channel, negative);
    }
    case DAQ_ioSTART_STREAM: {
      double rate = 0.0;
      const int32_t code = hw.stream.start(now, &rate);
      if (code != DAQE_NOERROR) return code;
      // The owner recorded here is what close checks before stopping the stream.
      hw.stream_owner = handle;
      request.value = rate;
      return DAQE_NOERROR;
    }
    case DAQ_ioSTOP_STREAM:
      stop_stream(device);
      return DAQE_NOERROR;
    case DAQ_ioGET_COUNTER: return hw.counter.count(request.channel, now, &request.value);
    case DAQ_ioPUT_COUNTER_ENABLE:
      return hw.counter.enable_counting(request.channel, request.value, now);
    case DAQ_ioPUT_COUNTER_RESET: return hw.counter.clear(request.channel, now);
  }
  return DAQE_INVALID_PARAMETER;
}

int32_t DeviceModel::read_calibration(int32_t handle, Request& request) {
  uint32_t serial;
  {
    std::lock_guard lock(mu_);
    const Device* device = device_of(handle);
    if (device == nullptr) return DAQE_INVALID_HANDLE;
    serial = device->serial;
  }
  // File input and output happen outside the lock.
  const CalibrationMemory memory = calibration_.read(serial);
  // request.extra must address 256 writable bytes. add_request refuses these requests, so only
  // direct calls reach here.
  memcpy(reinterpret_cast<void*>(request.extra), memory.data(), memory.size());
  return DAQE_NOERROR;
}

int32_t DeviceModel::write_calibration(int32_t handle, const Request& request) {
  uint32_t serial;
  {
    std::lock_guard lock(mu_);
    const Device* device = device_of(handle);
    if (device == nullptr) return DAQE_INVALID_HANDLE;
    serial = device->serial;
  }
  CalibrationMemory memory;
  memcpy(memory.data(), reinterpret_cast<const void*>(request.extra), memory.size());
  // Any failing step of the store, including being unable to create its directory, is reported as
  // a flash error.
  return calibration_.write(serial, memory) ? DAQE_NOERROR : DAQE_FLASH_ERROR;
}

int32_t DeviceModel::read_stream(int32_t handle, Request& request) {
  if (request.channel != DAQ_chALL_CHANNELS) return DAQE_INVALID_CHANNEL_NUMBER;
  std::unique_lock lock(mu_);
  Device* device = device_of(handle);
  if (device == nullptr) return DAQE_INVALID_HANDLE;
  Hardware& hw = device->hw;
  if (!hw.stream.running()) return DAQE_STREAM_NOT_RUNNING;
  // Written as a negation so that a NaN count fails too. With a buffer of 100, any value from 1 up
  // to below 101 passes, so 100.5 is accepted and truncated to 100.
  if (!(request.value >= 1.0 && request.value < static_cast<double>(hw.stream.buffer_size()) + 1.0))
    return DAQE_INVALID_PARAMETER;
  const auto wanted = static_cast<int64_t>(request.value);
  // The run id tells a stream that was stopped and restarted during the wait apart from the one
  // the read began on.
  const uint64_t run = hw.stream.run_id();
  TimePoint now = Clock::now();
  while (true) {
    // An overrun drops the buffered scans and reports the overrun instead of returning partial
    // data.
    if (hw.stream.overrun(now)) {
      hw.stream.discard(now);
      return DAQE_BUFFER_OVERRUN;
    }
    // In DAQ_swNONE mode the read returns at once with whatever is pending, possibly zero scans.
    if (hw.stream.pending(now) >= wanted || hw.stream.wait_mode() == DAQ_swNONE) break;
    // Releases the lock while waiting; a stop, reset or close wakes it early.
    stream_changed_.wait_until(lock, hw.stream.ready_at(wanted));
    // The lock was released while waiting, so the handle may have been closed, or the stream
    // stopped or restarted. hw still refers to a live device because devices_ never changes.
    if (device_of(handle) == nullptr) return DAQE_INVALID_HANDLE;
    if (!hw.stream.running() || hw.stream.run_id() != run) return DAQE_STREAM_NOT_RUNNING;
    now = Clock::now();
  }
  // Never more than requested, even if more scans arrived while waiting.
  const int64_t count = std::min(wanted, hw.stream.pending(now));
  hw.stream.take(count, reinterpret_cast<double*>(request.extra),
                 [&hw](const StreamChannel& c, TimePoint t) {
                   // Each sample's voltage is computed at that sample's own time, so a playing
                   // wave shows up along the stream.
                   return input_volts(hw, c.positive, c.negative, t);
                 });
  request.value = static_cast<double>(count);
  return DAQE_NOERROR;
}

int32_t DeviceModel::add_request(int32_t handle, const Request& request) {
  std::lock_guard lock(mu_);
  if (device_of(handle) == nullptr) return DAQE_INVALID_HANDLE;
  // AddRequest's extra is an int32: it cannot carry a buffer address everywhere.
  if (request.io_type == DAQ_ioGET_STREAM_DATA ||
      extra_use(request.io_type, request.channel) != ExtraUse::kNumber)
    return DAQE_INVALID_PARAMETER;
  // Queued requests are only stored here. Their validity is checked when go executes them.
  sessions_.at(handle).queued.push_back(request);
  return DAQE_NOERROR;
}

int32_t DeviceModel::go(int32_t handle) {
  std::vector<Request> queued;
  {
    std::lock_guard lock(mu_);
    if (device_of(handle) == nullptr) return DAQE_INVALID_HANDLE;
    // Swapping takes the whole queue and leaves it empty, so requests added while go runs belong
    // to the next go.
    queued.swap(sessions_.at(handle).queued);
  }
  std::vector<std::pair<int32_t, Request>> results;
  results.reserve(queued.size());
  for (Request& request : queued) {
    // Each request goes through execute, which locks on its own, so a queued stream or stop
    // request cannot deadlock.
    const int32_t code = execute(handle, request);
    results.emplace_back(code, request);
  }
  std::lock_guard lock(mu_);
  // The handle may have been closed while the requests ran. Then the results are dropped.
  if (device_of(handle) == nullptr) return DAQE_INVALID_HANDLE;
  Session& session = sessions_.at(handle);
  // A new go replaces earlier results and restarts the reading position.
  session.results = std::move(results);
  session.next_result = 0;
  return DAQE_NOERROR;
}

int32_t DeviceModel::result(int32_t handle, bool first, int32_t& code, Request& out) {
  std::lock_guard lock(mu_);
  if (device_of(handle) == nullptr) return DAQE_INVALID_HANDLE;
  Session& session = sessions_.at(handle);
  // Asking for the first result rewinds, so the results can be read again from the start.
  if (first) session.next_result = 0;
  if (session.next_result >= session.results.size()) return DAQE_NO_MORE_DATA_AVAILABLE;
  std::tie(code, out) = session.results[session.next_result++];
  return DAQE_NOERROR;
}

int32_t DeviceModel::analog_in(int32_t handle, int32_t positive, int32_t negative,
                               double* volts) {
  return with_device(handle, [&](Device& device, TimePoint now) {
    if (positive < 0 || positive >= kAnalogInputs) return DAQE_INVALID_CHANNEL_NUMBER;
    // The negative input must be one of the two single-ended markers or another analog input 0..7.
    if (!single_ended(negative) && (negative < 0 || negative >= kAnalogInputs))
      return DAQE_INVALID_DIFFERENTIAL_CHANNEL;
    *volts = input_volts(device.hw, positive, negative, now);
    return DAQE_NOERROR;
  });
}

int32_t DeviceModel::analog_out(int32_t handle, int32_t channel, double volts) {
  return with_device(handle, [&](Device& device, TimePoint) {
    return device.hw.outputs.set_level(channel, volts);
  });
}

int32_t DeviceModel::digital_in(int32_t handle, int32_t channel, int32_t* state) {
  return with_device(handle, [&](Device& device, TimePoint) {
    if (channel < 0 || channel >= kDigitalPins) return DAQE_INVALID_CHANNEL_NUMBER;
    *state = device.hw.pins[channel];
    return DAQE_NOERROR;
  });
}

int32_t DeviceModel::digital_out(int32_t handle, int32_t channel, int32_t state) {
  return with_device(handle, [&](Device& device, TimePoint) {
    if (channel < 0 || channel >= kDigitalPins) return DAQE_INVALID_CHANNEL_NUMBER;
    // Any nonzero state is stored as 1.
    device.hw.pins[channel] = state != 0 ? 1 : 0;
    return DAQE_NOERROR;
  });
}

int32_t DeviceModel::wave_table(int32_t handle, int32_t channel, const uint16_t* millivolts,
                                int32_t length) {
  return with_device(handle, [&](Device& device, TimePoint) {
    return device.hw.outputs.load_table(channel, millivolts, length);
  });
}

int32_t DeviceModel::wave(int32_t handle, int32_t enable, int32_t channel, int32_t length,
                          int32_t point_period_us, int32_t cycles) {
  return with_device(handle, [&](Device& device, TimePoint now) {
    switch (enable) {
      case 0: return device.hw.outputs.stop(channel);
      case 1: return device.hw.outputs.play(channel, length, point_period_us, cycles, now);
    }
    // Only 0 (stop) and 1 (play) are accepted for enable.
    return DAQE_INVALID_PARAMETER;
  });
}

int32_t DeviceModel::pwm_config(int32_t handle, int32_t timer, int32_t frequency, int32_t duty,
                                int32_t cycles) {
  return with_device(handle, [&](Device& device, TimePoint now) {
    return device.hw.counter.configure_pwm(timer, frequency, duty, cycles, now);
  });
}

int32_t DeviceModel::pwm_run(int32_t handle, int32_t timer, int32_t run) {
  return with_device(handle, [&](Device& device, TimePoint now) {
    return device.hw.counter.run_pwm(timer, run, now);
  });
}

double DeviceModel::input_volts(const Hardware& hw, int32_t positive, int32_t negative,
                                TimePoint t) {
  // AIN0 and AIN1 are wired to the two analog outputs; AIN2..AIN7 see fixed levels of
  // 0.5 V times the channel number.
  const auto against_ground = [&](int32_t channel) {
    // AIN3 single-ended reads 1.5 V. AIN3 against AIN2 reads 1.5 − 1.0 = 0.5 V. AIN0 against AIN5
    // reads the first output's level minus 2.5 V.
    return channel < kAnalogOutputs ? hw.outputs.level(channel, t) : 0.5 * channel;
  };
  const double volts = against_ground(positive);
  return single_ended(negative) ? volts : volts - against_ground(negative);
}

void DeviceModel::stop_stream(Device& device) {
  device.hw.stream.stop();
  device.hw.stream_owner = 0;
  // Waiting stream readers wake, see the stream not running, and return DAQE_STREAM_NOT_RUNNING.
  stream_changed_.notify_all();
}

}  // namespace kolvane
