// The one value type for everything that crosses between caller and server: none, bool, integer
// (64-bit), float (double), text (UTF-8, NUL allowed), list, tuple, and mapping with text keys in
// insertion order. Values nest freely.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

class Value {
 public:
  enum class Kind { None, Bool, Int, Float, Text, List, Tuple, Dict };
  using Items = std::vector<Value>;
  using Entry = std::pair<std::string, Value>;
  using Entries = std::vector<Entry>;

  Value() = default;  // none
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), int_(b) {}
  Value(int i) : kind_(Kind::Int), int_(i) {}
  Value(long i) : kind_(Kind::Int), int_(i) {}
  Value(long long i) : kind_(Kind::Int), int_(i) {}
  Value(unsigned u) : kind_(Kind::Int), int_(u) {}
  Value(unsigned long u) : kind_(Kind::Int), int_(static_cast<int64_t>(u)) {}
  Value(double d) : kind_(Kind::Float), float_(d) {}
  Value(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Value(const char* s) : kind_(Kind::Text), text_(s) {}

  static Value list(Items items = {});
  static Value tuple(Items items = {});
  static Value dict(Entries entries = {});

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_number() const { return kind_ == Kind::Bool || kind_ == Kind::Int || kind_ == Kind::Float; }
  bool is_text() const { return kind_ == Kind::Text; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_tuple() const { return kind_ == Kind::Tuple; }
  bool is_sequence() const { return kind_ == Kind::List || kind_ == Kind::Tuple; }
  bool is_dict() const { return kind_ == Kind::Dict; }

  // Accessors need the matching kind; a mismatch throws Error("TypeError", ...).
  bool as_bool() const;
  int64_t as_int() const;       // Bool or Int
  double as_double() const;     // Bool, Int or Float
  const std::string& as_text() const;
  // On a temporary they return the contents by value, so that
  // `for (auto& v : make_list().items())` does not read a destroyed value.
  const Items& items() const&;   // List or Tuple
  Items& items() &;
  Items items() &&;
  const Entries& entries() const&;  // Dict
  Entries& entries() &;
  Entries entries() &&;

  // The entry under key, or nullptr. Dict only.
  const Value* find(std::string_view key) const;
  // Appends or replaces the entry under key, keeping first-insertion order. Dict only.
  void set(std::string key, Value v);

  // Python's == on the exchanged kinds: numbers compare numerically across bool, int and float;
  // texts by characters; lists with lists and tuples with tuples element by element; mappings by
  // their entries regardless of order; any other pair of kinds is unequal.
  friend bool operator==(const Value& a, const Value& b);

  // The kind's name as a Python caller knows it: "NoneType", "bool", "int", "float", "str",
  // "list", "tuple", "dict".
  static const char* kind_name(Kind k);
  const char* kind_name() const { return kind_name(kind_); }

 private:
  Kind kind_ = Kind::None;
  int64_t int_ = 0;
  double float_ = 0.0;
  std::string text_;
  Items items_;
  Entries entries_;
};

}  // namespace tessel
