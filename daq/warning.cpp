/*
 * Writes one warning as a single line to standard error and flushes it.
 */
#include "daq/warning.h"

#include <cstdio>
#include <string>

namespace tessel::daq {

void warn(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tessel::daq
