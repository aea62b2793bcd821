#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tessel {
namespace {

// Decodes one UTF-8 sequence at s[*i]; returns the code point and advances *i, or returns -1
// and advances by one byte when the bytes there are not valid UTF-8. The 3-byte form of a
// surrogate (U+D800..U+DFFF) is decoded, as Python's "surrogatepass" does: a text that came
// from Python with a lone surrogate holds it that way.
long decode_utf8(std::string_view s, std::size_t* i) {
  const auto b0 = static_cast<unsigned char>(s[*i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return -1;
  }
  long cp = len == 1 ? b0 : b0 & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[*i + k]);
    if ((b >> 6) != 2) {
      ++*i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  static const long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff) {
    ++*i;
    return -1;
  }
  *i += len;
  return cp;
}

void append_hex(std::string* out, unsigned long v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xf]);
}

// Python's str.isprintable() for the characters that matter here: controls, separators other
// than the space, surrogates and unassigned planes are not printable. Letters of every script are.
bool printable(long cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad) return false;
  if (cp >= 0xd800 && cp <= 0xdfff) return false;  // surrogates
  if ((cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) || cp == 0x205f ||
      (cp >= 0x2060 && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff || cp == 0x1680)
    return false;
  if ((cp >= 0xe000 && cp <= 0xf8ff) || cp >= 0xf0000) return false;  // private use
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;
  return true;
}

// Python's str.isspace().
bool is_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

}  // namespace

std::string quoted_form(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(q);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const long cp = decode_utf8(s, &i);
    if (cp < 0) {
      out += "\\udc";
      append_hex(&out, static_cast<unsigned char>(s[start]), 2);
    } else if (cp == '\\' || cp == q) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (printable(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp <= 0xff) {
      out += "\\x";
      append_hex(&out, cp, 2);
    } else if (cp <= 0xffff) {
      out += "\\u";
      append_hex(&out, cp, 4);
    } else {
      out += "\\U";
      append_hex(&out, cp, 8);
    }
  }
  out.push_back(q);
  return out;
}

std::string format(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size();) {
    if (fmt.compare(i, 2, "{}") == 0) {
      out += next < args.size() ? args[next++] : std::string();
      i += 2;
    } else if (fmt.compare(i, 4, "{!r}") == 0) {
      out += quoted_form(next < args.size() ? args[next++] : std::string());
      i += 4;
    } else {
      out.push_back(fmt[i++]);
    }
  }
  return out;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const long cp = decode_utf8(s, &i);
    if (cp < 0) continue;  // encoding errors are dropped
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp >= 0x20 && cp < 0x7f) {
          out.push_back(static_cast<char>(cp));
        } else if (cp <= 0xffff) {
          out += "\\u";
          append_hex(&out, cp, 4);
        } else {
          const long v = cp - 0x10000;
          out += "\\u";
          append_hex(&out, 0xd800 + (v >> 10), 4);
          out += "\\u";
          append_hex(&out, 0xdc00 + (v & 0x3ff), 4);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string error_body(std::string_view name, std::string_view value, std::string_view traceback) {
  return "{\"name\": " + json_string(name) + ", \"value\": " + json_string(value) +
         ", \"traceback\": " + json_string(traceback) + "}";
}

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest digits that read back to d, in scientific form ("-1.25e+02"). The general
  // form is no use: where it picks fixed notation it prints every digit of a large whole number.
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool negative = sci[0] == '-';
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative, e - negative))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  const std::size_t exp_first = sci[e + 1] == '+' ? e + 2 : e + 1;
  std::from_chars(sci.data() + exp_first, sci.data() + sci.size(), exp10);
  // Python writes an exponent from 1e16 on and below 1e-4 ("1e+16", "1e-05").
  std::string out = negative ? "-" : "";
  if (exp10 >= 16 || exp10 < -4) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return out + exponent;
  }
  if (exp10 < 0) return out + "0." + std::string(-exp10 - 1, '0') + digits;
  const std::size_t point = static_cast<std::size_t>(exp10) + 1;
  if (digits.size() <= point) return out + digits + std::string(point - digits.size(), '0') + ".0";
  return out + digits.substr(0, point) + "." + digits.substr(point);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string strip(std::string_view s) {
  std::size_t first = std::string_view::npos, last_end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (is_space(decode_utf8(s, &i))) continue;
    if (first == std::string_view::npos) first = start;
    last_end = i;
  }
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, last_end - first));
}

}  // namespace tessel
