/*
 * Builds the client's failure objects. io_error_from_errno words an errno as Python's OSError does
 * and names the matching subclass as the kind, while server32_error_from_body checks the JSON body
 * of a server error answer strictly and turns it into a Server32Error, whose constructor derives
 * the message but keeps value, name and traceback apart.
 */
#include "client/exceptions.h"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace tessel {
namespace {

// The OSError subclass CPython chooses for an errno value.
const char* os_error_kind(int err) {
  // Any errno not listed gives "OSError"; some share a kind, as EACCES and EPERM both give
  // "PermissionError".
  switch (err) {
    case ECONNREFUSED: return "ConnectionRefusedError";
    case ECONNRESET: return "ConnectionResetError";
    case ECONNABORTED: return "ConnectionAbortedError";
    case EPIPE: case ESHUTDOWN: return "BrokenPipeError";
    case ETIMEDOUT: return "TimeoutError";
    case ENOENT: return "FileNotFoundError";
    case EEXIST: return "FileExistsError";
    case EACCES: case EPERM: return "PermissionError";
    case ESRCH: return "ProcessLookupError";
    case EINTR: return "InterruptedError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case ECHILD: return "ChildProcessError";
    case EAGAIN: case EALREADY: case EINPROGRESS: return "BlockingIOError";
    default: return "OSError";
  }
}

}  // namespace

IoError io_error_from_errno(int err, std::string_view filename) {
  // For ENOENT on Linux this starts "[Errno 2] No such file or directory", then ": " and the
  // quoted filename when one is given.
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!filename.empty()) message += ": " + tessel::quoted_form(filename);
  return IoError(os_error_kind(err), message);
}

std::string server32_error_message(const std::string& value,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& traceback) {
  // An absent or empty name gives the bare value; name "ValueError", value "bad" and no traceback
  // give "\nNone\nValueError: bad".
  if (!name || name->empty()) return value;
  return "\n" + traceback.value_or("None") + "\n" + *name + ": " + value;
}

Server32Error::Server32Error(std::string value, std::optional<std::string> name,
                             std::optional<std::string> traceback)
    : HttpClientError("Server32Error", server32_error_message(value, name, traceback)),
      value_(std::move(value)),
      name_(std::move(name)),
      traceback_(std::move(traceback)) {}

Server32Error server32_error_from_body(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann's byte counts from 1, so it becomes a 0-based offset, with 0 kept for an error
    // before any byte.
    throw JsonDecodeError(e.what(), body, e.byte > 0 ? e.byte - 1 : 0);
  }
  const auto malformed = [&](const std::string& why) {
    return value_error("The error answer of the 32-bit server " + why + ": " + tessel::quoted_form(body));
  };
  if (!doc.is_object()) throw malformed("is not a JSON object");
  std::optional<std::string> value, name, traceback;
  // Each member goes to its slot; an unknown key is rejected, a null member leaves its slot absent
  // and any other non-text type is rejected.
  for (const auto& [key, member] : doc.items()) {
    std::optional<std::string>* slot = key == "value" ? &value : key == "name" ? &name
                                     : key == "traceback" ? &traceback : nullptr;
    if (slot == nullptr) throw malformed("has the unexpected member " + tessel::quoted_form(key));
    if (member.is_string()) *slot = member.get<std::string>();
    else if (!member.is_null()) throw malformed("has a member " + tessel::quoted_form(key) + " that is not text");
  }
  // Only value is required, so a body whose value is null fails here too.
  if (!value) throw malformed("has no \"value\" text");
  return Server32Error(std::move(*value), std::move(name), std::move(traceback));
}

}  // namespace tessel
