// Turning the values a caller sent into what a device operation works with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.h"

namespace tessel::daq {

// The text in v. Throws Error("TypeError", "<operation>() argument '<parameter>' must be str,
// not <kind>") when v is not text.
const std::string& text_argument(const Value& v, std::string_view operation,
                                 std::string_view parameter);

// v cut to a whole number towards zero. Throws Error("ValueError", ...) for a NaN and
// Error("OverflowError", ...) for an infinity or a value outside the 64-bit integer range.
int64_t truncate_to_integer(double v);

}  // namespace tessel::daq
