// DigitalMethods: the digital pins and the counter (PWM output, pulse counting) of a DAQDevice.
#pragma once

#include "daq/device_group.h"
#include "daq/remote_table.h"

namespace tessel::daq {

class DigitalMethods : public DeviceGroup<DigitalMethods> {
 public:
  // The group's entries of the device's remote operation table.
  static OperationList remote_operations();
};

}  // namespace tessel::daq
