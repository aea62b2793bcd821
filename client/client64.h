// Client64: the caller's half of Tessel. It starts the 32-bit server executable (server32-linux,
// found beside this library) as a child process on a free port, waits until the port is in use,
// announces the exchange file, asks for the metadata, and then turns each request32 call into one
// HTTP request to the server. A caller's own client class derives from Client64 and calls
// request32 once for each remote operation.
//
// One client serves one caller thread; its requests must not overlap. Failures are the kinds of
// client/exceptions.h, tessel::Error for the rest.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/exceptions.h"
#include "common/value.h"

namespace tessel {

class ChildProcess;
class HttpConnection;

// Where the client's own lines go: the operational lines ("ERROR: connection time out!!", the
// WARNING line of a failed request, the hard-shutdown line) on Output, the brute-force warning on
// Warning, and the destructor's report of a failed shutdown on Failure. Each call gets one line
// without its line break.
enum class Channel { Output, Warning, Failure };
using Reporter = std::function<void(Channel, const std::string& line)>;

// Writes Output lines on standard output and the others on standard error, flushing each.
void report_to_standard_streams(Channel channel, const std::string& line);

// One keyword option for the constructor of the server module's class. Values travel as text:
// a Value becomes its Python str() form (3.14 -> "3.14", true -> "True").
struct KeywordOption {
  KeywordOption(std::string name, std::string value);
  KeywordOption(std::string name, const char* value);
  KeywordOption(std::string name, const Value& value);
  std::string name;
  std::string value;
};

// The constructor's settings after module32, in their fixed order (C++20 designated initializers
// work: Client64("my_server", {.quiet = false, .rpc_timeout = 5.0})).
struct Client64Options {
  std::string host = "127.0.0.1";
  std::optional<int> port;             // absent: get_available_port()
  double timeout = 40.0;               // seconds to wait for the server's port
  bool quiet = true;                   // the server discards its standard output
  std::vector<std::string> append_sys_path;      // extra entries of the server's sys.path
  std::vector<std::string> append_environ_path;  // extra entries of the server's PATH
  std::optional<double> rpc_timeout;   // seconds per network operation of a request; absent: none
  std::vector<KeywordOption> kwargs;   // in order; "--kwargs" is passed only when not empty
  // The caller's own module search path, passed ahead of append_sys_path. A C++ program has none,
  // so it is empty by default (the server always adds its own working directory); the Python
  // extension passes the calling interpreter's sys.path.
  std::vector<std::string> caller_sys_path;
  Reporter reporter = report_to_standard_streams;
};

class Client64 {
 public:
  // Starts the server for the server module module32 (a name or a path) and connects to it.
  // Throws IoError "Cannot find {path}" when the executable is missing; ConnectionTimeoutError
  // (after the line "ERROR: connection time out!!" and after the child has ended; a child still
  // running kStartupGraceSeconds later is terminated) when the port is not in use by the deadline;
  // Server32Error "Cannot set pickle info" when the announcement is refused; any failure of the
  // announcement or the metadata request after stopping the server again.
  explicit Client64(std::string module32, Client64Options options = {});
  // Runs shutdown_server32() and never throws: a failure is reported on the Failure channel.
  virtual ~Client64();
  Client64(const Client64&) = delete;
  Client64& operator=(const Client64&) = delete;

  // Calls the operation method32 on the server with the positional arguments args and the keyword
  // arguments kwargs; returns its result. Throws Server32Error "The 32-bit server is not active"
  // when not connected; ResponseTimeoutError when no answer comes within the RPC time-out (the
  // connection then refuses further requests with HttpClientError "CannotSendRequest" until
  // shutdown); Server32Error built from the error body after a 500 (preceded by the WARNING line)
  // or another status; JsonDecodeError when that body is not JSON; IoError/HttpClientError for
  // a failed exchange.
  Value request32(std::string_view method32, Value::Items args = {}, Value::Entries kwargs = {});

  // Stops the server: sends the shutdown request (on a fresh connection without time-out when the
  // current one is still waiting for an answer), waits up to kill_timeout seconds for the child
  // to end (then prints "Process kill timeout exceeded.. performing hard shutdown", terminates it
  // and warns "killed the 32-bit server using brute force"), kills the metadata's pid, removes
  // the exchange file and disconnects. Does nothing when not connected. Throws when the shutdown
  // request cannot be sent for another reason; the client then stays connected.
  void shutdown_server32(double kill_timeout = 10);

  bool connected() const { return conn_ != nullptr; }
  // The connection, or nullptr when not connected.
  const HttpConnection* connection() const { return conn_.get(); }
  // The connection's host and port. Throw Server32Error "The 32-bit server is not active" when
  // not connected.
  const std::string& host() const;
  int port() const;
  // The metadata answer (a mapping with "path" and "pid"); kept after shutdown.
  const Value& metadata() const { return meta32_; }
  // The hosted library's path from the metadata. Throws Error("TypeError") when the metadata has
  // no text "path".
  std::string lib32_path() const;
  // "<{class} lib={basename of lib32_path} address={host}:{port}>" when connected, else
  // "<{class} lib=None address=None>"; {class} is class_name() or the name given.
  std::string repr() const { return repr(class_name()); }
  std::string repr(const std::string& class_name) const;

  // Seconds the start-up time-out path waits for the child to end before terminating it.
  static constexpr double kStartupGraceSeconds = 5.0;

 protected:
  // The name shown by repr(): the object's dynamic C++ type without its namespaces. A derived
  // class may override it.
  virtual std::string class_name() const;

 private:
  Reporter reporter_;
  Value meta32_;
  std::unique_ptr<HttpConnection> conn_;
  std::string pickle_path_;
  int pickle_protocol_ = 4;
  std::unique_ptr<ChildProcess> proc_;
  std::optional<double> rpc_timeout_;
};

// A port that was free a moment ago (bound with port 0 on all IPv4 addresses, then released).
// Throws IoError.
int get_available_port();

// Whether ":{port} " appears, first at a position > 0, in the output of "netstat -an" (decoded as
// UTF-8, undecodable bytes dropped). Throws IoError when netstat cannot be run.
bool port_in_use(int port);

// Returns once port_in_use(port); polls without pausing, at least once. Throws
// ConnectionTimeoutError "Timeout after {timeout:.1f} seconds. Could not connect to {host}:{port}"
// once the wall clock is past now + max(timeout, 0).
void wait_for_server(const std::string& host, int port, double timeout);

// Full path of the server executable: SERVER_FILENAME in the directory of this library. With
// must_exist, throws IoError "Cannot find {path}" when that is not an existing regular file.
std::string server32_executable(bool must_exist = false);

// Operations that run the server executable without a server instance.
struct Server32 {
  // The executable's output for "--version" (standard error inherited), decoded as UTF-8 and
  // stripped. Throws IoError when the executable cannot be started.
  static std::string version();
  // Opens the executable's interactive console in a new terminal window: runs
  // "gnome-terminal --command='{exe} --interactive'" through /bin/sh (the executable path is
  // quoted for the shell where it needs it) and returns when the shell does; its status is ignored.
  static void interactive_console();
};

}  // namespace tessel
