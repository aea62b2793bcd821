/*
 * Contributes no operations: its remote operation table is empty.
 */
#include "daq/analogmethods.h"

namespace tessel::daq {

OperationList AnalogMethods::remote_operations() { return {}; }

}  // namespace tessel::daq
