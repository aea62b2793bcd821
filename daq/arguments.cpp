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

namespace {

std::string repr(const Value& v);

std::string joined(const Value::Items& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + repr(items[i]);
  return out;
}

std::string repr(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
      return quoted(v.as_text());
    case Value::Kind::List:
      return "[" + joined(v.items()) + "]";
    case Value::Kind::Tuple:
      return "(" + joined(v.items()) + (v.items().size() == 1 ? ",)" : ")");
    case Value::Kind::Dict: {
      std::string out = "{";
      for (std::size_t i = 0; i < v.entries().size(); ++i) {
        const auto& [key, value] = v.entries()[i];
        out += (i ? ", " : "") + quoted(key) + ": " + repr(value);
      }
      return out + "}";
    }
    default:
      return text_form(v);
  }
}

}  // namespace

std::string text_form(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      return "None";
    case Value::Kind::Bool:
      return v.as_bool() ? "True" : "False";
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Float:
      return float_repr(v.as_double());
    case Value::Kind::Text:
      return v.as_text();
    default:
      return repr(v);
  }
}

int64_t truncate_to_integer(double v) {
  if (std::isnan(v)) throw value_error("cannot convert float NaN to integer");
  const double t = std::trunc(v);
  // 2^63 is exact as a double; every double strictly inside (-2^63-1, 2^63) fits in int64_t.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
    throw Error("OverflowError", "cannot convert float " + float_repr(v) + " to integer");
  return static_cast<int64_t>(t);
}

}  // namespace tessel::daq
