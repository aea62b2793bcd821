/*
 * Test harness for running DAQ tests against the simulated driver. main gives each run a fresh
 * temporary directory, points the simulator's state and trace variables into it, names the
 * attached serials and, on request, the fault rules, then binds the driver, runs every test and
 * removes the directory. DriverTest marks the trace file's size in SetUp, and new_calls reads only
 * the lines added after that mark.
 */
#include "daq/tests/driver_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/error.h"
#include "daq/daq_layer.h"

namespace tessel::daq::testing {

namespace {

std::string trace_path() { return std::getenv("KOLVANE_SIM_TRACE"); }

std::size_t trace_size() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(trace_path(), ec);
  // A missing trace file counts as size 0, so a mark taken before the first traced call reads from
  // the start.
  return ec ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

bool faults_injected() {
  const char* rules = std::getenv("KOLVANE_SIM_FAIL");
  // Only the exact rule string of kFaultRules counts; any other value of the variable reads as no
  // faults.
  return rules && std::strcmp(rules, kFaultRules) == 0;
}

void DriverTest::SetUp() { trace_offset_ = trace_size(); }

std::vector<std::string> DriverTest::new_calls() {
  std::ifstream in(trace_path());
  // Skips what earlier tests and calls wrote; each line after the mark is one traced call.
  in.seekg(static_cast<std::streamoff>(trace_offset_));
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  // Moving the mark to the current size makes the next new_calls return only later calls.
  trace_offset_ = trace_size();
  return calls;
}

}  // namespace tessel::daq::testing

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  ::testing::InitGoogleTest(&argc, argv);
  char dir_template[] = "/tmp/daq_tests.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) {
    std::cerr << "cannot make a temporary directory\n";
    return 1;
  }
  // All simulator variables are set before bind_driver and before any test runs.
  setenv("KOLVANE_SIM_STATE", (fs::path(dir) / "state").c_str(), 1);
  setenv("KOLVANE_SIM_TRACE", (fs::path(dir) / "trace.jsonl").c_str(), 1);
  setenv("KOLVANE_SIM_DEVICES", tessel::daq::testing::kSerials, 1);
  if (argc > 1 && std::strcmp(argv[1], "--inject-faults") == 0)
    setenv("KOLVANE_SIM_FAIL", tessel::daq::testing::kFaultRules, 1);
  else
    unsetenv("KOLVANE_SIM_FAIL");
  // Stays 1 when binding or a test throws tessel::Error, so the run reports failure; the directory
  // is removed in both cases.
  int status = 1;
  try {
    tessel::daq::bind_driver();
    status = RUN_ALL_TESTS();
  } catch (const tessel::Error& e) {
    std::cerr << e.kind() << ": " << e.what() << "\n";
  }
  fs::remove_all(dir);
  return status;
}
