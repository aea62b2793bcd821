/*
 * Maps an errno value to the failure kind and message a Python caller expects. kind_for picks the
 * exception name, and os_failure builds "[Errno n] strerror" text, adding ": " and the quoted
 * filename when one is given.
 */
#include "server/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/text.h"

namespace tessel::server {
namespace {

// Some errno values share one kind, such as EACCES and EPERM, which both give PermissionError. Any
// value not listed falls to the generic OSError.
const char* kind_for(int err) {
  switch (err) {
    case ENOENT: return "FileNotFoundError";
    case EACCES:
    case EPERM: return "PermissionError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case EEXIST: return "FileExistsError";
    case EINTR: return "InterruptedError";
    case EPIPE:
    case ESHUTDOWN: return "BrokenPipeError";
    case ECONNRESET: return "ConnectionResetError";
    case ECONNABORTED: return "ConnectionAbortedError";
    case ECONNREFUSED: return "ConnectionRefusedError";
    case ETIMEDOUT: return "TimeoutError";
    default: return "OSError";
  }
}

}  // namespace

Error os_failure(int err, std::optional<std::string_view> filename) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (filename) message += ": " + quoted_form(*filename);
  return Error(kind_for(err), message);
}

}  // namespace tessel::server
