// Non-fatal conditions of the DAQ layer: each warning is one line on standard error, written
// whole and flushed at once, also from the reader thread.
#pragma once

#include <string_view>

namespace tessel::daq {

void warn(std::string_view text);

}  // namespace tessel::daq
