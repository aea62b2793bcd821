/*
 * Checks and converts caller arguments, raising Python-style errors that name the operation and
 * parameter.
 */
#include "daq/arguments.h"

#include <cmath>

#include "common/error.h"
#include "common/text.h"

namespace tessel::daq {

const std::string& text_argument(const Value& v, std::string_view operation,
                                 std::string_view parameter) {
  if (!v.is_text())
    throw type_error(std::string(operation) + "() argument '" + std::string(parameter) +
                     "' must be str, not " + v.kind_name());
  return v.as_text();
}

int64_t truncate_to_integer(double v) {
  // NaN gets its own ValueError, although the range test below would also reject it.
  if (std::isnan(v)) throw value_error("cannot convert float NaN to integer");
  const double t = std::trunc(v);
  // 2^63 is exact as a double; every double strictly inside (-2^63-1, 2^63) fits in int64_t.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
    throw Error("OverflowError", "cannot convert float " + float_repr(v) + " to integer");
  // Truncates toward zero: 3.7 gives 3 and -3.7 gives -3, while 1e19 and infinity raise
  // OverflowError.
  return static_cast<int64_t>(t);
}

}  // namespace tessel::daq
