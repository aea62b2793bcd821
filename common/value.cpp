/*
 * Implements the tagged value. Factory functions set the kind and move the contents in. Accessors
 * check the kind and throw a TypeError built by kind_mismatch. Dict entries are kept in an ordered
 * vector that find and set search linearly. Bool and int share int_, so accessors and equality
 * read the same field for both. Equality mixes bool, int and float numerically and compares dicts
 * regardless of entry order.
 */
#include "common/value.h"

#include <cmath>

#include "common/error.h"

namespace tessel {

// Only the kind and contents are set; the scalar fields keep their defaults.
Value Value::list(Items items) {
  Value v;
  v.kind_ = Kind::List;
  v.items_ = std::move(items);
  return v;
}

Value Value::tuple(Items items) {
  Value v;
  v.kind_ = Kind::Tuple;
  v.items_ = std::move(items);
  return v;
}

Value Value::dict(Entries entries) {
  Value v;
  v.kind_ = Kind::Dict;
  v.entries_ = std::move(entries);
  return v;
}

// Builds "expected <wanted>, got <kind name>"; for example, Value("x").as_int() gives "expected
// int, got str".
static Error kind_mismatch(const char* wanted, const Value& got) {
  return type_error(std::string("expected ") + wanted + ", got " + got.kind_name());
}

bool Value::as_bool() const {
  if (kind_ != Kind::Bool) throw kind_mismatch("bool", *this);
  return int_ != 0;
}

int64_t Value::as_int() const {
  // Bool is accepted as an int, so true yields 1.
  if (kind_ != Kind::Bool && kind_ != Kind::Int) throw kind_mismatch("int", *this);
  return int_;
}

double Value::as_double() const {
  if (kind_ == Kind::Float) return float_;
  // Bool and Int both convert from int_, so true gives 1.0.
  if (kind_ == Kind::Bool || kind_ == Kind::Int) return static_cast<double>(int_);
  throw kind_mismatch("float", *this);
}

const std::string& Value::as_text() const {
  if (kind_ != Kind::Text) throw kind_mismatch("str", *this);
  return text_;
}

const Value::Items& Value::items() const& {
  if (!is_sequence()) throw kind_mismatch("list or tuple", *this);
  return items_;
}

Value::Items& Value::items() & {
  if (!is_sequence()) throw kind_mismatch("list or tuple", *this);
  return items_;
}

// Inside the member, *this is an lvalue, so items() picks the checking & overload. std::move then
// lets the returned vector take the temporary's contents instead of copying them.
Value::Items Value::items() && { return std::move(items()); }

const Value::Entries& Value::entries() const& {
  if (kind_ != Kind::Dict) throw kind_mismatch("dict", *this);
  return entries_;
}

Value::Entries& Value::entries() & {
  if (kind_ != Kind::Dict) throw kind_mismatch("dict", *this);
  return entries_;
}

Value::Entries Value::entries() && { return std::move(entries()); }

// Linear search in insertion order. entries() first throws a TypeError when this is not a dict.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : entries())
    if (k == key) return &v;
  return nullptr;
}

void Value::set(std::string key, Value v) {
  for (auto& [k, old] : entries())
    if (k == key) {
      old = std::move(v);
      return;
    }
  // Only a new key is appended, so replacing an existing key keeps its first position. Setting k,
  // then j, then k again leaves k before j.
  entries_.emplace_back(std::move(key), std::move(v));
}

// Exact comparison of an integer with a double, as Python does it (no rounding of the integer).
static bool int_equals_double(int64_t i, double d) {
  // A non-finite or fractional double can never equal an integer.
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // The bounds are -2^63 and 2^63, both exact as doubles; only values between them can be cast to
  // int64_t.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  // Example: i = 2^53+1 and d = 2^53 casts to 2^53, so they are unequal. Converting i to a double
  // instead would round it to 2^53 and report them equal.
  return static_cast<int64_t>(d) == i;
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.is_number() && b.is_number()) {
    // Neither side is a float, and bool and int both keep their number in int_, so true == 1 and
    // false == 0.
    if (a.kind_ != K::Float && b.kind_ != K::Float) return a.int_ == b.int_;
    // IEEE comparison, so NaN never equals NaN.
    if (a.kind_ == K::Float && b.kind_ == K::Float) return a.float_ == b.float_;
    return a.kind_ == K::Float ? int_equals_double(b.int_, a.float_)
                               : int_equals_double(a.int_, b.float_);
  }
  // Mixed kinds are unequal past this point, so "1" != 1 and a list never equals a tuple.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case K::None:
      return true;
    case K::Text:
      return a.text_ == b.text_;
    case K::List:
    case K::Tuple:
      // Vector == compares element by element with this same operator, so [1, 2] equals [1.0, 2].
      return a.items_ == b.items_;
    case K::Dict:
      // Equal sizes, plus every key of a found in b with an equal value, makes the dicts equal
      // whatever their order.
      if (a.entries_.size() != b.entries_.size()) return false;
      for (const auto& [k, v] : a.entries_) {
        const Value* other = b.find(k);
        if (!other || !(*other == v)) return false;
      }
      return true;
    default:
      return false;
  }
}

const char* Value::kind_name(Kind k) {
  switch (k) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Text: return "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
  }
  // Reached only for a Kind value outside the listed enumerators.
  return "object";
}

}  // namespace tessel
