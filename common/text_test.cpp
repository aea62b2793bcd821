#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tessel {
namespace {

using namespace std::string_literals;

// Expected forms are Python's repr() and json.dumps() of the same text.
// Qualified: for a std::string argument, argument-dependent lookup would find std::quoted.
TEST(Quoted, FollowsPythonRepr) {
  const struct {
    std::string text, quoted;
  } cases[] = {
      {"abc", "'abc'"},
      {R"(C:\x\lib)", R"('C:\\x\\lib')"},
      {"it's", R"("it's")"},  // single quote only: double quotes
      {R"(say "hi")", R"('say "hi"')"},
      {R"(it's "x")", R"('it\'s "x"')"},  // both: single quotes, the single escaped
      {"a\tb\nc\rd", R"('a\tb\nc\rd')"},
      {"\0"s, R"('\x00')"},
      {"\x7f", R"('\x7f')"},
      {"\xc2\xa0", R"('\xa0')"},  // no-break space
      {"\xc2\x85", R"('\x85')"},
      {"\xc3\xa9", "'\xc3\xa9'"},                  // letters of any script stay
      {"\xe2\x80\x8b", R"('\u200b')"},             // zero-width space
      {"\xe2\x80\xa8", R"('\u2028')"},             // line separator
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // astral, printable
      {"\xf3\xb0\x80\x80", R"('\U000f0000')"},     // private use plane
      {"\xed\xa0\x80", R"('\ud800')"},             // a lone surrogate as Python keeps it
      {"\xff", R"('\udcff')"},                     // invalid byte, as surrogateescape shows it
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(tessel::quoted_form(c.text), c.quoted) << c.text;
}

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(format("{} and {!r}", {"a", "b"}), "a and 'b'");
  EXPECT_EQ(format("path {!r} at {}", {R"(C:\x)", "3"}), R"(path 'C:\\x' at 3)");
  EXPECT_EQ(format("{} {} {}", {"only"}), "only  ");  // missing values are empty
  EXPECT_EQ(format("{x} {:.1f} {", {"a"}), "{x} {:.1f} {");
}

TEST(JsonString, IsPlainAsciiLikePythonJson) {
  const struct {
    std::string text, json;
  } cases[] = {
      {"plain", R"("plain")"},
      {R"(q"b\)", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x7f"s, R"("\u0001\u007f")"},
      {"\0"s, R"("\u0000")"},
      {"\xc3\xa9", R"("\u00e9")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // surrogate pair above U+FFFF
      {"\xf3\xb0\x80\x80", R"("\udb80\udc00")"},
      {"\xed\xa0\x80", R"("\ud800")"},  // a lone surrogate
      {"a\xff"
       "b",
       R"("ab")"},  // encoding errors are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

TEST(ErrorBody, HasTheThreeMembersInOrder) {
  EXPECT_EQ(
      error_body("DAQException", "bad \"x\"\n", "  File 'a.py', line 3, in f"),
      R"({"name": "DAQException", "value": "bad \"x\"\n", "traceback": "  File 'a.py', line 3, in f"})");
}

TEST(FloatRepr, FollowsPythonRepr) {
  const struct {
    double value;
    const char* repr;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1.9980225383584097e+18, "1.9980225383584097e+18"},  // large: shortest digits, not exact ones
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.repr);
}

TEST(Split, KeepsEmptyPieces) {
  EXPECT_EQ(split("a;;b", ';'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ';'), (std::vector<std::string>{""}));
  EXPECT_EQ(split(";", ';'), (std::vector<std::string>{"", ""}));
}

TEST(Strip, RemovesWhiteSpaceAsPythonSeesIt) {
  const struct {
    std::string text, stripped;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\v\f\r x", "x"},
      {"\x1c\x1d x \x1e\x1f", "x"},        // ASCII separators count as white space
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xc2\x85x\xe2\x80\xa8", "x"},      // next line, line separator
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},  // zero-width space is not white space
      {"\xff ", "\xff"},                   // an invalid byte is kept
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip(c.text), c.stripped) << c.text;
}

}  // namespace
}  // namespace tessel
