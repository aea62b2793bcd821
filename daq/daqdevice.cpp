/*
 * Implements the session part of DAQDevice: opening a device by serial number or the first one
 * found, loading its calibration from user memory, and reading identity values. It also closes or
 * resets the device and lists attached devices, checking each driver result with
 * check_driver_code. The optional daq_handle is the shared state. open stores it, open_handle
 * guards every call that needs it, close clears it with the other device fields, and list_all_daqs
 * refuses to run while it is set. session_operations exposes these methods remotely, unpacking
 * caller Values into arguments and wrapping results back into Values.
 */
#include "daq/daqdevice.h"

#include <chrono>
#include <thread>

#include "common/value_text.h"
#include "daq/arguments.h"
#include "daq/calibration.h"
#include "daq/constants.h"
#include "daq/daq_layer.h"
#include "daq/driver_calls.h"
#include "daq/identity_text.h"
#include "daq/warning.h"

namespace tessel::daq {

namespace {

// The most devices ListAll reports.
constexpr int32_t kListAllCapacity = 128;

// The pause after a hardware reset, before the request is answered.
constexpr std::chrono::seconds kResetPause{6};

// The serial-number argument of an open: absent for None, else its text form.
std::optional<std::string> serial_argument(const Value& v) {
  if (v.is_none()) return std::nullopt;
  // A non-text serial becomes its str form, so the integer 439041101 becomes "439041101".
  return python_str(v);
}

Value text_list(const std::vector<std::string>& texts) {
  // Each string becomes a Text value through Value's string constructor.
  Value::Items items(texts.begin(), texts.end());
  return Value::list(std::move(items));
}

}  // namespace

// Ends the stream reader while the device's fields still exist.
DAQDevice::~DAQDevice() { end_reader(); }

const RemoteOperation* DAQDevice::operation(std::string_view name) const {
  return find_remote_operation(name);
}

int32_t DAQDevice::open_handle() const {
  // Every driver call that needs a handle goes through here, so an unopened device always fails
  // with the same guard message.
  if (!daq_handle) throw DAQException(kOpenGuardMessage);
  return *daq_handle;
}

void DAQDevice::open(const std::optional<std::string>& daq_serial_num) {
  // The driver reads the address up to its terminating zero byte; it gets no length.
  const std::string address = daq_serial_num.value_or("1");
  // With no serial, the address "1" is passed with first_found set to 1; with a serial,
  // first_found is 0 and the serial text is the address.
  const int32_t first_found = daq_serial_num ? 0 : 1;
  int32_t handle = 0;
  check_driver_code(
      driver::OpenDAQDevice(DAQ_dtU1, DAQ_ctUSB, address.c_str(), first_found, &handle),
      "Failed to open the DAQ Device.");
  // Stored only after check_driver_code passes, so a failed open leaves daq_handle as it was.
  daq_handle = handle;
}

void DAQDevice::open_daq_device(const std::optional<std::string>& daq_serial_num) {
  open(daq_serial_num);
  // Unlike open_uncal_daq_device, this also loads the calibration numbers once the device is open.
  set_calibration();
}

void DAQDevice::open_uncal_daq_device(const std::optional<std::string>& daq_serial_num) {
  open(daq_serial_num);
}

bool DAQDevice::set_calibration() {
  // calibration_fields returns either at least 20 fields or the 18 defaults, so indexes 0 to 17
  // below always exist.
  const std::vector<std::string> fields = calibration_fields(get_user_cal_memory());
  // Even fields 0 to 14 give the eight input gains. A field that is not a decimal number throws a
  // ValueError.
  for (std::size_t i = 0; i < 16; i += 2)
    analog_input_cal_m.push_back(calibration_number(fields[i]));
  // Odd fields 1 to 15 give the eight input offsets.
  for (std::size_t i = 1; i < 16; i += 2)
    analog_input_cal_b.push_back(calibration_number(fields[i]));
  // Fields 16 and 17 are the two output offsets.
  analog_output_cal_b = {calibration_number(fields[16]), calibration_number(fields[17])};
  return true;
}

double DAQDevice::read_config(int32_t channel, const char* failure_sentence) {
  const int32_t handle = open_handle();
  double value = 0.0;
  // The driver returns config values as a double; identity_text turns each one into the form its
  // getter asks for.
  check_driver_code(driver::eGet(handle, DAQ_ioGET_CONFIG, channel, &value, 0), failure_sentence);
  return value;
}

std::string DAQDevice::get_local_id() {
  return identity_text(read_config(DAQ_chLOCALID, "Failed to open get Local ID."),
                       IdentityForm::Decimal);
}

std::string DAQDevice::get_hardware_version() {
  return identity_text(read_config(DAQ_chHARDWARE_VERSION, "Failed to open get Hardware Version."),
                       IdentityForm::Version);
}

std::string DAQDevice::get_serial_number() {
  return identity_text(read_config(DAQ_chSERIAL_NUMBER, "Failed to get Serial Number."),
                       IdentityForm::Hexadecimal);
}

std::string DAQDevice::get_firmware_version() {
  return identity_text(read_config(DAQ_chFIRMWARE_VERSION, "Failed to open get Firmware Version."),
                       IdentityForm::Version);
}

std::string DAQDevice::get_bootloader_version() {
  return identity_text(
      read_config(DAQ_chBOOTLOADER_VERSION, "Failed to read the Bootloader Version."),
      IdentityForm::Version);
}

std::string DAQDevice::get_product_type() {
  return identity_text(read_config(DAQ_chPRODUCTID, "Failed to open get Product Type."),
                       IdentityForm::Decimal);
}

std::vector<std::array<std::string, 2>> DAQDevice::get_all_version_info() {
  // Checked first, so a closed device fails once with the guard message before any query runs.
  open_handle();
  std::vector<std::array<std::string, 2>> info;
  info.push_back({"Serial Number", get_serial_number()});
  info.push_back({"Hardware Version", get_hardware_version()});
  info.push_back({"Firmware Version", get_firmware_version()});
  info.push_back({"Bootloader Version", get_bootloader_version()});
  info.push_back({"Product Type", get_product_type()});
  return info;
}

void DAQDevice::close_daq_device() {
  // A running reader is stopped first, with a warning, before the driver close.
  if (read_thread && read_thread->alive()) {
    warn("Non-fatal error: Please stop_analog_input_stream() before close_daq_device().");
    stop_analog_input_stream();
  }
  int32_t code = 0;
  // Closing without a handle only warns; code stays 0, so nothing is thrown.
  if (!daq_handle) {
    warn(
        "Non-fatal error: Please close_daq_device() only once. It appears you have attempted to "
        "close the same DAQ twice in a row. Alternatively, you attempted to close_daq_device() "
        "without first performing open_daq_device().");
  } else {
    code = driver::CloseDAQDevice(*daq_handle);
  }
  // The reader has ended (stopped above, or on its own); the reset joins what is left of it.
  static_cast<DeviceFields&>(*this) = DeviceFields{};
  // The fields, daq_handle included, are reset before the code is checked, so even a failed driver
  // close leaves the device marked closed.
  check_driver_code(code, "Failed to close DAQ device.");
}

void DAQDevice::reset_hardware_and_close_daq() {
  // open_handle throws before any reset when no device is open.
  check_driver_code(driver::ResetDAQDevice(open_handle()), "Failed to re-set the daq hardware.");
  close_daq_device();
  // Waits kResetPause, six seconds, after closing and before the call returns.
  std::this_thread::sleep_for(kResetPause);
}

double DAQDevice::get_driver_version() { return driver::GetDriverVersion(); }

std::vector<std::string> DAQDevice::list_all_daqs() {
  // Listing is refused while this device holds an open handle.
  if (daq_handle)
    throw DAQException(
        "DAQ Device currently OPEN. The DAQ Device must be closed using close_daq_device() "
        "before running list_all_daqs().");
  int32_t count = 0;
  // Zero-filled buffers of 128 entries for the driver to fill; only the first count entries are
  // read.
  std::array<uint32_t, kListAllCapacity> serials{};
  std::array<int32_t, kListAllCapacity> ids{};
  std::array<double, kListAllCapacity> addresses{};
  check_driver_code(driver::ListAll(DAQ_dtU1, DAQ_ctUSB, &count, serials.data(), ids.data(),
                                    addresses.data()),
                    "Failed to list all connected daq devices.");
  // A count over capacity would index past the buffers, so an IndexError is raised instead.
  if (count > kListAllCapacity)
    throw Error("IndexError", "the driver listed " + std::to_string(count) +
                                  " devices, more than the 128 its list holds");
  std::vector<std::string> listed;
  for (int32_t i = 0; i < count; ++i)
    listed.push_back(identity_text(serials[i], IdentityForm::Hexadecimal));
  return listed;
}

OperationList DAQDevice::session_operations() {
  using A = Arguments;
  // Each entry pairs a remote name and its parameter list with a lambda. daq_serial_num defaults
  // to None. Each lambda unpacks the arguments and wraps the result in a Value; methods with no
  // result return None.
  return {
      remote("open_daq_device", {{"daq_serial_num", Value()}},
             [](DAQDevice& d, A& a) {
               d.open_daq_device(serial_argument(a[0]));
               return Value();
             }),
      remote("open_uncal_daq_device", {{"daq_serial_num", Value()}},
             [](DAQDevice& d, A& a) {
               d.open_uncal_daq_device(serial_argument(a[0]));
               return Value();
             }),
      remote("set_calibration", {}, [](DAQDevice& d, A&) { return Value(d.set_calibration()); }),
      remote("get_local_id", {}, [](DAQDevice& d, A&) { return Value(d.get_local_id()); }),
      remote("get_hardware_version", {},
             [](DAQDevice& d, A&) { return Value(d.get_hardware_version()); }),
      remote("get_serial_number", {},
             [](DAQDevice& d, A&) { return Value(d.get_serial_number()); }),
      remote("get_firmware_version", {},
             [](DAQDevice& d, A&) { return Value(d.get_firmware_version()); }),
      remote("get_bootloader_version", {},
             [](DAQDevice& d, A&) { return Value(d.get_bootloader_version()); }),
      remote("get_product_type", {}, [](DAQDevice& d, A&) { return Value(d.get_product_type()); }),
      remote("get_all_version_info", {},
             [](DAQDevice& d, A&) {
               Value::Items rows;
               for (const auto& [label, value] : d.get_all_version_info())
                 rows.push_back(Value::list({Value(label), Value(value)}));
               return Value::list(std::move(rows));
             }),
      remote("close_daq_device", {},
             [](DAQDevice& d, A&) {
               d.close_daq_device();
               return Value();
             }),
      remote("reset_hardware_and_close_daq", {},
             [](DAQDevice& d, A&) {
               d.reset_hardware_and_close_daq();
               return Value();
             }),
      remote("get_driver_version", {},
             [](DAQDevice& d, A&) { return Value(d.get_driver_version()); }),
      remote("list_all_daqs", {}, [](DAQDevice& d, A&) { return text_list(d.list_all_daqs()); }),
  };
}

DeviceFactory device_factory() {
  // Each call makes a new, unopened device.
  return [] { return std::make_unique<DAQDevice>(); };
}

}  // namespace tessel::daq
