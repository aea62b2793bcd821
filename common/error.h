// The failure that crosses subsystem boundaries: a kind name plus a message, shown as one line
// "kind: message". Kind names follow the ones a Python caller knows ("ValueError", "OSError",
// "TypeError", "Exception", ...), so that start-up, the error body and the client agree.
#pragma once

#include <stdexcept>
#include <string>

namespace tessel {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }
  std::string message() const { return what(); }

 private:
  std::string kind_;
};

// Convenience constructors for the kinds the loader, server and client raise themselves.
inline Error value_error(const std::string& m) { return Error("ValueError", m); }
inline Error os_error(const std::string& m) { return Error("OSError", m); }
inline Error type_error(const std::string& m) { return Error("TypeError", m); }

}  // namespace tessel
