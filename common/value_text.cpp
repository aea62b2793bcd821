/*
 * Renders values in Python's repr and str forms, recursing through containers with python_repr on
 * each element and each dict value.
 */
#include "common/value_text.h"

#include "common/text.h"

namespace tessel {
namespace {

std::string joined(const Value::Items& items) {
  std::string out;
  // The separator goes before every item except the first, so [1, "a"] becomes "1, 'a'".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + python_repr(items[i]);
  return out;
}

}  // namespace

std::string python_repr(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return "None";
    case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Float: return float_repr(v.as_double());
    case Value::Kind::Text: return quoted_form(v.as_text());
    case Value::Kind::List: return "[" + joined(v.items()) + "]";
    case Value::Kind::Tuple:
      // A one-item tuple needs a trailing comma, giving "(1,)" rather than "(1)".
      return "(" + joined(v.items()) + (v.items().size() == 1 ? ",)" : ")");
    case Value::Kind::Dict: {
      std::string out = "{";
      for (const auto& [key, value] : v.entries())
        out += (out.size() > 1 ? ", " : "") + quoted_form(key) + ": " + python_repr(value);
      return out + "}";
    }
  }
  return {};
}

std::string python_str(const Value& v) { return v.is_text() ? v.as_text() : python_repr(v); }

}  // namespace tessel
