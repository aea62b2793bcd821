// The text form of a value as a Python caller's str() shows it, for keyword options that travel to
// the server as text.
#pragma once

#include <string>

#include "common/value.h"

namespace tessel {

// Python's str(v): a text unchanged; None, True, False; integers in decimal; floats as repr
// ("3.14", "1e+16"); lists, tuples and mappings as their repr ("[1, 'a']", "(1,)", "{'k': 2.0}").
std::string value_text(const Value& v);

}  // namespace tessel
