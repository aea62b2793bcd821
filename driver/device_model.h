// The simulated devices and the driver's sessions with them. Devices are fixed when the library
// loads; each open gives a new handle (a positive int32, never reused) to a session that holds its
// own request list. Several handles may name one device and then share its state. Every method
// is safe to call from several threads; only a stream-data read ever waits, and it waits without
// holding the model's lock.
#pragma once

#include <stdint.h>

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "driver/analog_outputs.h"
#include "driver/calibration_store.h"
#include "driver/counter.h"
#include "driver/request.h"
#include "driver/stream.h"

namespace kolvane {

class DeviceModel {
 public:
  DeviceModel(const std::vector<uint32_t>& serials, CalibrationStore calibration);

  // ListAll: writes the count, and for each attached device in list order its serial, local id
  // and address (the serial as a double), into arrays with room for kMaxDevices.
  void list(int32_t* count, uint32_t* serials, int32_t* ids, double* addresses) const;

  // Each method below returns 0 or an error code; on error nothing changes and nothing is
  // written. A handle that is not open gives DAQE_INVALID_HANDLE.

  // Opens the first attached device, or the one whose serial `address` names in decimal or, when
  // no device has that decimal serial, in hexadecimal (either case); else DAQE_DAQDEVICE_NOT_FOUND.
  int32_t open(const char* address, bool first_found, int32_t* handle);
  // Ends the session; stops the stream when this handle started it.
  int32_t close(int32_t handle);
  // Returns the device to its power-on state (outputs, waves, pins, counter, stream) and empties
  // the session's request list; the handle stays open.
  int32_t reset(int32_t handle);

  // eGet/ePut: runs `request` now. request.value carries the value in and the value read out.
  // A stream-data read waits for its values as the wait mode says.
  int32_t execute(int32_t handle, Request& request);
  // AddRequest: appends to the session's request list (buffer-carrying requests are refused).
  int32_t add_request(int32_t handle, const Request& request);
  // GoOne: runs the request list in order and keeps each request's code and value for the
  // result calls; the list is then empty. Returns 0 even when requests failed.
  int32_t go(int32_t handle);
  // GetFirstResult (first = true) / GetNextResult: the next kept result, its request into `out`
  // and the request's code into `code`; DAQE_NO_MORE_DATA_AVAILABLE after the last one.
  int32_t result(int32_t handle, bool first, int32_t& code, Request& out);

  int32_t analog_in(int32_t handle, int32_t positive, int32_t negative, double* volts);
  int32_t analog_out(int32_t handle, int32_t channel, double volts);
  int32_t digital_in(int32_t handle, int32_t channel, int32_t* state);
  int32_t digital_out(int32_t handle, int32_t channel, int32_t state);
  int32_t wave_table(int32_t handle, int32_t channel, const uint16_t* millivolts, int32_t length);
  int32_t wave(int32_t handle, int32_t enable, int32_t channel, int32_t length,
               int32_t point_period_us, int32_t cycles);
  int32_t pwm_config(int32_t handle, int32_t timer, int32_t frequency, int32_t duty,
                     int32_t cycles);
  int32_t pwm_run(int32_t handle, int32_t timer, int32_t run);

 private:
  // The state a reset returns to its power-on values.
  struct Hardware {
    AnalogOutputs outputs;
    std::array<int32_t, kDigitalPins> pins{};
    Counter counter;
    Stream stream;
    int32_t stream_owner = 0;  // handle that started the running stream
  };
  struct Device {
    uint32_t serial;
    int32_t local_id;
    Hardware hw;
  };
  struct Session {
    size_t device;
    std::vector<Request> queued;
    std::vector<std::pair<int32_t, Request>> results;  // code and request, in list order
    size_t next_result = 0;
  };

  // The device of an open handle, or null. Needs mu_ held.
  Device* device_of(int32_t handle);
  // Runs `f(device, now)` under the lock for an open handle.
  template <typename F>
  int32_t with_device(int32_t handle, F&& f);
  // Requests other than the calibration memory and stream data. Needs mu_ held.
  int32_t execute_locked(Device& device, int32_t handle, Request& request, TimePoint now);
  int32_t read_calibration(int32_t handle, Request& request);
  int32_t write_calibration(int32_t handle, const Request& request);
  int32_t read_stream(int32_t handle, Request& request);
  // Volts on analog input `positive` against `negative` (single-ended or another input) at `t`.
  static double input_volts(const Hardware& hw, int32_t positive, int32_t negative, TimePoint t);
  // Stops the stream of `device` and wakes its waiting readers. Needs mu_ held.
  void stop_stream(Device& device);

  const CalibrationStore calibration_;
  mutable std::mutex mu_;
  std::condition_variable stream_changed_;  // a stream stopped or a session closed
  std::vector<Device> devices_;
  std::map<int32_t, Session> sessions_;
  int32_t last_handle_ = 0;
};

}  // namespace kolvane
