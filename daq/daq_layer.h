// What the server needs of the DAQ layer at process start.
#pragma once

#include "common/error.h"
#include "common/remote.h"

namespace tessel::daq {

// Binds the driver library once for the process: by the bare name "kolvane.so" through the
// dynamic linker's search, then from the directory of the DAQ layer's own files (the server
// executable's directory). Throws tessel::Error("OSError", ...) when both fail.
void bind_driver();

// Makes a new, unopened DAQDevice. Needs bind_driver() to have succeeded before any operation
// that calls the driver.
DeviceFactory device_factory();

}  // namespace tessel::daq
