// The built-in module ovra.tessel of the server, written in C++: the package and request
// constants, LoadLibrary (over tessel::LoadLibrary) and Server32, the base class of every
// server module's server class. Installed into sys.modules together with a parent package ovra,
// so that `from ovra.tessel import Server32` finds it even when a directory holding a 64-bit
// ovra package is on sys.path.
#pragma once

#include <pybind11/pybind11.h>

#include "common/remote.h"
#include "server/server32.h"

namespace tessel::server {

// Creates ovra and ovra.tessel and inserts both into sys.modules. Every Server32 constructed
// afterwards hosts devices made by factory (empty: no device factory). Needs the GIL.
void install_ovra_tessel(DeviceFactory factory);

// The server host that Server32.__init__ made for instance, or nullptr when it never ran.
Server32Host* host_of(pybind11::handle instance);

// Text crossing between C++ (bytes, UTF-8 by convention) and Python (str), the way the
// interpreter converts file names: undecodable bytes survive as surrogate escapes.
pybind11::str to_python(std::string_view text);
std::string from_python(pybind11::handle text);

}  // namespace tessel::server
