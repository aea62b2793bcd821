// One driver request: what eGet/ePut run at once and AddRequest queues for GoOne.
#pragma once

#include <stdint.h>

#include "driver/constants.h"

namespace kolvane {

struct Request {
  int32_t io_type = 0;
  int32_t channel = 0;
  double value = 0.0;  // in: the value passed; out: the value read (eGet, results)
  intptr_t extra = 0;  // a number, or a buffer address (see extra_use)
  double extra2 = 0.0;
};

// What a request's `extra` carries. Only eGet/ePut may pass buffer addresses.
enum class ExtraUse {
  kNumber,        // a plain integer
  kInputBytes,    // address of kUserCalBytes bytes the driver reads (calibration write)
  kOutputBuffer,  // address the driver writes: kUserCalBytes bytes, or the stream's doubles
};

inline ExtraUse extra_use(int32_t io_type, int32_t channel) {
  if (io_type == DAQ_ioPUT_CONFIG && channel == DAQ_chUSER_CAL) return ExtraUse::kInputBytes;
  if (io_type == DAQ_ioGET_CONFIG && channel == DAQ_chUSER_CAL) return ExtraUse::kOutputBuffer;
  if (io_type == DAQ_ioGET_STREAM_DATA) return ExtraUse::kOutputBuffer;
  return ExtraUse::kNumber;
}

}  // namespace kolvane
