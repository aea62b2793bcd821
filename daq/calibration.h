// The calibration layout of the device's user calibration memory: comma-separated decimal
// numbers, fields 0, 2, ..., 14 the input gains, 1, 3, ..., 15 the input offsets (volts),
// 16 and 17 the output offsets (volts).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel::daq {

// The memory's fields, split at every ",", when there are at least 20 of them; otherwise the 18
// default fields (gain 1.00 and offset 0.095 on every input, offset 0.0 on both outputs).
std::vector<std::string> calibration_fields(std::string_view memory_text);

// The number in a field: optional sign, digits with an optional fraction and exponent, white space
// around it ignored. Throws Error("ValueError", "could not convert string to float: <quoted
// field>") for anything else.
double calibration_number(const std::string& field);

}  // namespace tessel::daq
