// server32-linux: the 32-bit server process. Starts the embedded interpreter, binds the DAQ
// driver when the DAQ layer is built in (before the command line is looked at, so every run
// needs the driver), installs the built-in module ovra.tessel and runs start-up.
#include <pybind11/embed.h>

#include <cstdio>
#include <string>

#include "common/remote.h"
#include "server/embedded_module.h"
#include "server/start_server32.h"

#if CODE_BUILD_ACTIVE
#include "daq/daq_layer.h"
#endif

int main(int argc, char** argv) {
  pybind11::scoped_interpreter interpreter(true, argc, argv);
  tessel::DeviceFactory factory;
#if CODE_BUILD_ACTIVE
  try {
    tessel::daq::bind_driver();
    factory = tessel::daq::device_factory();
  } catch (const tessel::Error& e) {
    const std::string report = e.kind() + ": " + e.message() + "\nCannot start the 32-bit server.\n\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    return -1;
  }
#endif
  tessel::server::install_ovra_tessel(std::move(factory));
  return tessel::server::start_server32();
}
