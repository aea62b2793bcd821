// Python's pickle format for Value: reads protocols 0 to 5, writes 2 to 5 byte for byte as
// CPython's C pickler writes the same value when no object occurs twice in it.
//
// The reader builds only the kinds of Value; any opcode that would import, call or build another
// kind of object (globals, REDUCE, instances, persistent ids, bytes, sets, buffers...) is refused,
// so nothing is ever imported or executed. Hostile or truncated input never crashes, hangs or
// allocates without bound:
//  - lengths are checked against the data before anything is allocated;
//  - containers nest at most kMaxPickleDepth levels;
//  - the memo is honoured (one object referenced in several places is copied into each place),
//    but the copies may not add more than 64 MiB plus 16 times the pickle's own size;
//  - a list or dict that is changed after a second reference to it was taken (which is how
//    recursive structures are written) is refused: Value cannot hold a cycle.
// Texts are UTF-8; a lone surrogate, which CPython writes in its 3-byte form ("surrogatepass"),
// is kept in that form so that it goes back to Python unchanged. A dict key that occurs twice
// keeps its first position and its last value, as in Python.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/value.h"

namespace tessel {

// Highest protocol the writer produces.
constexpr int kHighestPickleProtocol = 5;

// Deepest nesting of lists, tuples and dicts that the reader accepts.
constexpr int kMaxPickleDepth = 1000;

// Reads one pickled value from data starting at *pos and advances *pos past its STOP opcode, so
// that several pickles can be read back to back. Throws Error("UnpicklingError", ...) on anything
// malformed, truncated, refused or out of range (an int outside 64 bits, a non-text dict key,
// invalid UTF-8, values left on the stack at STOP); *pos is then unchanged.
Value pickle_load(std::string_view data, std::size_t* pos);

// Appends the pickle of v written with protocol (2 to 5) to *out.
// Throws Error("ValueError", ...) for any other protocol, and Error("OverflowError", ...) for a
// text of 4 GiB or more with protocol 2 or 3, which cannot hold it.
void pickle_dump(const Value& v, int protocol, std::string* out);

}  // namespace tessel
