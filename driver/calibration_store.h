// The devices' 256-byte calibration memory, kept in one file per serial number,
// <dir>/<serial>.cal, so that what one process writes the next one reads.
#pragma once

#include <stdint.h>

#include <array>
#include <string>

#include "driver/constants.h"

namespace kolvane {

using CalibrationMemory = std::array<uint8_t, kUserCalBytes>;

class CalibrationStore {
 public:
  // `dir` may be empty: then there is nowhere to write and every memory reads as zeros.
  explicit CalibrationStore(std::string dir) : dir_(std::move(dir)) {}

  // The memory of device `serial`. Never fails: a missing, unreadable or non-regular file reads
  // as zeros; a short one is padded with zeros; only the first 256 bytes of a long one count.
  CalibrationMemory read(uint32_t serial) const;

  // Replaces the memory of device `serial`, creating the directory when needed, through a
  // temporary file renamed over the old one so that a reader sees the old or the new memory
  // whole. Returns false, leaving the old memory in place, when any step fails.
  bool write(uint32_t serial, const CalibrationMemory& memory) const;

 private:
  std::string path(uint32_t serial) const;

  std::string dir_;
};

}  // namespace kolvane
