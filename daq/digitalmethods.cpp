/*
 * Gives the digital group no entries in the device's remote operation table.
 */
#include "daq/digitalmethods.h"

namespace tessel::daq {

OperationList DigitalMethods::remote_operations() { return {}; }

}  // namespace tessel::daq
