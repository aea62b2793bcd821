// The floors of the round-trip benchmark: a trivial HTTP/1.0 server in a child process of its
// own, and the plain system calls a round trip against it is made of. Nothing of Tessel is used,
// so the figures show what the machine itself costs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tessel::bench {

// How a file's content is replaced.
enum class Rewrite {
  Truncate,  // open with O_TRUNC, then write (the plain way)
  InPlace,   // write from offset 0, then ftruncate to the new length
};

// Replaces the content of the file at path (created 0600 when missing) with data. Throws
// std::runtime_error.
void rewrite_file(const std::string& path, std::string_view data, Rewrite how);

// The whole content of the file at path. Throws std::runtime_error.
std::string read_whole_file(const std::string& path);

// A forked child that listens on 127.0.0.1 at a free port and, for each connection, reads the
// request up to its empty line, then answers "HTTP/1.0 200 OK\r\n\r\n" and closes. A request
// for the target "/truncate" or "/in-place" first reads the file exchange_path and rewrites it
// with result, the way the target names. Construct it before any thread is started.
class FloorServer {
 public:
  // Throws std::runtime_error when the socket or the fork fails.
  FloorServer(std::string exchange_path, std::string result);
  // Terminates and reaps the child.
  ~FloorServer();
  FloorServer(const FloorServer&) = delete;
  FloorServer& operator=(const FloorServer&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// One bare round trip: connect to 127.0.0.1:port, send a GET of target, read the answer up to
// the server's close, close. Throws std::runtime_error on any failure or an empty answer.
void loopback_round_trip(int port, const std::string& target);

}  // namespace tessel::bench
