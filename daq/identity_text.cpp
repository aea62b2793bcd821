/*
 * Turns a double reported by the driver into text of its whole part, cut towards zero, in the
 * requested decimal, hexadecimal or version form.
 */
#include "daq/identity_text.h"

#include <cstdint>
#include <cstdio>

#include "daq/arguments.h"

namespace tessel::daq {

std::string identity_text(double value, IdentityForm form) {
  const int64_t n = truncate_to_integer(value);
  switch (form) {
    case IdentityForm::Decimal:
      return std::to_string(n);
    case IdentityForm::Hexadecimal: {
      // Negating in unsigned arithmetic gives the magnitude even for the most negative 64-bit
      // value, where signed negation would overflow; -26 gives 26, printed as "1a" after a "-".
      const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      char hex[24];
      std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(magnitude));
      return (n < 0 ? "-" : "") + std::string(hex);
    }
    case IdentityForm::Version:
      // 266 is 0x10A, so bits 8-15 give 1 and bits 0-7 give 10, making "1.10".
      return std::to_string((n & 0xFF00) >> 8) + "." + std::to_string(n & 0xFF);
  }
  return {};
}

}  // namespace tessel::daq
