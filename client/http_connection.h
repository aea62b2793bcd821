// A small HTTP/1.0-style client for the server's protocol: one request per TCP connection, a
// bare request target, no request body, and an answer whose body ends when the server closes.
// Every socket operation (connect, each send, each receive) waits at most the connection's
// time-out; without one it waits for ever. A time-out fails with IoError("TimeoutError",
// "timed out").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// The answer to one request. Owns the connection's socket from then on.
class HttpResponse {
 public:
  HttpResponse(int fd, std::optional<double> timeout, int status, std::string reason,
               std::string body_start);
  ~HttpResponse();
  HttpResponse(HttpResponse&& other) noexcept;
  HttpResponse& operator=(HttpResponse&&) = delete;

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // Reads the body up to the end of the connection. Throws IoError.
  std::string read();

 private:
  int fd_;
  std::optional<double> timeout_;
  int status_;
  std::string reason_;
  std::string body_;
};

class HttpConnection {
 public:
  // Nothing is connected until the first request. timeout is in seconds; absent means none.
  HttpConnection(std::string host, int port, std::optional<double> timeout);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::optional<double>& timeout() const { return timeout_; }

  // Connects and sends "{method} {target} HTTP/1.1" with a Host header. The connection is busy
  // from here until getresponse() has read a status line or seen the peer close or reset the
  // connection; a request on a busy connection fails with HttpClientError("CannotSendRequest",
  // "Request-sent") without sending anything. Connect and send failures throw IoError and leave
  // the connection busy.
  void request(std::string_view method, std::string_view target);

  // Reads the status line and headers of the answer and hands the socket to the response. Throws
  // IoError (time-out: the connection stays busy), HttpClientError("RemoteDisconnected", ...)
  // when the peer closes without answering, "BadStatusLine" / "LineTooLong" for a malformed
  // answer, or "ResponseNotReady" when no request was sent.
  HttpResponse getresponse();

  // Closes the socket; the connection is idle again.
  void close();

 private:
  std::string host_;
  int port_;
  std::optional<double> timeout_;
  int fd_ = -1;
  bool busy_ = false;
};

}  // namespace tessel
