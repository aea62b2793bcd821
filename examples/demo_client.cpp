// A C++ program that uses a 32-bit library through the 32-bit server: it derives its own client
// class from Client64, starts the server with the DAQ server module kolvane32 (which ships beside
// the client library), prints what the server reports and stops it.
//
// Usage: tessel-demo-client [server module]   (default: kolvane32)
#include <cstdio>
#include <exception>
#include <string>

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

  // The hosted library's path, asked for again: any remote operation is called the same way.
  std::string library_path() { return request32(tessel::kMetadata).find("path")->as_text(); }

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
    std::printf("Hosted library: %s\n", client.library_path().c_str());
    std::printf("Server process id: %lld\n",
                static_cast<long long>(client.metadata().find("pid")->as_int()));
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
