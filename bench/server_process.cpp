/*
 * Starts server32-linux as a child on a free loopback port and talks to it over one HttpConnection
 * that stays open for the object's life. The constructor waits for readiness either by polling
 * connect or by wait_for_server, and records how long that took. announce must come before
 * request, because request writes its pickled arguments to the announced exchange file, sends the
 * method as a GET target, and unpickles what the server wrote back. The destructor asks the server
 * to shut down and kills it if it outlasts the stop limit.
 */
#include "bench/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "client/client64.h"
#include "client/exchange_file.h"
#include "common/constants.h"
#include "common/pickle.h"

namespace tessel::bench {
namespace {

constexpr int kProtocol = 4;
constexpr double kStartLimitSeconds = 60;
constexpr double kStopLimitSeconds = 10;

// Whether 127.0.0.1:port accepts a connection now; the connection is closed at once (the
// server takes a connection that sends nothing as no request).
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string daq_server_module() {
  const std::string exe = server32_executable(true);
  // The module sits beside the executable: "/opt/s/server32-linux" gives "/opt/s/kolvane32.py".
  return exe.substr(0, exe.rfind('/') + 1) + "kolvane32.py";
}

ServerProcess::ServerProcess(ReadyBy ready_by) {
  using Clock = std::chrono::steady_clock;
  const int port = get_available_port();
  const std::string exe = server32_executable(true);
  const auto start = Clock::now();
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{exe, "--module", daq_server_module(), "--host", "127.0.0.1",
                               "--port", std::to_string(port), "--quiet"},
      false);
  if (ready_by == ReadyBy::Netstat) {
    try {
      wait_for_server("127.0.0.1", port, kStartLimitSeconds);
    } catch (...) {
      child_->kill();
      child_->wait();
      throw;
    }
  }
  // Polls once per millisecond; start_seconds_ includes the spawn itself, because start is taken
  // before the child is launched.
  while (ready_by == ReadyBy::Connect && !accepts(port)) {
    if (const auto status = child_->poll())
      throw std::runtime_error("server32-linux ended with status " + std::to_string(*status) +
                               " before accepting a connection");
    if (std::chrono::duration<double>(Clock::now() - start).count() > kStartLimitSeconds) {
      child_->kill();
      child_->wait();
      throw std::runtime_error("server32-linux did not accept a connection within 60 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  start_seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
  conn_ = std::make_unique<HttpConnection>("127.0.0.1", port, std::nullopt);
}

ServerProcess::~ServerProcess() {
  try {
    conn_->request("POST", kShutdown);  // answered by no response: the server just stops
  } catch (const std::exception&) {
    // The process is stopped below in any case.
  }
  // Waits up to 10 s for the shutdown, then kills the child.
  if (!child_->wait_for(kStopLimitSeconds)) {
    child_->kill();
    child_->wait();
  }
}

void ServerProcess::announce(const std::string& exchange_path) {
  conn_->request("POST", "protocol=" + std::to_string(kProtocol) + "&path=" + exchange_path);
  if (conn_->getresponse().status() != kOk)
    throw std::runtime_error("the server refused the exchange file " + exchange_path);
  exchange_path_ = exchange_path;
}

Value ServerProcess::request(std::string_view method, const Value::Items& args) {
  std::string data;
  // The exchange file holds the argument tuple, then an empty keyword dict, pickled back to back;
  // announce must have set exchange_path_.
  pickle_dump(Value::tuple(args), kProtocol, &data);
  pickle_dump(Value::dict(), kProtocol, &data);
  write_exchange_file(exchange_path_, data);
  conn_->request("GET", method);
  HttpResponse response = conn_->getresponse();
  if (response.status() != kOk)
    throw std::runtime_error("the server answered " + std::to_string(response.status()) + " to " +
                             std::string(method) + ": " + response.read());
  const std::string result = read_exchange_file(exchange_path_);
  std::size_t pos = 0;
  // pos starts at 0: the result is the single pickle at the start of the file.
  return pickle_load(result, &pos);
}

}  // namespace tessel::bench
