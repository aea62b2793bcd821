// MemoryMethods: the 256-byte user calibration memory of a DAQDevice.
#pragma once

#include <string>

#include "daq/device_group.h"
#include "daq/remote_table.h"

namespace tessel::daq {

class MemoryMethods : public DeviceGroup<MemoryMethods> {
 public:
  // The whole memory as 256 characters, character k having the code of byte k (bytes 0x80 and up
  // become U+0080..U+00FF, UTF-8 encoded; zero bytes stay). Throws DAQException for a closed
  // device or a driver failure.
  std::string get_user_cal_memory();

  // Writes the UTF-8 text mem_string from the start of the memory, zeros after it (all 256 bytes
  // are written). Throws DAQException for a closed device, for more than 256 characters (before
  // any driver call) or a driver failure; Error("ValueError", ...) before any driver call when the
  // text is not valid UTF-8 or its encoding is longer than 256 bytes.
  void write_user_cal_memory(const std::string& mem_string);

  // The group's entries of the device's remote operation table.
  static OperationList remote_operations();
};

}  // namespace tessel::daq
