// DAQDevice: one DAQ device driven through the kolvane driver. The server makes one per
// "instantiate_daq_object" request (device_factory() in daq_layer.h) and invokes its operations by
// name through operation(). A new device is closed; the open-device guard of an operation throws
// DAQException with kOpenGuardMessage while it is closed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/remote.h"
#include "daq/analogmethods.h"
#include "daq/atomic_field.h"
#include "daq/digitalmethods.h"
#include "daq/memorymethods.h"
#include "daq/reader_thread.h"
#include "daq/remote_table.h"
#include "daq/streamingmethods.h"

namespace tessel::daq {

inline constexpr const char* kOpenGuardMessage =
    "You must call open_daq_device() to open a DAQ before attempting to use this function.";

// Every field of a device except its two locks, at its initial value. Close puts all of them back
// by assigning a fresh DeviceFields. The stream settings that the reader thread reads without a
// lock are AtomicFields.
struct DeviceFields {
  std::optional<int32_t> daq_handle;  // absent while no device is open
  std::vector<double> analog_input_cal_m;  // gain of input n at position n
  std::vector<double> analog_input_cal_b;  // offset (volts) of input n at position n
  std::optional<std::array<double, 2>> analog_output_cal_b;  // offsets of outputs 0 and 1
  std::optional<double> ao_chan_0_frequency;  // wave settings as the caller gave them
  std::optional<double> ao_chan_0_cycles;
  std::optional<double> ao_chan_1_frequency;
  std::optional<double> ao_chan_1_cycles;
  std::optional<double> streaming_measurement_freq_user_supplied;
  std::optional<int64_t> streaming_measurement_freq_actual;
  std::optional<std::vector<double>> streaming_channels;  // ascending
  AtomicField<int> streaming_decimal_places{2};
  std::vector<int64_t> freq_less_than_100_count_list;
  AtomicField<bool> freq_less_than_100{false};
  AtomicField<int64_t> freq_less_than_100_save_count{0};
  std::vector<int64_t> get_full_streaming_data_buffer_index_count_list;
  std::vector<std::deque<double>> streaming_data_buffer;  // one list per streamed channel
  AtomicField<int64_t> streaming_data_max_rows{480000};
  AtomicField<bool> read_stream_thread_enabled{true};
  std::unique_ptr<ReaderThread> read_thread;  // absent (null) until a stream starts
};

class DAQDevice : public RemoteObject,
                  public DeviceFields,
                  public DigitalMethods,
                  public AnalogMethods,
                  public MemoryMethods,
                  public StreamingMethods {
 public:
  DAQDevice() = default;
  // Ends a live reader thread first, so that it never outlives the fields it uses.
  ~DAQDevice() override;

  const RemoteOperation* operation(std::string_view name) const override;

  // The open-device guard: daq_handle, or DAQException(kOpenGuardMessage) while closed.
  int32_t open_handle() const;

  // Opens the device with serial number daq_serial_num (the first one found when absent), then
  // loads the calibration from its memory (set_calibration). A second open replaces daq_handle
  // without closing the earlier handle. Throws DAQException on a driver failure (nothing changed),
  // or set_calibration's failures (the device then stays open).
  void open_daq_device(const std::optional<std::string>& daq_serial_num = std::nullopt);
  // The same open without loading the calibration.
  void open_uncal_daq_device(const std::optional<std::string>& daq_serial_num = std::nullopt);

  // Appends the memory's input gains and offsets to the calibration lists and replaces the output
  // offsets (the default calibration when the memory has fewer than 20 fields); returns true.
  // Throws get_user_cal_memory's failures, or Error("ValueError", ...) at the first field that is
  // not a number, keeping what was appended before it.
  bool set_calibration();

  // Identity reads (open-device guard; DAQException with the read's sentence on a driver failure).
  std::string get_local_id();
  std::string get_hardware_version();  // "major.minor" from the low 16 bits
  std::string get_serial_number();     // lower-case hexadecimal
  std::string get_firmware_version();
  std::string get_bootloader_version();
  std::string get_product_type();
  // The five reads above in the order serial, hardware, firmware, bootloader, product, each as
  // {label, value}.
  std::vector<std::array<std::string, 2>> get_all_version_info();

  // Stops a live stream first (with a warning), closes the driver handle (a warning and no driver
  // call when none is open), then resets every field but the locks. Throws DAQException after the
  // reset when the driver's close failed, or the stream stop's failure before anything else.
  void close_daq_device();
  // Resets the hardware, closes as close_daq_device() does, then pauses 6 seconds. Throws
  // DAQException for a closed device or a failed reset (the device then stays open).
  void reset_hardware_and_close_daq();

  // The driver's version number; needs no open device.
  double get_driver_version();
  // Serial numbers (lower-case hexadecimal) of the attached devices. Throws DAQException while a
  // device is open (before any driver call) or on a driver failure; Error("IndexError", ...)
  // when the driver reports more than 128 devices.
  std::vector<std::string> list_all_daqs();

  // The device's own entries of the remote operation table (the groups add theirs).
  static OperationList session_operations();

  // The buffer lock and the enable-flag lock; made with the object, never replaced.
  std::mutex lock_streaming_data_buffer;
  std::mutex lock_read_stream_thread_enabled;

 private:
  void open(const std::optional<std::string>& daq_serial_num);
  double read_config(int32_t channel, const char* failure_sentence);
};

template <class Group>
DAQDevice& DeviceGroup<Group>::device() {
  return static_cast<DAQDevice&>(static_cast<Group&>(*this));
}

template <class Group>
const DAQDevice& DeviceGroup<Group>::device() const {
  return static_cast<const DAQDevice&>(static_cast<const Group&>(*this));
}

}  // namespace tessel::daq
