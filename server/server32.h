// The server host: a listening IPv4 TCP socket and a single-threaded, stoppable serving loop
// that reads one request per connection and hands it to the RequestHandler. It loads nothing
// itself: it is given the path of the library that was loaded for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/remote.h"
#include "server/request_handler.h"

namespace tessel::server {

// The port number in text: decimal digits with an optional sign and optional surrounding white
// space. Throws Error("ValueError", ...) for any other text. Numbers too large for any port come
// back as they are, or saturated; binding refuses them.
int64_t parse_port(std::string_view text);

class Server32Host {
 public:
  // Creates the IPv4 TCP socket, sets address reuse, binds it to host:port and listens.
  // host: dotted IPv4 text, a name that resolves to IPv4, or "" for every local address.
  // Throws Error: "OSError" family for an unknown host or a failed bind (the socket is closed),
  // "OverflowError" for a port outside 0 to 65535. library_path and factory go to the handler.
  Server32Host(std::string library_path, const std::string& host, int64_t port,
               DeviceFactory factory);
  ~Server32Host();
  Server32Host(const Server32Host&) = delete;
  Server32Host& operator=(const Server32Host&) = delete;

  // While it exists, SIGINT (Ctrl+C) goes to a handler of the serving loop instead of the
  // previous one (the interpreter's): serve_forever() then ends with Ending::Interrupted, also
  // for an interrupt that arrives before the loop has started. One at a time per process.
  class InterruptScope {
   public:
    explicit InterruptScope(const Server32Host& host);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

   private:
    struct sigaction previous_ {};
  };

  enum class Ending { Stopped, Interrupted };

  // Serves requests one at a time until request_stop() or an interrupt caught by an
  // InterruptScope, and says which ended it. Waits for connections in slices of at most 0.5 s
  // and checks for a stop after each slice and before each connection.
  // Throws Error when waiting itself fails. Never calls into Python: callers release the
  // interpreter's lock around it.
  Ending serve_forever();

  // Asks the serving loop to stop and waits until it has ended; returns at once when the loop
  // is not running. Safe to call from any thread.
  void request_stop();

  // Closes the listening socket; idempotent.
  void close();

 private:
  int listen_fd_ = -1;
  int wake_read_ = -1, wake_write_ = -1;  // wakes the loop at once on a stop or an interrupt
  std::atomic<bool> stop_requested_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool serving_ = false;
  RequestHandler handler_;
};

}  // namespace tessel::server
