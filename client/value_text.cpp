/*
 * Builds the text a Python str() shows for a Value, with a recursive repr for every kind except
 * text.
 */
#include "client/value_text.h"

#include "common/text.h"

namespace tessel {
namespace {

// Declared ahead because joined and repr call each other for nested lists, tuples and dicts.
std::string repr(const Value& v);

std::string joined(const Value::Items& items) {
  std::string out;
  // ", " goes before every item except the first, so [1, 2] has no trailing separator.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + repr(items[i]);
  return out;
}

std::string repr(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return "None";
    case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Float: return float_repr(v.as_double());
    case Value::Kind::Text: return quoted(v.as_text());
    case Value::Kind::List: return "[" + joined(v.items()) + "]";
    case Value::Kind::Tuple:
      // A one-item tuple keeps a trailing comma as Python writes it, (1,), while () and (1, 2)
      // have none.
      return "(" + joined(v.items()) + (v.items().size() == 1 ? ",)" : ")");
    case Value::Kind::Dict: {
      std::string out = "{";
      for (const auto& [key, value] : v.entries())
        out += (out.size() > 1 ? ", " : "") + quoted(key) + ": " + repr(value);
      return out + "}";
    }
  }
  // Reached only for a kind outside the cases above, giving an empty text.
  return {};
}

}  // namespace

// Only top-level text stays bare: "a" gives a, while ["a"] gives ['a'].
std::string value_text(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

}  // namespace tessel
