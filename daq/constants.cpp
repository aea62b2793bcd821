/*
 * Holds the driver's error table and turns nonzero driver return codes into DAQException messages.
 * It also binds the driver library once per process. check_driver_code builds each failure text
 * through error_code_string. The bound library lives in a file-scope pointer that bind_driver sets
 * under a once flag and idaq reads, so bind_driver must succeed before idaq is usable.
 */
#include "daq/constants.h"

#include <limits.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "daq/daq_layer.h"

namespace tessel::daq {

// error_code_string searches this table linearly and stops at the first row with the code. A row's
// message, when present, is shown in place of its name.
const std::array<DAQErrorRow, 83> daq_error_matrix = {{
    {"DAQE_INVALID_CHANNEL_NUMBER", 2},
    {"DAQE_INVALID_RAW_INOUT_PARAMETER", 3},
    {"DAQE_UNABLE_TO_START_STREAM", 4},
    {"DAQE_UNABLE_TO_STOP_STREAM", 5},
    {"DAQE_NOTHING_TO_STREAM ", 6},
    {"DAQE_UNABLE_TO_CONFIG_STREAM", 7},
    {"DAQE_BUFFER_OVERRUN", 8},
    {"DAQE_STREAM_NOT_RUNNING", 9},
    {"DAQE_INVALID_PARAMETER", 10},
    {"DAQE_INVALID_STREAM_FREQUENCY", 11},
    {"DAQE_INVALID_AIN_RANGE", 12},
    {"DAQE_STREAM_CHECKSUM_ERROR", 13},
    {"DAQE_STREAM_COMMAND_ERROR", 14},
    {"DAQE_STREAM_ORDER_ERROR", 15},
    {"DAQE_AD_PIN_CONFIGURATION_ERROR", 16},
    {"DAQE_REQUEST_NOT_PROCESSED", 17},
    {"DAQE_SCRATCH_ERROR", 19},
    {"DAQE_DATA_BUFFER_OVERFLOW", 20},
    {"DAQE_ADC0_BUFFER_OVERFLOW", 21},
    {"DAQE_FUNCTION_INVALID", 22},
    {"DAQE_SWDT_TIME_INVALID", 23},
    {"DAQE_FLASH_ERROR", 24},
    {"DAQE_STREAM_IS_ACTIVE ", 25},
    {"DAQE_STREAM_TABLE_INVALID", 26},
    {"DAQE_STREAM_CONFIG_INVALID", 27},
    {"DAQE_STREAM_BAD_TRIGGER_SOURCE", 28},
    {"DAQE_STREAM_INVALID_TRIGGER", 30},
    {"DAQE_STREAM_ADC0_BUFFER_OVERFLOW", 31},
    {"DAQE_STREAM_SAMPLE_NUM_INVALID", 33},
    {"DAQE_STREAM_BIPOLAR_GAIN_INVALID", 34},
    {"DAQE_STREAM_SCAN_RATE_INVALID", 35},
    {"DAQE_TIMER_INVALID_MODE", 36},
    {"DAQE_TIMER_QUADRATURE_AB_ERROR", 37},
    {"DAQE_TIMER_QUAD_PULSE_SEQUENCE", 38},
    {"DAQE_TIMER_BAD_CLOCK_SOURCE", 39},
    {"DAQE_TIMER_STREAM_ACTIVE", 40},
    {"DAQE_TIMER_PWMSTOP_MODULE_ERROR", 41},
    {"DAQE_TIMER_SEQUENCE_ERROR", 42},
    {"DAQE_TIMER_SHARING_ERROR", 43},
    {"DAQE_TIMER_LINE_SEQUENCE_ERROR", 44},
    {"DAQE_EXT_OSC_NOT_STABLE", 45},
    {"DAQE_INVALID_POWER_SETTING", 46},
    {"DAQE_PLL_NOT_LOCKED", 47},
    {"DAQE_INVALID_PIN", 48},
    {"DAQE_IOTYPE_SYNCH_ERROR", 49},
    {"DAQE_INVALID_OFFSET", 50},
    {"DAQE_FEEDBACK_IOTYPE_NOT_VALID", 51},
    {"DAQE_CANT_CONFIGURE_PIN_FOR_ANALOG", 67},
    {"DAQE_CANT_CONFIGURE_PIN_FOR_DIGITAL", 68},
    {"DAQE_TC_PIN_OFFSET_MUST_BE_4_TO_8", 70},
    {"DAQE_INVALID_DIFFERENTIAL_CHANNEL", 71},
    {"DAQE_DSP_SIGNAL_OUT_OF_RANGE", 72},
    {"DAQE_SHT_CRC", 52},
    {"DAQE_SHT_MEASREADY", 53},
    {"DAQE_SHT_SERIAL_RESET", 55},
    {"DAQE_SHT_COMMUNICATION", 56},
    {"DAQE_AIN_WHILE_STREAMING", 57},
    {"DAQE_STREAM_TIMEOUT", 58},
    {"DAQE_STREAM_CONTROL_BUFFER_OVERFLOW", 59},
    {"DAQE_STREAM_SCAN_OVERLAP", 60},
    {"DAQE_FIRMWARE_VERSION_IOTYPE", 61},
    {"DAQE_FIRMWARE_VERSION_CHANNEL", 62},
    {"DAQE_FIRMWARE_VERSION_VALUE", 63},
    {"DAQE_HARDWARE_VERSION_IOTYPE", 64},
    {"DAQE_HARDWARE_VERSION_CHANNEL", 65},
    {"DAQE_HARDWARE_VERSION_VALUE", 66},
    {"DAQE_DAC_ACK_ERROR", 69},
    {"DAQE_MIN_GROUP_ERROR", 1000},
    {"DAQE_UNKNOWN_ERROR", 1001,
     "Internal DAQ firmware error. The DAQ may not have been properly closed using "
     "close_daq_device() last time it was run. Disconnect and reconnect the DAQ USB cable."},
    {"DAQE_INVALID_DEVICE_TYPE", 1002},
    {"DAQE_INVALID_HANDLE", 1003},
    {"DAQE_DEVICE_NOT_OPEN", 1004},
    {"DAQE_NO_DATA_AVAILABLE", 1005},
    {"DAQE_NO_MORE_DATA_AVAILABLE", 1006},
    {"DAQE_DAQDEVICE_NOT_FOUND", 1007, "DAQ device not connected to computer."},
    {"DAQE_COMM_FAILURE", 1008},
    {"DAQE_CHECKSUM_ERROR", 1009},
    {"DAQE_DEVICE_ALREADY_OPEN", 1010, "DAQ device currently being used by another program."},
    {"DAQE_COMM_TIMEOUT", 1011},
    {"DAQE_USB_DRIVER_NOT_FOUND", 1012},
    {"DAQE_INVALID_CONNECTION_TYPE", 1013},
    {"DAQE_INVALID_MODE", 1014},
    {"DAQE_DEVICE_NOT_CONNECTED", 1015},
}};

std::string error_code_string(int32_t error_code) {
  // Begins with a space so the text can follow a sentence that ends in a full stop.
  std::string text = " Error " + std::to_string(error_code) + ": ";
  for (const DAQErrorRow& row : daq_error_matrix) {
    // Example: 1007 gives " Error 1007: DAQ device not connected to computer.", while 1003 gives "
    // Error 1003: DAQE_INVALID_HANDLE".
    if (row.code == error_code) return text.append(row.message.value_or(row.name));
  }
  // Codes absent from the table, such as 18, fall through to this hint.
  return text + "Error type unknown. Please check the DAQ is SECURELY plugged into the computer.";
}

void check_driver_code(int32_t code, std::string_view sentence) {
  // Zero means success; any other code, negative ones included, throws.
  if (code != 0) throw DAQException(std::string(sentence) + error_code_string(code));
}

namespace {

// The driver stays bound for the life of the process once bind_driver() succeeds.
std::unique_ptr<NativeLibrary> bound_driver;
// Guards bound_driver. std::call_once does not mark the flag done when its callable throws, so a
// later bind_driver() call retries a failed bind.
std::once_flag bind_once;

// The directory holding the running executable, which carries the DAQ layer linked in.
std::string executable_directory() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the returned length n, not the buffer contents, bounds
  // the path; one byte is left unused.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // n is -1 on failure, and an empty result is treated as unreadable too.
  if (n <= 0) throw os_error("cannot find the server executable: /proc/self/exe is unreadable");
  const std::string exe(path, static_cast<std::size_t>(n));
  // Cuts at the last '/', so the result has no trailing slash; the caller adds one before the
  // library name.
  return exe.substr(0, exe.rfind('/'));
}

std::unique_ptr<NativeLibrary> open_driver() {
  // Kept so that the final error can report both attempts.
  std::string by_name_failure;
  try {
    // The first attempt uses the bare name, leaving the lookup to the dynamic linker's search
    // path.
    return std::make_unique<NativeLibrary>("kolvane.so", CallingConvention::Stdcall);
  } catch (const Error& e) {
    by_name_failure = e.what();
  }
  try {
    return std::make_unique<NativeLibrary>(executable_directory() + "/kolvane.so",
                                           CallingConvention::Stdcall);
  } catch (const Error& e) {
    // Both failure messages are joined with "; " in the order they were tried.
    throw os_error("cannot bind the kolvane driver: " + by_name_failure + "; " + e.what());
  }
}

}  // namespace

void bind_driver() {
  // Assigns only on success. If open_driver throws, the pointer stays empty and the exception
  // reaches the caller.
  std::call_once(bind_once, [] { bound_driver = open_driver(); });
}

const NativeLibrary& idaq() {
  // Stops any driver use before bind_driver has succeeded.
  if (!bound_driver) throw os_error("the kolvane driver library is not bound");
  return *bound_driver;
}

}  // namespace tessel::daq
