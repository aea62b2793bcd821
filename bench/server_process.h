// server32-linux started directly with the DAQ server module, as Client64 starts it, and reached
// through the client library's own HttpConnection, exchange file and pickle codec: the server's
// round trip without the Client64 layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/child_process.h"
#include "client/http_connection.h"
#include "common/value.h"

namespace tessel::bench {

// kolvane32.py in the directory of server32-linux.
std::string daq_server_module();

// How the start waits for the server's port.
enum class ReadyBy {
  Connect,  // a connection is accepted (tried every millisecond)
  Netstat,  // tessel::wait_for_server: "netstat -an" lists the port, polled as Client64 polls
};

class ServerProcess {
 public:
  // Spawns server32-linux for daq_server_module() on a free port of 127.0.0.1 and returns once
  // the port is ready by ready_by. Throws std::runtime_error when the server ends first, or is
  // not ready within 60 seconds (tessel::ConnectionTimeoutError with ReadyBy::Netstat).
  explicit ServerProcess(ReadyBy ready_by = ReadyBy::Connect);
  // Sends the shutdown request and waits for the process to end; kills it after 10 seconds.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Seconds from the spawn until the port was ready.
  double start_seconds() const { return start_seconds_; }

  // Announces exchange_path with pickle protocol 4. Throws std::runtime_error when refused.
  void announce(const std::string& exchange_path);

  // One request as Client64::request32 makes it: args (and no keyword arguments) pickled into
  // the exchange file, a GET of method, the result read back from the file and decoded.
  // Throws std::runtime_error for an answer other than 200, tessel::Error for a failed exchange.
  Value request(std::string_view method, const Value::Items& args);

 private:
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<HttpConnection> conn_;
  std::string exchange_path_;
  double start_seconds_ = 0;
};

}  // namespace tessel::bench
