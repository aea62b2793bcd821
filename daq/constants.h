// What every device operation shares: the named numbers passed to the kolvane driver, the driver's
// error table and the text made from an error code, the DAQ layer's failure kind, and the bound
// driver library itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "loader/load_library.h"

namespace tessel::daq {

// Version number of the DAQ layer; no operation reads it.
inline constexpr double KOLVANE_VERSION_NUMBER = 1.0;

// I/O request types, channel (setting) selectors, device and connection types, the stream wait
// mode (the only double) and the error codes the layer tests for.
inline constexpr int32_t DAQ_ioPUT_CONFIG = 1000;
inline constexpr int32_t DAQ_ioGET_CONFIG = 1001;
inline constexpr int32_t DAQ_chHARDWARE_VERSION = 10;
inline constexpr int32_t DAQ_chLOCALID = 0;
inline constexpr int32_t DAQ_chSERIAL_NUMBER = 12;
inline constexpr int32_t DAQ_chFIRMWARE_VERSION = 11;
inline constexpr int32_t DAQ_chBOOTLOADER_VERSION = 15;
inline constexpr int32_t DAQ_chPRODUCTID = 8;
inline constexpr int32_t DAQ_chUSER_CAL = 402;
inline constexpr int MAX_MEM_BUFF_SIZE = 256;
inline constexpr int32_t DAQ_dtU1 = 1;
inline constexpr int32_t DAQ_ctUSB = 1;
inline constexpr int32_t DAQ_ioPUT_COUNTER_ENABLE = 2008;
inline constexpr int32_t DAQ_ioGET_COUNTER = 50;
inline constexpr int32_t DAQ_ioPUT_COUNTER_RESET = 2012;
inline constexpr int32_t DAQ_chSTREAM_SCAN_FREQUENCY = 4000;
inline constexpr int32_t DAQ_chSTREAM_BUFFER_SIZE = 4001;
inline constexpr int32_t DAQ_chSTREAM_WAIT_MODE = 4004;
inline constexpr int32_t DAQ_ioCLEAR_STREAM_CHANNELS = 201;
inline constexpr int32_t DAQ_ioADD_STREAM_CHANNEL_DIFF = 206;
inline constexpr int32_t DAQE_NO_MORE_DATA_AVAILABLE = 1006;
inline constexpr int32_t DAQE_MIN_GROUP_ERROR = 1000;
inline constexpr double DAQ_swSLEEP = 12.0;
inline constexpr int32_t DAQ_ioSTART_STREAM = 202;
inline constexpr int32_t DAQ_ioSTOP_STREAM = 203;
inline constexpr int32_t DAQ_ioGET_STREAM_DATA = 204;
inline constexpr int32_t DAQ_chALL_CHANNELS = -1;
inline constexpr int32_t DAQ_chSTREAM_BACKLOG_COMM = 4105;

// One row of the driver's error table: its name, its code and, for three rows, a message that
// replaces the name in failure texts.
struct DAQErrorRow {
  std::string_view name;
  int32_t code;
  std::optional<std::string_view> message = std::nullopt;
};

// The driver's error table in its own order (not code order). Two names end in a space, and the
// space reaches the failure texts.
extern const std::array<DAQErrorRow, 83> daq_error_matrix;

// The text appended to a failure sentence for a driver code: " Error <code>: " then the first
// matching row's message or name, or a hint about the connection when no row has the code.
std::string error_code_string(int32_t error_code);

// The DAQ layer's only failure kind: an Error of kind "DAQException" carrying just the message.
class DAQException : public Error {
 public:
  explicit DAQException(const std::string& message) : Error("DAQException", message) {}
};

// Throws DAQException(sentence + error_code_string(code)) unless code is 0. sentence ends in a
// full stop.
void check_driver_code(int32_t code, std::string_view sentence);

// The driver library bound by bind_driver() (daq_layer.h), with the stdcall convention. Throws
// Error("OSError", ...) when no driver is bound.
const NativeLibrary& idaq();

}  // namespace tessel::daq
