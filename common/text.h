// Small text helpers shared by every subsystem: the quoted form of a text (Python's repr of a
// str), message formatting with "{}" and "{!r}" placeholders, and ASCII-only JSON strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// The quoted form of UTF-8 text s: single quotes, or double quotes when s holds a single quote
// and no double quote; \\, the enclosing quote, \t \n \r, \xNN / \uNNNN / \UNNNNNNNN for
// non-printable characters. A surrogate in its 3-byte form shows as \udXXX, as Python shows a lone
// surrogate; other invalid UTF-8 bytes show as \udcNN, as Python's surrogateescape does.
std::string quoted_form(std::string_view s);

// Fills "{}" (in order) and "{!r}" (quoted form) placeholders of fmt with args.
std::string format(std::string_view fmt, const std::vector<std::string>& args);

// A JSON string literal for s with every non-ASCII character escaped as \uXXXX (surrogate pairs
// above U+FFFF; a surrogate in its 3-byte form as its own \uXXXX), so the result is plain ASCII;
// invalid UTF-8 bytes are dropped.
std::string json_string(std::string_view s);

// The error body of a failed request: {"name": ..., "value": ..., "traceback": ...}.
std::string error_body(std::string_view name, std::string_view value, std::string_view traceback);

// Python's repr of a float: the shortest text that reads back to the same double, with ".0"
// added to whole numbers ("3.0", "0.1", "1e+16", "inf", "nan").
std::string float_repr(double d);

// Splits s at every occurrence of sep, keeping empty pieces.
std::vector<std::string> split(std::string_view s, char sep);

// s without leading and trailing white space as Python's str.strip() sees it (ASCII white space,
// \x1c..\x1f, and the Unicode spaces and line separators).
std::string strip(std::string_view s);

}  // namespace tessel
