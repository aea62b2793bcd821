/*
 * Turns the KOLVANE_SIM_FAIL text into an ordered list of fault rules and matches entry-point
 * calls against it. parse splits the text on commas and trims each rule. It reads the code after
 * the last '=', checks the entry-point name against a fixed, case-sensitive list, and for eGet,
 * ePut and AddRequest optionally reads an I/O type and channel. Each rule it rejects adds a
 * warning and is dropped. match scans the kept rules in written order and returns the first code
 * whose name matches and whose given parts equal the call's.
 */
#include "driver/faults.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace kolvane {
namespace {

// Names must match exactly, so "eget" and "EGET" match nothing and are rejected as unknown.
constexpr std::array<std::string_view, 19> kEntryPoints = {
    "OpenDAQDevice", "CloseDAQDevice", "ResetDAQDevice", "GoOne",          "ListAll",
    "GetDriverVersion", "eGet",        "ePut",           "eAIN",           "eDAC",
    "eDI",           "eDO",            "eConfigWaveBuf", "eConfigWave",    "eConfigPWM",
    "eStartPWM",     "AddRequest",     "GetFirstResult", "GetNextResult"};

// The only entry points that pass an I/O type and channel to begin.
constexpr std::array<std::string_view, 3> kWithIoType = {"eGet", "ePut", "AddRequest"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view trim(std::string_view s) {
  // Only space and tab count as blanks.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// from_chars accepts no leading '+', so one is stripped first. The whole text must be consumed,
// and an out-of-range value fails. For example, " +7 " gives 7, while "99999999999", "abc" and ""
// give nothing.
std::optional<int32_t> parse_int32(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

FaultRules FaultRules::parse(std::string_view text, std::vector<std::string>& warnings) {
  FaultRules rules;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view rule_text = trim(text.substr(0, comma));
    // When there is no comma, find returns npos: substr takes the whole rest and the whole rest is
    // then consumed, which ends the loop.
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    // This skips the empty pieces from a trailing comma or from ",,", without any warning.
    if (rule_text.empty()) continue;

    const auto reject = [&](const char* why) {
      warnings.push_back("KOLVANE_SIM_FAIL: ignoring rule '" + std::string(rule_text) + "': " +
                         why);
    };
    // The last '=' is used, so everything before it belongs to the target. "eDI=" gives an empty
    // code and is rejected.
    const size_t eq = rule_text.rfind('=');
    if (eq == std::string_view::npos) {
      reject("no '=<code>'");
      continue;
    }
    const std::optional<int32_t> code = parse_int32(rule_text.substr(eq + 1));
    if (!code || *code == 0) {
      reject("the code must be a non-zero integer");
      continue;
    }
    std::string_view target = rule_text.substr(0, eq);
    // Example: from "eGet : 1001 : 12 = 7" the code is 7, the name is "eGet" once trimmed, and the
    // rest is " 1001 : 12 ".
    const size_t colon = target.find(':');
    Rule rule{std::string(trim(target.substr(0, colon))), std::nullopt, std::nullopt, *code};
    if (!contains(kEntryPoints, rule.fn)) {
      reject("unknown entry point");
      continue;
    }
    if (colon != std::string_view::npos) {
      if (!contains(kWithIoType, rule.fn)) {
        reject("this entry point has no I/O type");
        continue;
      }
      target.remove_prefix(colon + 1);
      const size_t colon2 = target.find(':');
      rule.io_type = parse_int32(target.substr(0, colon2));
      // Only the first colon of the rest separates the I/O type. In "eGet:1:2:3=5" the channel
      // text is "2:3", which fails to parse, so the rule is rejected. "eGet:=5" fails on its empty
      // I/O type.
      if (colon2 != std::string_view::npos) rule.channel = parse_int32(target.substr(colon2 + 1));
      if (!rule.io_type || (colon2 != std::string_view::npos && !rule.channel)) {
        reject("the I/O type and channel must be integers");
        continue;
      }
    }
    rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

std::optional<int32_t> FaultRules::match(std::string_view fn, int32_t io_type,
                                         int32_t channel) const {
  for (const Rule& rule : rules_) {
    // A rule part that was left unset matches any value of that part.
    if (rule.fn == fn && (!rule.io_type || *rule.io_type == io_type) &&
        (!rule.channel || *rule.channel == channel))
      return rule.code;
  }
  return std::nullopt;
}

}  // namespace kolvane
