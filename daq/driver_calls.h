// The kolvane entry points the DAQ layer calls, with the argument types of driver/kolvane.h, called
// by name through the bound driver (idaq()). Each returns the driver's int32 code (0 is success),
// except GetDriverVersion. A missing entry point throws Error("AttributeError", ...); no bound
// driver throws Error("OSError", ...).
#pragma once

#include <cstdint>

#include "daq/constants.h"

namespace tessel::daq::driver {

inline int32_t OpenDAQDevice(int32_t device_type, int32_t connection_type, const char* address,
                             int32_t first_found, int32_t* handle) {
  return idaq().call<int32_t>("OpenDAQDevice", device_type, connection_type, address, first_found,
                              handle);
}

inline int32_t CloseDAQDevice(int32_t handle) {
  return idaq().call<int32_t>("CloseDAQDevice", handle);
}

inline int32_t ResetDAQDevice(int32_t handle) {
  return idaq().call<int32_t>("ResetDAQDevice", handle);
}

inline int32_t ListAll(int32_t device_type, int32_t connection_type, int32_t* count,
                       uint32_t* serials, int32_t* ids, double* addresses) {
  return idaq().call<int32_t>("ListAll", device_type, connection_type, count, serials, ids,
                              addresses);
}

inline double GetDriverVersion() { return idaq().call<double>("GetDriverVersion"); }

// extra carries a buffer address for the calibration-memory and stream-data transfers.
inline int32_t eGet(int32_t handle, int32_t io_type, int32_t channel, double* value,
                    intptr_t extra) {
  return idaq().call<int32_t>("eGet", handle, io_type, channel, value, extra);
}

inline int32_t ePut(int32_t handle, int32_t io_type, int32_t channel, double value,
                    intptr_t extra) {
  return idaq().call<int32_t>("ePut", handle, io_type, channel, value, extra);
}

}  // namespace tessel::daq::driver
