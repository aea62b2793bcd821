// The numbers the driver speaks: device and connection types, I/O types, channels, stream wait
// modes and the error codes it returns. Names follow the DAQ layer's, so a trace reads the same
// on both sides.
#pragma once

#include <stdint.h>

namespace kolvane {

inline constexpr int32_t DAQ_dtU1 = 1;
inline constexpr int32_t DAQ_ctUSB = 1;

// I/O types.
inline constexpr int32_t DAQ_ioGET_COUNTER = 50;
inline constexpr int32_t DAQ_ioCLEAR_STREAM_CHANNELS = 201;
inline constexpr int32_t DAQ_ioSTART_STREAM = 202;
inline constexpr int32_t DAQ_ioSTOP_STREAM = 203;
inline constexpr int32_t DAQ_ioGET_STREAM_DATA = 204;
inline constexpr int32_t DAQ_ioADD_STREAM_CHANNEL_DIFF = 206;
inline constexpr int32_t DAQ_ioPUT_CONFIG = 1000;
inline constexpr int32_t DAQ_ioGET_CONFIG = 1001;
inline constexpr int32_t DAQ_ioPUT_COUNTER_ENABLE = 2008;
inline constexpr int32_t DAQ_ioPUT_COUNTER_RESET = 2012;

// Channels of the configuration I/O types.
inline constexpr int32_t DAQ_chLOCALID = 0;
inline constexpr int32_t DAQ_chPRODUCTID = 8;
inline constexpr int32_t DAQ_chHARDWARE_VERSION = 10;
inline constexpr int32_t DAQ_chFIRMWARE_VERSION = 11;
inline constexpr int32_t DAQ_chSERIAL_NUMBER = 12;
inline constexpr int32_t DAQ_chBOOTLOADER_VERSION = 15;
inline constexpr int32_t DAQ_chUSER_CAL = 402;
inline constexpr int32_t DAQ_chSTREAM_SCAN_FREQUENCY = 4000;
inline constexpr int32_t DAQ_chSTREAM_BUFFER_SIZE = 4001;
inline constexpr int32_t DAQ_chSTREAM_WAIT_MODE = 4004;
inline constexpr int32_t DAQ_chSTREAM_BACKLOG_COMM = 4105;
inline constexpr int32_t DAQ_chALL_CHANNELS = -1;

// Negative-channel numbers that make an analog reading single-ended (against ground).
inline constexpr int32_t kSingleEnded = 31;
inline constexpr int32_t kSingleEndedAlt = 199;

// Stream wait modes: return at once with what is there, or sleep until the count is there.
inline constexpr double DAQ_swNONE = 11.0;
inline constexpr double DAQ_swSLEEP = 12.0;

// Error codes.
inline constexpr int32_t DAQE_NOERROR = 0;
inline constexpr int32_t DAQE_INVALID_CHANNEL_NUMBER = 2;
inline constexpr int32_t DAQE_NOTHING_TO_STREAM = 6;
inline constexpr int32_t DAQE_BUFFER_OVERRUN = 8;
inline constexpr int32_t DAQE_STREAM_NOT_RUNNING = 9;
inline constexpr int32_t DAQE_INVALID_PARAMETER = 10;
inline constexpr int32_t DAQE_INVALID_STREAM_FREQUENCY = 11;
inline constexpr int32_t DAQE_FLASH_ERROR = 24;
inline constexpr int32_t DAQE_STREAM_IS_ACTIVE = 25;
inline constexpr int32_t DAQE_STREAM_CONFIG_INVALID = 27;
inline constexpr int32_t DAQE_INVALID_DIFFERENTIAL_CHANNEL = 71;
inline constexpr int32_t DAQE_UNKNOWN_ERROR = 1001;
inline constexpr int32_t DAQE_INVALID_DEVICE_TYPE = 1002;
inline constexpr int32_t DAQE_INVALID_HANDLE = 1003;
inline constexpr int32_t DAQE_NO_MORE_DATA_AVAILABLE = 1006;
inline constexpr int32_t DAQE_DAQDEVICE_NOT_FOUND = 1007;
inline constexpr int32_t DAQE_INVALID_CONNECTION_TYPE = 1013;

// Sizes fixed by the entry points' argument shapes.
inline constexpr int kMaxDevices = 128;         // ListAll's arrays
inline constexpr int kUserCalBytes = 256;       // calibration memory
inline constexpr int kWaveTablePoints = 32;     // eConfigWaveBuf's table
inline constexpr int kAnalogInputs = 8;
inline constexpr int kAnalogOutputs = 2;
inline constexpr int kDigitalPins = 8;
inline constexpr int kMaxStreamChannels = 8;

// What every simulated device reports about itself.
inline constexpr double kDriverVersion = 3.46;
inline constexpr double kProductId = 9.0;
inline constexpr double kHardwareVersion = 266.0;    // reads as "1.10"
inline constexpr double kFirmwareVersion = 518.0;    // reads as "2.6"
inline constexpr double kBootloaderVersion = 1025.0; // reads as "4.1"
inline constexpr uint32_t kDefaultSerial = 439041101;

}  // namespace kolvane
