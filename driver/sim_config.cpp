/*
 * Turns the simulation's environment variables into a SimConfig. The device variable is split on
 * commas into serial numbers, the state directory falls back through three variables in turn, and
 * the trace and fault variables are copied as plain text. Anything unusable is described in the
 * caller's warnings vector instead of failing, so read_sim_config always returns a config.
 */
#include "driver/sim_config.h"

#include <stdlib.h>

#include <algorithm>
#include <string_view>

#include "driver/constants.h"

namespace kolvane {
namespace {

// Only spaces and tabs are stripped, from both ends; other whitespace stays and then makes
// parse_serial refuse the entry.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The serial number written in `entry`, or false when it is not one.
bool parse_serial(std::string_view entry, uint32_t& serial) {
  if (entry.empty()) return false;
  uint64_t v = 0;
  for (char c : entry) {
    // Any character other than a digit refuses the whole entry, so signs, a 0x prefix and inner
    // blanks such as "1 2" are all refused.
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // The bound is checked after every digit, so v never overflows: at most it reaches 10 ×
    // 4294967295 + 9 = 42949672959, which fits easily in 64 bits.
    if (v > UINT32_MAX) return false;
  }
  serial = static_cast<uint32_t>(v);
  return true;
}

std::vector<uint32_t> parse_device_list(const char* text, std::vector<std::string>& warnings) {
  // A null pointer (variable unset) differs from an empty string: only unset gives the default
  // device, while "" yields an empty list.
  if (text == nullptr) return {kDefaultSerial};
  std::vector<uint32_t> serials;
  std::string_view rest = text;
  while (true) {
    // For the last entry comma is npos, substr(0, npos) takes the rest, and the npos check below
    // ends the loop once that entry is handled.
    const size_t comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    uint32_t serial = 0;
    if (entry.empty()) {
      // "1,,2" or a trailing comma: nothing listed there
    } else if (!parse_serial(entry, serial)) {
      warnings.push_back("KOLVANE_SIM_DEVICES: ignoring '" + std::string(entry) +
                         "', not a decimal serial number");
    } else if (std::find(serials.begin(), serials.end(), serial) != serials.end()) {
      warnings.push_back("KOLVANE_SIM_DEVICES: ignoring repeated serial " + std::string(entry));
    } else if (serials.size() == kMaxDevices) {
      warnings.push_back("KOLVANE_SIM_DEVICES: ignoring " + std::string(entry) +
                         ", at most 128 devices can be attached");
    } else {
      serials.push_back(serial);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return serials;
}

std::string env_text(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string state_dir(std::vector<std::string>& warnings) {
  if (std::string dir = env_text("KOLVANE_SIM_STATE"); !dir.empty()) return dir;
  // XDG_STATE_HOME counts only when it holds an absolute path; a relative value falls through to
  // HOME.
  if (std::string xdg = env_text("XDG_STATE_HOME"); !xdg.empty() && xdg.front() == '/')
    return xdg + "/tessel-kolvane";
  if (std::string home = env_text("HOME"); !home.empty())
    return home + "/.local/state/tessel-kolvane";
  warnings.push_back(
      "no KOLVANE_SIM_STATE, XDG_STATE_HOME or HOME: calibration memory cannot be written");
  // An empty result tells later code that there is no directory for calibration memory.
  return {};
}

}  // namespace

SimConfig read_sim_config(std::vector<std::string>& warnings) {
  SimConfig config;
  config.serials = parse_device_list(getenv("KOLVANE_SIM_DEVICES"), warnings);
  config.state_dir = state_dir(warnings);
  config.trace_path = env_text("KOLVANE_SIM_TRACE");
  config.fault_rules = env_text("KOLVANE_SIM_FAIL");
  return config;
}

}  // namespace kolvane
