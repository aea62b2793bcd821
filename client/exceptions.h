// The failure kinds that reach callers of the client. Each is a tessel::Error whose kind() is the
// name a Python caller knows, grouped in two families:
//   IoError (Python's OSError family): failed system calls, socket time-outs, and the client's
//     ConnectionTimeoutError and ResponseTimeoutError;
//   HttpClientError (Python's http.client.HTTPException family): the HTTP client's own protocol
//     failures ("CannotSendRequest", "RemoteDisconnected", "BadStatusLine", "LineTooLong") and
//     Server32Error, a failure reported by the 32-bit server.
// JsonDecodeError is the JSON reader's parse failure for an error answer whose body is not JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessel {

class IoError : public Error {
 public:
  IoError(std::string kind, const std::string& message) : Error(std::move(kind), message) {}
};

// The IoError for the errno value err, worded like Python's OSError: "[Errno N] text" followed
// by ": 'filename'" when filename is not empty. Its kind is the OSError subclass Python picks for
// err ("ConnectionRefusedError", "FileNotFoundError", "TimeoutError", ...), else "OSError".
IoError io_error_from_errno(int err, std::string_view filename = {});

// The port did not come into use before the start-up deadline.
class ConnectionTimeoutError : public IoError {
 public:
  explicit ConnectionTimeoutError(const std::string& message)
      : IoError("ConnectionTimeoutError", message) {}
};

// No answer to a request arrived within the RPC time-out.
class ResponseTimeoutError : public IoError {
 public:
  explicit ResponseTimeoutError(const std::string& message)
      : IoError("ResponseTimeoutError", message) {}
};

class HttpClientError : public Error {
 public:
  HttpClientError(std::string kind, const std::string& message) : Error(std::move(kind), message) {}
};

// A failure reported by the 32-bit server (or by the client about the server's state). name and
// traceback are absent when the failure carries only a value.
class Server32Error : public HttpClientError {
 public:
  explicit Server32Error(std::string value, std::optional<std::string> name = std::nullopt,
                         std::optional<std::string> traceback = std::nullopt);
  const std::string& value() const { return value_; }
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& traceback() const { return traceback_; }

 private:
  std::string value_;
  std::optional<std::string> name_;
  std::optional<std::string> traceback_;
};

// The message of a Server32Error: "\n{traceback}\n{name}: {value}" when name is present and not
// empty (an absent traceback shows as "None"), otherwise value alone.
std::string server32_error_message(const std::string& value,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& traceback);

// The Server32Error for the body of an error answer: a JSON object with the text member "value"
// and optionally "name" and "traceback" (text or null), and no other member. Throws
// JsonDecodeError when body is not JSON, Error("ValueError") when it is JSON of another shape.
Server32Error server32_error_from_body(const std::string& body);

// The body of an error answer is not JSON. document is the body, position the byte offset where
// reading failed.
class JsonDecodeError : public Error {
 public:
  JsonDecodeError(const std::string& message, std::string document, std::size_t position)
      : Error("JSONDecodeError", message), document_(std::move(document)), position_(position) {}
  const std::string& document() const { return document_; }
  std::size_t position() const { return position_; }

 private:
  std::string document_;
  std::size_t position_;
};

}  // namespace tessel
