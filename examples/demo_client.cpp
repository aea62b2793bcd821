// A C++ program that uses a 32-bit library through the 32-bit server: it derives its own client
// class from Client64, starts the server with the DAQ server module kolvane32 (which ships beside
// the client library), prints what the server reports, opens each attached device in turn to print
// its identity, and stops the server.
//
// Usage: tessel-demo-client [server module]   (default: kolvane32)
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "client/client64.h"
#include "common/constants.h"

namespace {

// The directory that holds the client library, the server executable and the server modules.
std::string package_dir() {
  const std::string exe = tessel::server32_executable();
  return exe.substr(0, exe.rfind('/'));
}

class Kolvane64 : public tessel::Client64 {
 public:
  explicit Kolvane64(const std::string& module32)
      : Client64(module32, options()) {}

  // One device operation: the device id goes first, as in every device request.
  tessel::Value device(std::string_view operation, tessel::Value::Items args = {}) {
    args.insert(args.begin(), kDeviceId);
    return request32(operation, std::move(args));
  }

  static constexpr int kDeviceId = 1;

 private:
  static tessel::Client64Options options() {
    tessel::Client64Options o;
    o.append_sys_path = {package_dir()};
    return o;
  }
};

}  // namespace

int main(int argc, char** argv) {
  try {
    std::printf("The 32-bit server runs: %s\n", tessel::Server32::version().c_str());
    Kolvane64 client(argc > 1 ? argv[1] : "kolvane32");
    std::printf("Connected: %s\n", client.repr().c_str());
    std::printf("Hosted library: %s\n", client.lib32_path().c_str());
    std::printf("Server process id: %lld\n",
                static_cast<long long>(client.metadata().find("pid")->as_int()));
    client.request32("instantiate_daq_object", {Kolvane64::kDeviceId});
    const tessel::Value serials = client.device("list_all_daqs");
    for (const tessel::Value& serial : serials.items()) {
      client.device("open_daq_device", {serial});
      std::printf("Device %s:\n", serial.as_text().c_str());
      const tessel::Value version_info = client.device("get_all_version_info");
      for (const tessel::Value& row : version_info.items())
        std::printf("  %-20s %s\n", (row.items()[0].as_text() + ":").c_str(),
                    row.items()[1].as_text().c_str());
      client.device("close_daq_device");
    }
    client.shutdown_server32();
    std::printf("Stopped: %s\n", client.repr().c_str());
    return 0;
  } catch (const tessel::Error& e) {
    std::fprintf(stderr, "%s: %s\n", e.kind().c_str(), e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return 1;
}
