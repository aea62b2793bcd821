// AnalogMethods: the analog inputs and outputs of a DAQDevice, and the waves the outputs play.
#pragma once

#include "daq/device_group.h"
#include "daq/remote_table.h"

namespace tessel::daq {

class AnalogMethods : public DeviceGroup<AnalogMethods> {
 public:
  // The group's entries of the device's remote operation table.
  static OperationList remote_operations();
};

}  // namespace tessel::daq
