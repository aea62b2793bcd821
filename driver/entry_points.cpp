// The exported entry points. Each one, in this order: traces the call as it was made, applies
// the fault rules, checks its pointer arguments (a null pointer the driver must read or write
// is DAQE_INVALID_PARAMETER), then hands over to the device model.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/constants.h"
#include "driver/device_model.h"
#include "driver/faults.h"
#include "driver/kolvane.h"
#include "driver/request.h"
#include "driver/sim_config.h"
#include "driver/trace.h"

namespace kolvane {
namespace {

// Groups the trace, the fault rules and the model, all built from one reading of the environment.
struct Driver {
  Trace trace;
  FaultRules faults;
  DeviceModel model;

  // Traces the call and returns the code of the fault rule it matches, if any.
  std::optional<int32_t> begin(std::string_view fn, std::initializer_list<TraceArg> args,
                               int32_t io_type = 0, int32_t channel = 0) const {
    // The call is recorded before the fault rules are checked, so a call that a rule refuses still
    // shows in the trace. Entry points without an I/O type or channel match with both set to 0.
    trace.record(fn, args);
    return faults.match(fn, io_type, channel);
  }
};

// The one driver of the process, made from the environment on first use. It is never destroyed:
// a reader thread may still be inside an entry point while the process exits.
Driver& driver() {
  // The function-local static is initialised exactly once, even if several threads make their
  // first call at the same moment.
  static Driver* const instance = [] {
    std::vector<std::string> warnings;
    const SimConfig config = read_sim_config(warnings);
    // The Trace, parse and model arguments are evaluated left to right inside the braces. Their
    // warnings are printed together, once, after everything is built, and the test loader captures
    // that output as load_messages.
    auto* made = new Driver{Trace(config.trace_path, warnings),
                            FaultRules::parse(config.fault_rules, warnings),
                            DeviceModel(config.serials, CalibrationStore(config.state_dir))};
    for (const std::string& warning : warnings)
      fprintf(stderr, "kolvane (simulated driver): %s\n", warning.c_str());
    return made;
  }();
  return *instance;
}

// Reads the environment while the library is being loaded.
__attribute__((constructor)) void load_driver() { driver(); }

// How `extra` appears in the trace: a number, the calibration bytes written, or null for an
// output buffer.
TraceArg extra_arg(int32_t io_type, int32_t channel, intptr_t extra) {
  // extra_use decides what `extra` means from the I/O type and channel. A number is traced as
  // itself. A calibration write is traced as the kUserCalBytes bytes at that address. An output
  // buffer is traced as an output marker, because its contents are not input.
  switch (extra_use(io_type, channel)) {
    case ExtraUse::kNumber: return extra;
    case ExtraUse::kInputBytes: return TraceArg::bytes(reinterpret_cast<const void*>(extra),
                                                       kUserCalBytes);
    case ExtraUse::kOutputBuffer: break;
  }
  return TraceArg::output();
}

// The pointer checks of eGet and ePut: buffer addresses must be set, and eGet's value pointer
// too, except for the calibration-memory transfers, which ignore the value.
bool request_pointers_ok(int32_t io_type, int32_t channel, bool has_value, intptr_t extra) {
  // A buffer use with extra 0 fails. The value pointer is required only when the value is read or
  // written: for number-type requests and for stream data. For the other buffer uses, a null value
  // is accepted.
  const ExtraUse use = extra_use(io_type, channel);
  if (use != ExtraUse::kNumber && extra == 0) return false;
  const bool value_used = use == ExtraUse::kNumber || io_type == DAQ_ioGET_STREAM_DATA;
  return has_value || !value_used;
}

// Shared body of GetFirstResult and GetNextResult. All five outputs are traced as output markers.
int32_t next_result(const char* fn, bool first, int32_t handle, int32_t* io_type,
                    int32_t* channel, double* value, int32_t* extra, double* extra2) {
  Driver& d = driver();
  const TraceArg out = TraceArg::output();
  if (auto fault = d.begin(fn, {handle, out, out, out, out, out})) return *fault;
  // The pointers are checked after the fault rule, so a rule's code comes back even when the
  // pointers are null. Nothing is written when any pointer is null.
  if (!io_type || !channel || !value || !extra || !extra2) return DAQE_INVALID_PARAMETER;
  int32_t code = 0;
  Request request;
  // When the model returns an error (handle not open, or no result left), every output keeps its
  // previous value.
  if (const int32_t status = d.model.result(handle, first, code, request); status != 0)
    return status;
  *io_type = request.io_type;
  *channel = request.channel;
  *value = request.value;
  *extra = static_cast<int32_t>(request.extra);
  *extra2 = request.extra2;
  // Returns the kept code of that request, not a status. A request that failed during GoOne comes
  // back with its own code while its fields are still written.
  return code;
}

}  // namespace
}  // namespace kolvane

using namespace kolvane;

extern "C" {

int32_t KOLVANE_CALL OpenDAQDevice(int32_t device_type, int32_t connection_type,
                                   const char* address, int32_t first_found, int32_t* handle) {
  Driver& d = driver();
  // The address is traced with its terminating NUL. A null address is traced as zero bytes.
  const size_t address_bytes = address == nullptr ? 0 : strlen(address) + 1;
  if (auto fault = d.begin("OpenDAQDevice", {device_type, connection_type,
                                             TraceArg::bytes(address, address_bytes),
                                             first_found, TraceArg::output()}))
    return *fault;
  // Without first_found, the address is the only thing that picks a device, so it may not be null
  // then.
  if (handle == nullptr || (address == nullptr && first_found == 0))
    return DAQE_INVALID_PARAMETER;
  // The type and connection checks come after the pointer check, so a null handle pointer is
  // reported as DAQE_INVALID_PARAMETER even when the type is also wrong.
  if (device_type != DAQ_dtU1) return DAQE_INVALID_DEVICE_TYPE;
  if (connection_type != DAQ_ctUSB) return DAQE_INVALID_CONNECTION_TYPE;
  return d.model.open(address, first_found != 0, handle);
}

int32_t KOLVANE_CALL CloseDAQDevice(int32_t handle) {
  Driver& d = driver();
  if (auto fault = d.begin("CloseDAQDevice", {handle})) return *fault;
  return d.model.close(handle);
}

int32_t KOLVANE_CALL ResetDAQDevice(int32_t handle) {
  Driver& d = driver();
  if (auto fault = d.begin("ResetDAQDevice", {handle})) return *fault;
  return d.model.reset(handle);
}

int32_t KOLVANE_CALL GoOne(int32_t handle) {
  Driver& d = driver();
  if (auto fault = d.begin("GoOne", {handle})) return *fault;
  return d.model.go(handle);
}

int32_t KOLVANE_CALL ListAll(int32_t device_type, int32_t connection_type, int32_t* count,
                             uint32_t* serials, int32_t* ids, double* addresses) {
  Driver& d = driver();
  const TraceArg out = TraceArg::output();
  if (auto fault = d.begin("ListAll", {device_type, connection_type, out, out, out, out}))
    return *fault;
  if (!count || !serials || !ids || !addresses) return DAQE_INVALID_PARAMETER;
  if (device_type != DAQ_dtU1) return DAQE_INVALID_DEVICE_TYPE;
  if (connection_type != DAQ_ctUSB) return DAQE_INVALID_CONNECTION_TYPE;
  // list fills up to kMaxDevices entries, so each array must hold at least that many; only the
  // pointers are checked here.
  d.model.list(count, serials, ids, addresses);
  return DAQE_NOERROR;
}

double KOLVANE_CALL GetDriverVersion(void) {
  // A fault rule has no error channel here: the rule's code comes back as the version.
  if (auto fault = driver().begin("GetDriverVersion", {})) return *fault;
  return kDriverVersion;
}

int32_t KOLVANE_CALL eGet(int32_t handle, int32_t io_type, int32_t channel, double* value,
                          intptr_t extra) {
  Driver& d = driver();
  if (auto fault = d.begin("eGet",
                           {handle, io_type, channel, TraceArg::in_out(value),
                            extra_arg(io_type, channel, extra)},
                           io_type, channel))
    return *fault;
  if (!request_pointers_ok(io_type, channel, value != nullptr, extra))
    return DAQE_INVALID_PARAMETER;
  // The value is copied in only when a pointer is given, 0.0 otherwise. extra2 is 0 because eGet
  // takes none.
  Request request{io_type, channel, value == nullptr ? 0.0 : *value, extra, 0.0};
  const int32_t code = d.model.execute(handle, request);
  // The value is written back only on success, so a failed request leaves the caller's value
  // untouched.
  if (code == DAQE_NOERROR && value != nullptr) *value = request.value;
  return code;
}

int32_t KOLVANE_CALL ePut(int32_t handle, int32_t io_type, int32_t channel, double value,
                          intptr_t extra) {
  Driver& d = driver();
  if (auto fault = d.begin("ePut", {handle, io_type, channel, value,
                                    extra_arg(io_type, channel, extra)},
                           io_type, channel))
    return *fault;
  // Passes true for has_value because ePut takes the value by copy, so only the buffer address can
  // fail the check.
  if (!request_pointers_ok(io_type, channel, true, extra)) return DAQE_INVALID_PARAMETER;
  Request request{io_type, channel, value, extra, 0.0};
  return d.model.execute(handle, request);
}

int32_t KOLVANE_CALL eAIN(int32_t handle, int32_t positive_channel, int32_t negative_channel,
                          double* volts, int32_t range, int32_t resolution, int32_t settling,
                          int32_t binary, int32_t reserved1, int32_t reserved2) {
  Driver& d = driver();
  if (auto fault = d.begin("eAIN", {handle, positive_channel, negative_channel,
                                    TraceArg::output(), range, resolution, settling, binary,
                                    reserved1, reserved2}))
    return *fault;
  // The null check on volts comes before the binary check, so a null pointer wins over binary = 1.
  if (volts == nullptr) return DAQE_INVALID_PARAMETER;
  // Range, resolution and settling select nothing on this device; binary readings it has not.
  if (binary != 0) return DAQE_INVALID_PARAMETER;
  return d.model.analog_in(handle, positive_channel, negative_channel, volts);
}

int32_t KOLVANE_CALL eDAC(int32_t handle, int32_t channel, double volts, int32_t binary,
                          int32_t reserved1, int32_t reserved2) {
  Driver& d = driver();
  if (auto fault = d.begin("eDAC", {handle, channel, volts, binary, reserved1, reserved2}))
    return *fault;
  if (binary != 0) return DAQE_INVALID_PARAMETER;
  return d.model.analog_out(handle, channel, volts);
}

int32_t KOLVANE_CALL eDI(int32_t handle, int32_t channel, int32_t* state) {
  Driver& d = driver();
  if (auto fault = d.begin("eDI", {handle, channel, TraceArg::output()})) return *fault;
  if (state == nullptr) return DAQE_INVALID_PARAMETER;
  return d.model.digital_in(handle, channel, state);
}

int32_t KOLVANE_CALL eDO(int32_t handle, int32_t channel, int32_t state) {
  Driver& d = driver();
  if (auto fault = d.begin("eDO", {handle, channel, state})) return *fault;
  return d.model.digital_out(handle, channel, state);
}

int32_t KOLVANE_CALL eConfigWaveBuf(int32_t handle, int32_t channel, const uint16_t* samples,
                                    int32_t length) {
  Driver& d = driver();
  // The trace lists the points the driver reads: `length` of them, at most a whole table.
  const auto points = static_cast<size_t>(std::clamp(length, 0, kWaveTablePoints));
  // The trace uses the clamped count: for example, length -3 traces no points, and a length above
  // kWaveTablePoints traces exactly one whole table. The model still receives the raw length and
  // judges it itself.
  if (auto fault = d.begin("eConfigWaveBuf",
                           {handle, channel, TraceArg::words(samples, points), length}))
    return *fault;
  // samples is checked after tracing, as with every pointer argument.
  if (samples == nullptr) return DAQE_INVALID_PARAMETER;
  return d.model.wave_table(handle, channel, samples, length);
}

int32_t KOLVANE_CALL eConfigWave(int32_t handle, int32_t enable, int32_t channel, int32_t length,
                                 int32_t point_period, int32_t cycles) {
  Driver& d = driver();
  if (auto fault =
          d.begin("eConfigWave", {handle, enable, channel, length, point_period, cycles}))
    return *fault;
  return d.model.wave(handle, enable, channel, length, point_period, cycles);
}

int32_t KOLVANE_CALL eConfigPWM(int32_t handle, int32_t timer, int32_t frequency,
                                int32_t duty_cycle, int32_t cycle_count) {
  Driver& d = driver();
  if (auto fault =
          d.begin("eConfigPWM", {handle, timer, frequency, duty_cycle, cycle_count}))
    return *fault;
  return d.model.pwm_config(handle, timer, frequency, duty_cycle, cycle_count);
}

int32_t KOLVANE_CALL eStartPWM(int32_t handle, int32_t timer, int32_t run) {
  Driver& d = driver();
  if (auto fault = d.begin("eStartPWM", {handle, timer, run})) return *fault;
  return d.model.pwm_run(handle, timer, run);
}

int32_t KOLVANE_CALL AddRequest(int32_t handle, int32_t io_type, int32_t channel, double value,
                                int32_t extra, double extra2) {
  Driver& d = driver();
  if (auto fault = d.begin("AddRequest", {handle, io_type, channel, value, extra, extra2},
                           io_type, channel))
    return *fault;
  // AddRequest's extra is an int32, and the model refuses any I/O type that needs a buffer.
  return d.model.add_request(handle, Request{io_type, channel, value, extra, extra2});
}

int32_t KOLVANE_CALL GetFirstResult(int32_t handle, int32_t* io_type, int32_t* channel,
                                    double* value, int32_t* extra, double* extra2) {
  // The first call passes true so the model reads from the start of the kept results;
  // GetNextResult continues from there.
  return next_result("GetFirstResult", true, handle, io_type, channel, value, extra, extra2);
}

int32_t KOLVANE_CALL GetNextResult(int32_t handle, int32_t* io_type, int32_t* channel,
                                   double* value, int32_t* extra, double* extra2) {
  return next_result("GetNextResult", false, handle, io_type, channel, value, extra, extra2);
}

}  // extern "C"
