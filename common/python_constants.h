// The package and request constants as module attributes, for both pybind11 modules named
// ovra.tessel (the server's built-in one and the caller's extension). Header-only.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/constants.h"

namespace tessel {

// Adds __version__, version_info, IS_WINDOWS, IS_LINUX, IS_MAC, SERVER_FILENAME,
// DEFAULT_EXTENSION, METADATA, SHUTDOWN, OK and ERROR to m. Needs the GIL.
inline void add_package_constants(pybind11::module_& m) {
  namespace py = pybind11;
  m.attr("__version__") = std::string(kVersion);
  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  py::object version_info_type =
      namedtuple("version_info", py::make_tuple("major", "minor", "micro", "releaselevel"));
  m.attr("version_info") = version_info_type(kVersionInfo.major, kVersionInfo.minor,
                                             kVersionInfo.micro,
                                             std::string(kVersionInfo.releaselevel));
  m.attr("IS_WINDOWS") = kIsWindows;
  m.attr("IS_LINUX") = kIsLinux;
  m.attr("IS_MAC") = kIsMac;
  m.attr("SERVER_FILENAME") = std::string(kServerFilename);
  m.attr("DEFAULT_EXTENSION") = std::string(kDefaultExtension);
  m.attr("METADATA") = std::string(kMetadata);
  m.attr("SHUTDOWN") = std::string(kShutdown);
  m.attr("OK") = kOk;
  m.attr("ERROR") = kError;
}

}  // namespace tessel
