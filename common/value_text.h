// The text forms of a value as a Python caller sees them: repr() and str().
#pragma once

#include <string>

#include "common/value.h"

namespace tessel {

// Python's repr(v): None, True, False; integers in decimal; floats in their shortest form
// ("3.14", "1e+16", "2.0"); texts in quoted form; lists, tuples ("(1,)") and mappings with their
// items as repr.
std::string python_repr(const Value& v);

// Python's str(v): a text unchanged, anything else as python_repr.
std::string python_str(const Value& v);

}  // namespace tessel
