// The base of the four operation groups of a DAQDevice (digital, analog, memory, streaming). A
// group holds no state: its operations work on the fields of the device it is part of.
#pragma once

namespace tessel::daq {

class DAQDevice;

template <class Group>
class DeviceGroup {
 protected:
  // The device this group is part of (defined in daqdevice.h).
  DAQDevice& device();
  const DAQDevice& device() const;
};

}  // namespace tessel::daq
