#include "common/value.h"
#include "common/value_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessel {
namespace {

// Device ids compare with Python's == on the exchanged kinds.
TEST(ValueEquality, FollowsPythonEquality) {
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {1, 1.0, true},
      {1, true, true},
      {0, false, true},
      {1.5, 1, false},
      {"1", 1, false},
      {"abc", "abc", true},
      {Value(), Value(), true},
      {Value(), 0, false},
      {Value::list({1, 2}), Value::list({1.0, 2}), true},
      {Value::list({1, 2}), Value::tuple({1, 2}), false},
      {Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}}), true},
      {Value::dict({{"a", 1}}), Value::dict({{"a", 2}}), false},
      {int64_t{9007199254740993}, 9007199254740992.0, false},  // no rounding of the integer
      {std::nan(""), std::nan(""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.a.kind_name() << " vs " << c.b.kind_name();
}

TEST(ValueAccess, KindMismatchIsATypeError) {
  EXPECT_THROW(Value("x").as_int(), std::exception);
  EXPECT_EQ(Value(true).as_double(), 1.0);
  Value d = Value::dict();
  d.set("k", 1);
  d.set("j", 2);
  d.set("k", 3);
  ASSERT_EQ(d.entries().size(), 2u);
  EXPECT_EQ(d.entries()[0].first, "k");
  EXPECT_EQ(d.find("k")->as_int(), 3);
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// A range-for over the items of a temporary must not read a destroyed value (caught by ASan when
// items() of a temporary returns a reference).
TEST(ValueAccess, ItemsOfATemporaryOutliveIt) {
  const std::string long_text(64, 'x');  // heap-allocated, so a dangling read shows
  auto make = [&] { return Value::tuple({Value(long_text), Value(long_text)}); };
  int seen = 0;
  for (const Value& v : make().items()) seen += v.as_text() == long_text;
  EXPECT_EQ(seen, 2);
  for (const auto& [key, v] : Value::dict({{long_text, 1}}).entries()) EXPECT_EQ(key, long_text);
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

TEST(ValueText, MatchesPythonStr) {
  struct Case {
    Value value;
    std::string text;
  };
  const Case cases[] = {
      {Value("a;b=c"), "a;b=c"},
      {Value(3.14), "3.14"},
      {Value(1e16), "1e+16"},
      {Value(2.0), "2.0"},
      {Value(-7), "-7"},
      {Value(true), "True"},
      {Value(), "None"},
      {Value::list({1, "a", Value()}), "[1, 'a', None]"},
      {Value::tuple({1}), "(1,)"},
      {Value::tuple({}), "()"},
      {Value::tuple({Value("x")}), "('x',)"},
      {Value(""), ""},
      {Value(439041101), "439041101"},
      {Value::dict({{"k", 2.5}, {"it's", Value::list()}}), "{'k': 2.5, \"it's\": []}"},
  };
  for (const Case& c : cases) EXPECT_EQ(python_str(c.value), c.text);
}

TEST(ValueText, ReprQuotesTexts) {
  EXPECT_EQ(python_repr(Value("a")), "'a'");
  EXPECT_EQ(python_repr(Value::list({Value("it's")})), "[\"it's\"]");
}

}  // namespace
}  // namespace tessel
