#include "server/start_options.h"

#include <gtest/gtest.h>

namespace tessel::server {
namespace {

// The second case shows each rule at once: "c" gets "", "=4" is skipped for its empty key, "d=e=f"
// keeps only "e", and empty items vanish.
TEST(ParseKwargs, FollowsTheKeywordOptionRule) {
  const struct {
    const char* text;
    KeywordOptions expected;
  } cases[] = {
      {"", {}},
      {"a=1; b = two ;c;=4;d=e=f;;", {{"a", "1"}, {"b", "two"}, {"c", ""}, {"d", "e"}}},
      {"a=1;a=2", {{"a", "2"}}},
      {"b=1;a=2;b=3", {{"b", "3"}, {"a", "2"}}},  // a replaced key keeps its first position
      {" = x ;  ;=", {}},
      {"path=C:\\x;y= a b ", {{"path", "C:\\x"}, {"y", "a b"}}},
      {"d=[1,2,3];e=-2", {{"d", "[1,2,3]"}, {"e", "-2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kwargs(c.text), c.expected) << c.text;
}

// These cases cover drive prefixes and both separators. "C:\\dev.py" keeps the root "C:\\" whole,
// "mods//dev" loses both trailing separators, and "mods/.py" leaves an empty name for the caller
// to refuse.
TEST(NormaliseModule, SplitsDirectoryAndName) {
  const struct {
    const char* value;
    const char* directory;
    const char* name;
  } cases[] = {
      {"dev", "", "dev"},
      {"dev.py", "", "dev"},
      {"dev.PY", "", "dev.PY"},  // the suffix test is case-sensitive
      {"dev.py.py", "", "dev.py"},
      {"pkg.dev", "", "pkg.dev"},
      {".dev", "", ".dev"},
      {"C:\\mods\\dev.py", "C:\\mods", "dev"},
      {"C:\\dev.py", "C:\\", "dev"},
      {"C:dev.py", "C:", "dev"},
      {"/srv/mods/dev.py", "/srv/mods", "dev"},
      {"mods//dev", "mods", "dev"},
      {"mods\\sub/dev.py", "mods\\sub", "dev"},
      {"/dev.py", "/", "dev"},
      {"mods/", "mods", ""},
      {"mods/.py", "mods", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const ModuleName m = normalise_module(c.value);
    EXPECT_EQ(m.directory, c.directory) << c.value;
    EXPECT_EQ(m.name, c.name) << c.value;
  }
}

}  // namespace
}  // namespace tessel::server
