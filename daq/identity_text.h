// The text forms of the device's identity values. The driver reports each as a double; it is
// first cut to a whole number n towards zero.
#pragma once

#include <string>

namespace tessel::daq {

enum class IdentityForm {
  Decimal,      // n in decimal
  Hexadecimal,  // n in lower-case hexadecimal, no prefix, no leading zeros ("-" before a negative)
  Version,      // bits 8-15 of n, ".", bits 0-7 (two's complement for a negative n): 266 -> "1.10"
};

// Throws truncate_to_integer's failures for a NaN, an infinity or a value beyond 64 bits.
std::string identity_text(double value, IdentityForm form);

}  // namespace tessel::daq
