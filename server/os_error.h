// The failure for a failed system call, named and worded as a Python caller knows it, e.g.
// FileNotFoundError "[Errno 2] No such file or directory: 'x.pickle'".
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"

namespace tessel::server {

// The Error for errno value err: kind by errno (FileNotFoundError, PermissionError,
// BrokenPipeError, ...; OSError otherwise), message "[Errno <err>] <strerror>", followed by
// ": " and the quoted filename when one is given.
Error os_failure(int err, std::optional<std::string_view> filename = std::nullopt);

}  // namespace tessel::server
