// The small HTTP/1.0 layer of the server: one request per connection, the request line and
// header lines read and the body never read, answers written in one piece. Errors of the layer
// itself (400, 414, 431, 501, 505) are answered here with a short HTML error page, as a standard
// server layer answers them, before any request handling runs.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::server::http {

// A request as the handling sees it. target is the second word of the request line, taken
// verbatim and read as ISO-8859-1 (bytes above 0x7f arrive as UTF-8 encoded characters).
struct Request {
  std::string method;
  std::string target;
};

// An error answer of the layer itself: the status code and the explanation for the status line.
// Code 0 means: send nothing at all.
struct LayerError {
  int code = 0;
  std::string message;
};

// The outcome of parsing one request line: exactly one of the two is set.
struct RequestLine {
  std::optional<Request> request;
  std::optional<LayerError> error;
};

// Parses one request line (its line end removed) as ISO-8859-1 text: the words are separated by
// white space; "METHOD TARGET VERSION" with VERSION "HTTP/<digits>.<digits>" below 2.0, or the
// old form "GET TARGET". A line without words gives the LayerError with code 0. Methods are
// checked separately (check_method), after the header lines, as the layer always does.
RequestLine parse_request_line(std::string_view line);

// The 501 answer for a method other than GET and POST (names are case-sensitive), or nothing.
std::optional<LayerError> check_method(std::string_view method);

// One accepted connection. Shuts the socket down for writing and closes it on destruction.
class Connection {
 public:
  // Takes ownership of the connected socket fd; peer is the caller's address for reports.
  // A blocking read broken off by a signal ends the request when *interrupted is set.
  Connection(int fd, std::string peer, const volatile std::sig_atomic_t* interrupted);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the request line and the header lines (which are ignored); never reads a body.
  // Returns the request, or nothing when the peer sent nothing or the layer has answered an
  // error itself.
  std::optional<Request> read_request();

  // Sends "HTTP/1.0 <code> <reason>", the standard headers, an empty line and body, in one
  // write. A failed write (the peer went away) is reported on standard error; never throws.
  void answer(int code, std::string_view body = {});

 private:
  // Reads one line of at most max_bytes bytes, its line end included; "" at end of input or
  // when an interrupt broke the read off.
  std::string read_line(std::size_t max_bytes);
  bool interrupted() const { return interrupted_ && *interrupted_; }
  void send_error(const LayerError& error);
  void send_all(std::string_view data);
  void discard_input();

  int fd_;
  std::string peer_;
  const volatile std::sig_atomic_t* interrupted_;
  char buffer_[8192];
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace tessel::server::http
