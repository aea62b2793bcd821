// Running DAQDevice operations against the real simulated kolvane.so. The test main points the
// driver at a fresh state directory and trace file, attaches two devices (kSerials) and binds the
// driver before any test runs; with --inject-faults it also sets the fault rules kFaultRules.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::daq::testing {

// The attached devices, in list order: 0x1a2b3c4d and 0x12345678.
inline constexpr const char* kSerials = "439041101,305419896";

// Faults injected by --inject-faults: the device list, the bootloader-version read, the
// calibration-memory write and the hardware reset fail.
inline constexpr const char* kFaultRules =
    "ListAll=1012,eGet:1001:15=1004,ePut:1000:402=24,ResetDAQDevice=1001";

// True when this process runs with kFaultRules injected.
bool faults_injected();

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The driver calls traced since SetUp() or the last call of this function, one JSON line each,
  // e.g. {"fn": "CloseDAQDevice", "args": [3]}.
  std::vector<std::string> new_calls();

 private:
  std::size_t trace_offset_ = 0;
};

// Runs f with standard error captured and returns what it wrote.
template <class F>
std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  try {
    f();
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace tessel::daq::testing
