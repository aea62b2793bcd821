// StreamingMethods: streamed analog input of a DAQDevice, read by a background reader thread into
// the device's streaming data buffer.
#pragma once

#include "daq/device_group.h"
#include "daq/remote_table.h"

namespace tessel::daq {

class StreamingMethods : public DeviceGroup<StreamingMethods> {
 public:
  // Ends a live reader thread (clears the reader-enable flag under its lock, then waits for the
  // reader without a time limit) and sends the device the stop request. Throws DAQException for a
  // closed device or a driver failure.
  void stop_analog_input_stream();

  // The group's entries of the device's remote operation table.
  static OperationList remote_operations();

 protected:
  // Clears the reader-enable flag and waits for a live reader thread to end; no driver call.
  void end_reader();
};

}  // namespace tessel::daq
