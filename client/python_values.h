// Converting between Python objects and tessel::Value for the extension. Both need the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "common/value.h"

namespace tessel {

// The Value for obj: None, bool, int (64-bit range), float, str, list, tuple, and dict with str
// keys (subclasses count as their base kind), nested up to 1000 levels. Raises TypeError for any
// other kind, OverflowError for an int outside the 64-bit range, RecursionError when nested too
// deeply (all as pybind11::error_already_set).
Value value_from_python(pybind11::handle obj);

// The Python object for v; a text that is not valid UTF-8 raises UnicodeDecodeError.
pybind11::object value_to_python(const Value& v);

}  // namespace tessel
