#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tessel {
namespace {

// Decodes one UTF-8 sequence at s[*i]; returns the code point and advances *i, or returns -1
// and advances by one byte when the bytes there are not valid UTF-8.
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
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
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
  if ((cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) || cp == 0x205f ||
      (cp >= 0x2060 && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff || cp == 0x1680)
    return false;
  if ((cp >= 0xe000 && cp <= 0xf8ff) || cp >= 0xf0000) return false;  // private use
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;
  return true;
}

}  // namespace

std::string quoted(std::string_view s) {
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
      out += quoted(next < args.size() ? args[next++] : std::string());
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
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);  // shortest round-trip form
  std::string s(buf, end);
  // Python writes exponents from 1e16 on and below 1e-4, as "1e+16" / "1e-05"; to_chars chooses
  // by length instead, so rebuild from the digits and the decimal exponent.
  std::string digits;
  int exp10 = 0;
  {
    std::string mant = s;
    const auto e = s.find('e');
    if (e != std::string::npos) {
      mant = s.substr(0, e);
      exp10 = std::stoi(s.substr(e + 1));
    }
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    const auto dot = mant.find('.');
    int int_len = dot == std::string::npos ? static_cast<int>(mant.size()) : static_cast<int>(dot);
    for (char c : mant)
      if (c != '.') digits.push_back(c);
    // strip leading zeros, adjusting the exponent
    std::size_t lead = 0;
    while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
    digits.erase(0, lead);
    int_len -= static_cast<int>(lead);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    exp10 += int_len - 1;  // value = 0.d1d2... * 10^(exp10+1) = d1.d2... * 10^exp10
    if (digits == "0") exp10 = 0;
    std::string out = neg ? "-" : "";
    if (exp10 >= 16 || exp10 < -4) {
      out += digits.substr(0, 1);
      if (digits.size() > 1) out += "." + digits.substr(1);
      char e_buf[8];
      std::snprintf(e_buf, sizeof e_buf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
      return out + e_buf;
    }
    if (exp10 < 0) return out + "0." + std::string(-exp10 - 1, '0') + digits;
    const std::size_t point = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= point) return out + digits + std::string(point - digits.size(), '0') + ".0";
    return out + digits.substr(0, point) + "." + digits.substr(point);
  }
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
  const char* ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace tessel
