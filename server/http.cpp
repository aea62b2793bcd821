/*
 * Runs one HTTP/1.0 request per connected socket. read_request pulls the request line and header
 * lines through read_line, and parse_request_line and check_method decide whether the request
 * passes. Layer errors leave through send_error as an HTML page, after which the input is drained.
 * buffer_ with begin_ and end_ is the only state kept between read_line calls, so bytes received
 * beyond one line stay there for the next line. Answers and error pages share status_and_headers
 * and go out through send_all, which reports a failed write on standard error instead of throwing.
 */
#include "server/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/constants.h"
#include "common/text.h"
#include "server/os_error.h"

namespace tessel::server::http {
namespace {

// Longest request line and header line, line end included; how many header lines a request may
// carry.
constexpr std::size_t kMaxLine = 65536;
constexpr int kMaxHeaders = 100;

// White space as str.split() sees it in ISO-8859-1 text.
bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 ||
         c == 0xa0;
}

// An empty run fails, so "HTTP/.1" and "HTTP/1." are refused as bad versions.
bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ISO-8859-1 bytes as UTF-8 text.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // Code points 0x80 to 0xff need two UTF-8 bytes: the top two bits go into a 110xxxxx lead
      // and the low six into a 10xxxxxx tail, so 0xe9 gives 0xc3 0xa9.
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

const char* reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 414: return "Request-URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

const char* explanation(int code) {
  switch (code) {
    case 400: return "Bad request syntax or unsupported method";
    case 414: return "URI is too long";
    case 431: return "The server refused this request because the request header fields are too large";
    case 501: return "Server does not support this operation";
    case 505: return "Cannot fulfill request";
    default: return "";
  }
}

// "Date: Tue, 15 Nov 1994 08:12:31 GMT" for now, independent of the locale.
std::string date_header() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", kDays[t.tm_wday],
                t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// Ends with the Date line's CRLF but not the blank line that closes the header block; callers
// append their own headers and that blank line.
std::string status_and_headers(int code, std::string_view message) {
  std::string head = "HTTP/1.0 " + std::to_string(code) + " ";
  head.append(message);
  head += "\r\nServer: Tessel/";
  head.append(kVersion);
  head += "\r\n" + date_header();
  return head;
}

// The text with &, < and > written as HTML entities.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

RequestLine parse_request_line(std::string_view line) {
  std::vector<std::string_view> words;
  // Runs of white space act as one separator, so "GET  x\tHTTP/1.1" gives three words.
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && is_space(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  const auto fail = [](int code, std::string message) {
    return RequestLine{std::nullopt, LayerError{code, std::move(message)}};
  };
  // Code 0 makes send_error write nothing, so a blank request line closes the connection without
  // an answer.
  if (words.empty()) return fail(0, "");
  // The version is judged before the word count, so "GET a b FTP/1.0" reports the bad version
  // while "GET a b HTTP/1.1" reports bad syntax.
  if (words.size() >= 3) {
    const std::string_view version = words.back();
    const std::string bad_version = "Bad request version (" + quoted_form(latin1_to_utf8(version)) + ")";
    if (version.substr(0, 5) != "HTTP/") return fail(400, bad_version);
    const std::string_view number = version.substr(5);
    // The first dot splits the number: "1.1.1" leaves minor "1.1", which is not all digits, so the
    // version is refused.
    const std::size_t dot = number.find('.');
    if (dot == std::string_view::npos) return fail(400, bad_version);
    const std::string_view major = number.substr(0, dot), minor = number.substr(dot + 1);
    // Allowing at most ten digits each keeps stoull in range, since 9999999999 fits in 64 bits;
    // "12345678901" has eleven digits and gives 400.
    if (!is_ascii_digits(major) || !is_ascii_digits(minor) || major.size() > 10 ||
        minor.size() > 10)
      return fail(400, bad_version);
    // Only the major number is compared: 1.9 passes, while 2.0 gives 505 with the text after
    // "HTTP/".
    if (std::stoull(std::string(major)) >= 2)
      return fail(505, "Invalid HTTP version (" + latin1_to_utf8(number) + ")");
  }
  if (words.size() < 2 || words.size() > 3)
    return fail(400, "Bad request syntax (" + quoted_form(latin1_to_utf8(line)) + ")");
  // The two-word form is accepted only with GET: "POST -SHUTDOWN-" gives 400.
  if (words.size() == 2 && words[0] != "GET")
    return fail(400, "Bad HTTP/0.9 request type (" + quoted_form(latin1_to_utf8(words[0])) + ")");
  return {Request{latin1_to_utf8(words[0]), latin1_to_utf8(words[1])}, std::nullopt};
}

std::optional<LayerError> check_method(std::string_view method) {
  if (method == "GET" || method == "POST") return std::nullopt;
  return LayerError{501, "Unsupported method (" + quoted_form(method) + ")"};
}

Connection::Connection(int fd, std::string peer, const volatile std::sig_atomic_t* interrupted)
    : fd_(fd), peer_(std::move(peer)), interrupted_(interrupted) {}

Connection::~Connection() {
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
}

std::string Connection::read_line(std::size_t max_bytes) {
  std::string line;
  while (line.size() < max_bytes) {
    if (begin_ == end_) {
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      // A signal without the interrupt flag set retries the read; with the flag set, the partial
      // line is dropped and "" ends the request.
      if (n < 0 && errno == EINTR) {
        if (!interrupted()) continue;
        return {};
      }
      // End of input or a failed read returns what was collected, which may be a line without its
      // end.
      if (n <= 0) break;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    // Capping take at the room left keeps the line at most max_bytes long; unread bytes stay in
    // buffer_ for the next call.
    const std::size_t take = std::min(end_ - begin_, max_bytes - line.size());
    const char* start = buffer_ + begin_;
    const void* newline = std::memchr(start, '\n', take);
    const std::size_t count = newline ? static_cast<const char*>(newline) - start + 1 : take;
    line.append(start, count);
    begin_ += count;
    if (newline) break;
  }
  return line;
}

std::optional<Request> Connection::read_request() {
  // One byte over the limit is requested so that an over-long line shows as 65537 bytes; a line of
  // exactly 65536 bytes with its LF passes.
  std::string line = read_line(kMaxLine + 1);
  if (line.empty() || interrupted()) return std::nullopt;
  if (line.size() > kMaxLine) {
    send_error({414, reason(414)});
    return std::nullopt;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  RequestLine parsed = parse_request_line(line);
  if (parsed.error) {
    send_error(*parsed.error);
    return std::nullopt;
  }
  for (int count = 1;; ++count) {
    const std::string header = read_line(kMaxLine + 1);
    if (interrupted()) return std::nullopt;
    if (header.size() > kMaxLine) {
      send_error({431, "Line too long"});
      return std::nullopt;
    }
    // The terminating blank line is counted too: 99 header lines plus the end line pass, while 100
    // plus the end line give 431.
    if (count > kMaxHeaders) {
      send_error({431, "Too many headers"});
      return std::nullopt;
    }
    if (header.empty() || header == "\n" || header == "\r\n") break;
  }
  // A method other than GET or POST is refused only after its header lines have been read and
  // their limits applied.
  if (auto error = check_method(parsed.request->method)) {
    send_error(*error);
    return std::nullopt;
  }
  return std::move(parsed.request);
}

// No Content-Length is sent; the body ends when the destructor closes the socket.
void Connection::answer(int code, std::string_view body) {
  std::string data = status_and_headers(code, reason(code));
  data += "\r\n";
  data.append(body);
  send_all(data);
}

void Connection::send_error(const LayerError& error) {
  if (error.code == 0) return;
  const std::string page =
      "<!DOCTYPE html>\n<html>\n<head><title>Error " + std::to_string(error.code) +
      "</title></head>\n<body>\n<h1>Error " + std::to_string(error.code) + "</h1>\n<p>" +
      html_escape(error.message) + "</p>\n<p>" + explanation(error.code) + "</p>\n</body>\n</html>\n";
  // The status line carries the error's own message rather than reason(code), for example
  // "HTTP/1.0 400 Bad request syntax ('GARBAGE')".
  std::string data = status_and_headers(error.code, error.message);
  data += "Content-Type: text/html;charset=utf-8\r\nContent-Length: " +
          std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  send_all(data);
  discard_input();
}

void Connection::send_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR && !interrupted()) continue;
    // A zero-byte send is reported as EPIPE; the report names the peer, and the rest of the data
    // is abandoned without throwing.
    if (n <= 0) {
      const Error failure = os_failure(n < 0 ? errno : EPIPE);
      const std::string rule(40, '-');
      std::fprintf(stderr, "%s\nException occurred during processing of request from %s\n%s: %s\n%s\n",
                   rule.c_str(), peer_.c_str(), failure.kind().c_str(), failure.what(),
                   rule.c_str());
      std::fflush(stderr);
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// After an error answer the rest of what the peer sent is read and dropped for a short while, so
// that closing the socket with unread input does not reset the connection before the peer has
// read the answer.
void Connection::discard_input() {
  ::shutdown(fd_, SHUT_WR);
  // Shutting down the writing side first marks the end of the answer. The loop then drops input
  // until one second passes without any, the peer ends or fails, or 1 MiB or more has been
  // dropped.
  constexpr int kLingerMs = 1000;
  constexpr std::size_t kMaxDiscard = 1 << 20;
  std::size_t discarded = 0;
  pollfd p{fd_, POLLIN, 0};
  while (discarded < kMaxDiscard && ::poll(&p, 1, kLingerMs) > 0) {
    const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
    if (n <= 0) break;
    discarded += static_cast<std::size_t>(n);
  }
}

}  // namespace tessel::server::http
