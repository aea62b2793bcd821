// The remote operation table of a DAQDevice: every operation a caller may invoke by name, from the
// device itself and from its four groups. Each operation is declared once, beside its code, with
// remote(); the table is built once for the process from those declarations.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/remote.h"

namespace tessel::daq {

class DAQDevice;

using Arguments = std::vector<Value>;
// Receives one bound value per parameter, in parameter order; returns the result (none for
// operations that return nothing) or throws.
using OperationBody = Value (*)(DAQDevice& device, Arguments& args);
using OperationList = std::vector<RemoteOperation>;

// A table entry for operation name with its parameters (names, and defaults where the caller may
// leave one out). The traceback of a failed request names the file and line of the call to
// remote() and the operation's name.
RemoteOperation remote(std::string name, std::vector<Param> params, OperationBody body,
                       std::source_location where = std::source_location::current());

// The operation under name, or nullptr when a DAQDevice has none by that name. Throws
// std::logic_error on first use if two declarations share a name.
const RemoteOperation* find_remote_operation(std::string_view name);

}  // namespace tessel::daq
