/*
 * Drives non-blocking sockets as blocking calls: every connect, send and receive first polls
 * through wait_ready against the connection's time-out. request() resolves and connects lazily,
 * sends a bodiless request and marks the connection busy. getresponse() reads up to the blank line
 * after the headers, parses the status line and hands the socket, with any body bytes already
 * read, to an HttpResponse, leaving the connection idle and unconnected. HttpResponse::read then
 * drains the socket until the peer closes.
 */
#include "client/http_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "client/exceptions.h"
#include "common/text.h"

namespace tessel {
namespace {

constexpr std::size_t kMaxHeaderBytes = 65536;

IoError timed_out() { return IoError("TimeoutError", "timed out"); }

// Waits until fd is ready for events, at most timeout seconds (none: for ever).
void wait_ready(int fd, short events, const std::optional<double>& timeout) {
  using Clock = std::chrono::steady_clock;
  // A negative time-out is clamped to zero, so poll is asked not to wait; no time-out gives a
  // deadline that is never reached.
  const auto deadline =
      timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(std::max(*timeout, 0.0)))
              : Clock::time_point::max();
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
      // The remaining time is rounded up, so 0.4 ms waits 1 ms rather than 0, and capped near 2e9
      // so it fits in an int.
      wait_ms = left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left), 2.0e9));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return;
    if (r == 0) throw timed_out();
    // After EINTR the wait is recomputed from the fixed deadline, so interruptions do not lengthen
    // the total time.
    if (errno != EINTR) throw io_error_from_errno(errno);
  }
}

// Reads what is available (at most n bytes) once fd is readable; 0 at the end of the stream.
std::size_t receive(int fd, char* buf, std::size_t n, const std::optional<double>& timeout) {
  for (;;) {
    wait_ready(fd, POLLIN, timeout);
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    // EAGAIN on the non-blocking socket after a readiness report just leads to another wait.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) throw io_error_from_errno(errno);
  }
}

// A request line or Host header cannot carry white space or control characters: they would end
// the target early or start a header of their own.
void check_url_text(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f)
      throw HttpClientError("InvalidURL", "URL can't contain control characters. " +
                                              quoted_form(text) + " (found at least " +
                                              quoted_form(std::string(1, c)) + ")");
  }
}

bool is_connection_error(const IoError& e) {
  return e.kind() == "ConnectionResetError" || e.kind() == "ConnectionAbortedError" ||
         e.kind() == "BrokenPipeError" || e.kind() == "ConnectionRefusedError";
}

}  // namespace

HttpResponse::HttpResponse(int fd, std::optional<double> timeout, int status, std::string reason,
                           std::string body_start)
    : fd_(fd), timeout_(timeout), status_(status), reason_(std::move(reason)),
      body_(std::move(body_start)) {}

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : fd_(other.fd_), timeout_(other.timeout_), status_(other.status_),
      reason_(std::move(other.reason_)), body_(std::move(other.body_)) {
  // The moved-from response no longer owns the socket, so only one destructor closes it.
  other.fd_ = -1;
}

HttpResponse::~HttpResponse() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HttpResponse::read() {
  // Bytes received along with the headers come first; body_ is emptied so a second read does not
  // return them again.
  std::string body = std::move(body_);
  body_.clear();
  char buf[65536];
  while (fd_ >= 0) {
    const std::size_t n = receive(fd_, buf, sizeof buf, timeout_);
    if (n == 0) break;
    body.append(buf, n);
  }
  return body;
}

HttpConnection::HttpConnection(std::string host, int port, std::optional<double> timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  busy_ = false;
}

void HttpConnection::request(std::string_view method, std::string_view target) {
  if (busy_) throw HttpClientError("CannotSendRequest", "Request-sent");
  check_url_text(target);
  check_url_text(host_);
  // Set before connecting, so a connect failure leaves the connection busy and later requests fail
  // with CannotSendRequest until close().
  busy_ = true;
  if (fd_ < 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found);
    if (gai != 0)
      throw IoError("OSError", "[Errno " + std::to_string(gai) + "] " + gai_strerror(gai));
    // Each failed socket or connect attempt overwrites this, so the error thrown comes from the
    // last address tried.
    int last_error = ECONNREFUSED;
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                              a->ai_protocol);
      if (fd < 0) {
        last_error = errno;
        continue;
      }
      int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
      // A non-blocking connect usually returns EINPROGRESS; writability marks completion and
      // SO_ERROR then holds the outcome, 0 on success.
      if (err == EINPROGRESS) {
        try {
          wait_ready(fd, POLLOUT, timeout_);
        } catch (...) {
          ::close(fd);
          freeaddrinfo(found);
          // A time-out while connecting ends the call at once without trying the remaining
          // addresses.
          throw;
        }
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      if (err == 0) fd_ = fd;
      else ::close(fd), last_error = err;
    }
    freeaddrinfo(found);
    if (fd_ < 0) throw io_error_from_errno(last_error);
  }

  std::string message = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " +
                        host_ + ":" + std::to_string(port_) + "\r\nAccept-Encoding: identity\r\n";
  if (method == "POST") message += "Content-Length: 0\r\n";
  message += "\r\n";
  std::size_t sent = 0;
  while (sent < message.size()) {
    wait_ready(fd_, POLLOUT, timeout_);
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) sent += static_cast<std::size_t>(n);
    else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      throw io_error_from_errno(errno);
  }
}

HttpResponse HttpConnection::getresponse() {
  // A busy connection without a socket, as after a failed connect, reports "Request-sent".
  if (!busy_ || fd_ < 0) throw HttpClientError("ResponseNotReady", busy_ ? "Request-sent" : "Idle");
  std::string head;
  std::size_t end = std::string::npos, body_at = 0;
  try {
    char buf[4096];
    for (;;) {
      const std::size_t n = receive(fd_, buf, sizeof buf, timeout_);
      if (n == 0) break;
      head.append(buf, n);
      // The headers end at the first blank line, CRLF or bare LF, whichever comes first. For
      // "...\r\n\r\nbody", crlf is the "\n" before "\r\n", end keeps that "\n" and body_at = crlf
      // + 3 points at "b".
      const std::size_t crlf = head.find("\n\r\n"), lf = head.find("\n\n");
      if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
        end = crlf + 1, body_at = crlf + 3;
        break;
      }
      if (lf != std::string::npos) {
        end = lf + 1, body_at = lf + 2;
        break;
      }
      if (head.size() > kMaxHeaderBytes)
        throw HttpClientError("LineTooLong", "got more than 65536 bytes when reading header");
    }
  } catch (const IoError& e) {
    // Only reset, aborted, broken-pipe and refused errors drop the socket; a time-out keeps it and
    // the busy state, so getresponse can be called again.
    if (is_connection_error(e)) close();
    throw;
  }
  if (head.empty()) {
    close();
    throw HttpClientError("RemoteDisconnected", "Remote end closed connection without response");
  }
  // If the peer closed before a blank line, everything read counts as header and there is no body.
  std::string body = end == std::string::npos ? std::string() : head.substr(body_at);
  if (end != std::string::npos) head.resize(end);

  // Status line: "HTTP/x.y NNN reason".
  std::string line = head.substr(0, head.find('\n'));
  const std::string words = strip(line);
  const std::size_t sp1 = words.find(' ');
  const std::string version = words.substr(0, sp1);
  const std::string rest = sp1 == std::string::npos ? "" : strip(words.substr(sp1 + 1));
  const std::size_t sp2 = rest.find(' ');
  const std::string code = rest.substr(0, sp2);
  const std::string reason = sp2 == std::string::npos ? "" : strip(rest.substr(sp2 + 1));
  const bool digits = code.size() == 3 && code.find_first_not_of("0123456789") == std::string::npos;
  // The code must be exactly three digits not starting with 0: "HTTP/1.0 200 OK" gives 200 and
  // reason "OK", while "HTTP/1.0 099 X" is refused.
  if (version.rfind("HTTP/", 0) != 0 || !digits || code[0] == '0') {
    close();
    throw HttpClientError("BadStatusLine", line);
  }
  HttpResponse response(fd_, timeout_, std::stoi(code), reason, std::move(body));
  fd_ = -1;  // the response owns the socket: the server closes it after every answer
  busy_ = false;
  return response;
}

}  // namespace tessel
