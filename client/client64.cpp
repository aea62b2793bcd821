/*
 * Runs the 32-bit server as a child and carries each call to it over HTTP, with arguments and
 * results passed as pickles through a shared exchange file. The constructor spawns the executable,
 * waits for its port, announces the file and protocol and fetches the metadata, stopping the
 * server again if anything after the spawn fails. A null conn_ is the inactive state:
 * shutdown_server32 resets it last, and request32, host and port refuse to work without it.
 */
#include "client/client64.h"

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "client/child_process.h"
#include "client/exchange_file.h"
#include "client/http_connection.h"
#include "common/value_text.h"
#include "common/constants.h"
#include "common/pickle.h"
#include "common/text.h"

namespace tessel {
namespace {

// Separators go only between pieces: {"a", "b"} with ";" gives "a;b", and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? std::string(sep) : "") + pieces[i];
  return out;
}

std::string current_directory() {
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE when the path does not fit, so the buffer doubles (4096, 8192, ...)
  // until it does; any other failure throws.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw io_error_from_errno(errno);
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// The server executable's command line, argument by argument.
std::vector<std::string> server_command(const std::string& exe, const std::string& module32,
                                        const Client64Options& o, int port) {
  std::vector<std::string> sys_path = o.caller_sys_path;
  sys_path.insert(sys_path.end(), o.append_sys_path.begin(), o.append_sys_path.end());
  // The working directory always heads the server's extra PATH entries.
  std::vector<std::string> environ_path = {current_directory()};
  environ_path.insert(environ_path.end(), o.append_environ_path.begin(),
                      o.append_environ_path.end());
  std::vector<std::string> argv = {exe,    "--module", module32, "--host",
                                   o.host, "--port",   std::to_string(port),
                                   "--append-sys-path", joined(sys_path, ";"),
                                   "--append-environ-path", joined(environ_path, ";")};
  // Options keep their order: the pairs a=1 and b=x become "--kwargs a=1;b=x".
  if (!o.kwargs.empty()) {
    std::vector<std::string> pairs;
    for (const KeywordOption& k : o.kwargs) pairs.push_back(k.name + "=" + k.value);
    argv.push_back("--kwargs");
    argv.push_back(joined(pairs, ";"));
  }
  if (o.quiet) argv.push_back("--quiet");
  return argv;
}

Server32Error not_active() { return Server32Error("The 32-bit server is not active"); }

}  // namespace

void report_to_standard_streams(Channel channel, const std::string& line) {
  std::FILE* stream = channel == Channel::Output ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

KeywordOption::KeywordOption(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
KeywordOption::KeywordOption(std::string n, const char* v) : name(std::move(n)), value(v) {}
KeywordOption::KeywordOption(std::string n, const Value& v)
    : name(std::move(n)), value(python_str(v)) {}

Client64::Client64(std::string module32, Client64Options options)
    : reporter_(options.reporter ? std::move(options.reporter) : report_to_standard_streams) {
  const int port = options.port ? *options.port : get_available_port();
  pickle_path_ = new_exchange_path();
  pickle_protocol_ = 4;
  const std::string exe = server32_executable(true);
  // server32_executable gives a full path, so PATH is not searched.
  proc_ = std::make_unique<ChildProcess>(server_command(exe, module32, options, port), false);

  try {
    wait_for_server(options.host, port, options.timeout);
  } catch (const ConnectionTimeoutError&) {
    reporter_(Channel::Output, "ERROR: connection time out!!");
    // A child that is still starting would run on unnoticed; give it a grace period to end on
    // its own (a failed start-up reports and exits), then stop it.
    if (!proc_->wait_for(kStartupGraceSeconds)) {
      proc_->terminate();
      // After SIGTERM a second grace period; kill and wait then reap the child so none is left
      // behind.
      if (!proc_->wait_for(kStartupGraceSeconds)) proc_->kill(), proc_->wait();
    }
    throw;
  }

  rpc_timeout_ = options.rpc_timeout;
  conn_ = std::make_unique<HttpConnection>(options.host, port, rpc_timeout_);
  try {
    // The announcement body reads "protocol=4&path=" followed by pickle_path_, and must be
    // accepted before any request uses the file.
    conn_->request("POST", "protocol=" + std::to_string(pickle_protocol_) + "&path=" + pickle_path_);
    if (conn_->getresponse().status() != kOk) throw Server32Error("Cannot set pickle info");
    meta32_ = request32(kMetadata);
  } catch (...) {
    try {
      // The original failure is rethrown; a failure while stopping is only reported, so it cannot
      // hide the first one.
      shutdown_server32();
    } catch (const std::exception& e) {
      reporter_(Channel::Failure, std::string("Client64: stopping the 32-bit server after a failed "
                                              "start failed too: ") + e.what());
    }
    throw;
  }
}

Client64::~Client64() {
  try {
    shutdown_server32();
  } catch (const Error& e) {
    reporter_(Channel::Failure, "Client64: shutting down the 32-bit server failed: " + e.kind() +
                                    ": " + e.what());
  } catch (const std::exception& e) {
    reporter_(Channel::Failure,
              std::string("Client64: shutting down the 32-bit server failed: ") + e.what());
  } catch (...) {
    reporter_(Channel::Failure, "Client64: shutting down the 32-bit server failed");
  }
}

Value Client64::request32(std::string_view method32, Value::Items args, Value::Entries kwargs) {
  if (!conn_) throw not_active();
  std::string data;
  // Both pickles go one after the other into one buffer: the argument tuple first, then the
  // keyword dictionary.
  pickle_dump(Value::tuple(std::move(args)), pickle_protocol_, &data);
  pickle_dump(Value::dict(std::move(kwargs)), pickle_protocol_, &data);
  // The arguments are in the file before the GET names the operation.
  write_exchange_file(pickle_path_, data);

  conn_->request("GET", method32);
  std::optional<HttpResponse> response;
  try {
    response.emplace(conn_->getresponse());
  } catch (const IoError& e) {
    // Only a socket time-out becomes ResponseTimeoutError; every other I/O failure passes through
    // unchanged.
    if (e.kind() != "TimeoutError") throw;
    throw ResponseTimeoutError(
        format("Waiting for the response from the {!r} request timed out after {} seconds",
               {std::string(method32), float_repr(rpc_timeout_.value_or(0.0))}));
  }
  if (response->status() == kOk) {
    const std::string content = read_exchange_file(pickle_path_);
    std::size_t pos = 0;
    // The answer is read back from the same exchange file, and only its first pickle is decoded.
    return pickle_load(content, &pos);
  }
  // A 500 adds the WARNING line; any status other than 200 ends in the Server32Error built from
  // the JSON body.
  if (response->status() == kError)
    reporter_(Channel::Output,
              "WARNING: the Kolvane API sent back an ERROR after attempting to process request: " +
                  std::string(method32));
  throw server32_error_from_body(response->read());
}

void Client64::shutdown_server32(double kill_timeout) {
  // Not connected means already shut down, so a second call, as from the destructor, does nothing.
  if (!conn_) return;
  try {
    conn_->request("POST", kShutdown);
  } catch (const HttpClientError& e) {
    if (e.kind() != "CannotSendRequest") throw;
    // Still waiting for an earlier answer (after a time-out): start over without a time-out.
    auto fresh = std::make_unique<HttpConnection>(conn_->host(), conn_->port(), std::nullopt);
    conn_ = std::move(fresh);
    conn_->request("POST", kShutdown);
  }

  const auto start = std::chrono::steady_clock::now();
  // Polls without sleeping until the child ends; past kill_timeout it sends SIGTERM once and stops
  // waiting.
  while (!proc_->poll()) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
        kill_timeout) {
      reporter_(Channel::Output, "Process kill timeout exceeded.. performing hard shutdown");
      proc_->terminate();
      reporter_(Channel::Warning, "killed the 32-bit server using brute force");
      break;
    }
  }

  // Kill the server by the pid it reported. Only a positive pid names one process, and the pid of
  // a child already reaped may belong to another process by now.
  const Value* pid = meta32_.is_dict() ? meta32_.find("pid") : nullptr;
  if (pid != nullptr && pid->is_int() && pid->as_int() > 0 &&
      !(pid->as_int() == proc_->pid() && proc_->poll()))
    ::kill(static_cast<pid_t>(pid->as_int()), SIGKILL);  // failures (no such process) ignored
  // A child not yet reaped gets a grace period, then SIGKILL and a blocking wait so that it is
  // reaped.
  if (!proc_->poll() && !proc_->wait_for(kStartupGraceSeconds)) proc_->kill(), proc_->wait();

  // A missing exchange file is tolerated; other unlink failures throw before conn_ is reset, so
  // the client stays connected.
  if (::unlink(pickle_path_.c_str()) != 0 && errno != ENOENT)
    throw io_error_from_errno(errno, pickle_path_);
  conn_.reset();
}

const std::string& Client64::host() const {
  if (!conn_) throw not_active();
  return conn_->host();
}

int Client64::port() const {
  if (!conn_) throw not_active();
  return conn_->port();
}

std::string Client64::lib32_path() const {
  const Value* path = meta32_.is_dict() ? meta32_.find("path") : nullptr;
  if (path == nullptr || !path->is_text())
    throw type_error("the metadata of the 32-bit server holds no library path");
  return path->as_text();
}

std::string Client64::repr(const std::string& class_name) const {
  std::string out = "<" + class_name + " ";
  if (!conn_) return out + "lib=None address=None>";
  const std::string path = lib32_path();
  // rfind of a missing '/' gives npos, and npos + 1 is 0, so a bare name stays whole; "/a/lib.so"
  // gives "lib.so".
  return out + "lib=" + path.substr(path.rfind('/') + 1) + " address=" + conn_->host() + ":" +
         std::to_string(conn_->port()) + ">";
}

std::string Client64::class_name() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  // The search stops at the first '<' so template arguments keep their namespaces:
  // "tessel::Foo<ns::Bar>" gives "Foo<ns::Bar>".
  const std::size_t scope = name.rfind("::", name.find('<'));
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

}  // namespace tessel
