// Python's pickle format for Value: reads protocols 0 to 5, writes 2 to 5. The reader builds only
// the kinds of Value; any opcode that would import, call or build another kind of object is
// refused. Hostile or truncated input never crashes, hangs or allocates without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/value.h"

namespace tessel {

// Highest protocol the writer produces.
constexpr int kHighestPickleProtocol = 5;

// Reads one pickled value from data starting at *pos and advances *pos past its STOP opcode.
// Throws Error("UnpicklingError", ...) on anything malformed, truncated or refused.
Value pickle_load(std::string_view data, std::size_t* pos);

// Appends the pickle of v written with protocol (2 to 5) to *out.
// Throws Error("ValueError", "pickle protocol must be <= 5") (or a similar clear message) for an
// unsupported protocol, and Error("OverflowError", ...) never: every Value can be written.
void pickle_dump(const Value& v, int protocol, std::string* out);

}  // namespace tessel
