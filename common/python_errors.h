// Crossing failures between C++ and an interpreter, for the two pybind11 modules (the server's
// built-in ovra.tessel and the caller's extension). Header-only: include it only where pybind11
// and Python.h are available.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/error.h"

namespace tessel {

// The Python exception class for a kind name: a built-in exception of that name
// ("ValueError", "OSError", ...), pickle's for "UnpicklingError"/"PicklingError", otherwise
// Exception. Needs the GIL.
inline pybind11::object python_exception_type(const std::string& kind) {
  namespace py = pybind11;
  py::object builtins = py::module_::import("builtins");
  if (py::hasattr(builtins, kind.c_str())) {
    py::object t = builtins.attr(kind.c_str());
    if (PyExceptionClass_Check(t.ptr())) return t;
  }
  if (kind == "UnpicklingError" || kind == "PicklingError")
    return py::module_::import("pickle").attr(kind.c_str());
  return builtins.attr("Exception");
}

// Makes every tessel::Error thrown through a binding raise the matching Python exception.
inline void register_error_translator() {
  pybind11::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Error& e) {
      PyErr_SetString(python_exception_type(e.kind()).ptr(), e.what());
    }
  });
}

}  // namespace tessel
