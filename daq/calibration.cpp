#include "daq/calibration.h"

#include <clocale>
#include <cstdlib>

#include "common/error.h"
#include "common/text.h"

namespace tessel::daq {

namespace {

// Fewer fields than this and the memory holds no calibration (18 are read, 20 are required).
constexpr std::size_t kMinCalibrationFields = 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Number of digits from s[i] on.
std::size_t digits_at(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && is_digit(s[i + n])) ++n;
  return n;
}

// True when s is [+-] (digits [. digits*] | . digits) ([eE] [+-] digits)? and nothing else.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t whole = digits_at(s, i);
  i += whole;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    fraction = digits_at(s, i + 1);
    i += 1 + fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent = digits_at(s, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

// strtod in the "C" locale, whatever locale the process runs in: correctly rounded, overflow to
// an infinity and underflow to zero as a Python caller's float() gives them.
double c_locale_strtod(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

std::vector<std::string> calibration_fields(std::string_view memory_text) {
  std::vector<std::string> fields = split(memory_text, ',');
  if (fields.size() >= kMinCalibrationFields) return fields;
  return {"1.00", "0.095", "1.00", "0.095", "1.00", "0.095", "1.00", "0.095", "1.00",
          "0.095", "1.00", "0.095", "1.00", "0.095", "1.00", "0.095", "0.0",  "0.0"};
}

double calibration_number(const std::string& field) {
  const std::string number = strip(field);
  if (!is_decimal_number(number))
    throw value_error("could not convert string to float: " + quoted_form(field));
  return c_locale_strtod(number);
}

}  // namespace tessel::daq
