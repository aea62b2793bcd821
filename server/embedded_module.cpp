#include "server/embedded_module.h"

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/python_constants.h"
#include "common/python_errors.h"
#include "common/text.h"
#include "loader/load_library.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tessel::server {
namespace {

constexpr const char* kModuleName = "ovra.tessel";

// What ovra.tessel.LoadLibrary wraps: the loaded library and the Python object standing for it.
struct LoadedLibrary {
  std::unique_ptr<LoadLibrary> loader;
  py::object lib;
};

// A loader option as a Value; options are plain numbers, texts, booleans or None.
Value option_value(py::handle v) {
  if (v.is_none()) return Value();
  if (py::isinstance<py::bool_>(v)) return Value(v.cast<bool>());
  if (py::isinstance<py::int_>(v)) return Value(v.cast<long long>());
  if (py::isinstance<py::float_>(v)) return Value(v.cast<double>());
  if (py::isinstance<py::str>(v)) return Value(from_python(v));
  throw type_error(std::string("unsupported option value of type ") +
                   from_python(py::type::of(v).attr("__name__")));
}

// The path argument of LoadLibrary as text: a path object becomes its text with forward slashes
// (a pathlib path through as_posix(); any other path object as it names itself).
std::optional<std::string> path_text(py::handle path) {
  if (path.is_none()) return std::nullopt;
  if (py::isinstance<py::str>(path)) return from_python(path);
  py::module_ os = py::module_::import("os");
  if (py::isinstance(path, os.attr("PathLike"))) {
    if (py::hasattr(path, "as_posix")) return from_python(path.attr("as_posix")());
    return from_python(os.attr("fsdecode")(path));
  }
  throw type_error("path must be a str or an os.PathLike object, not " +
                   from_python(py::type::of(path).attr("__name__")));
}

// A plain Python class built from C++ (so that Python subclasses behave like subclasses of any
// Python class), with the given members.
py::object make_class(const char* name, py::dict members) {
  members["__module__"] = kModuleName;
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      name, py::make_tuple(), members);
}

// A C++ function as a method of a class built by make_class.
py::object method(py::cpp_function f) {
  PyObject* m = PyInstanceMethod_New(f.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

py::object property(py::cpp_function getter) {
  return py::module_::import("builtins").attr("property")(getter);
}

// The three classes of a loaded native library, after its calling convention, each with _name
// (the path) and _handle (the dlopen handle) so that ctypes can adopt the library.
py::dict library_classes() {
  py::dict classes;
  for (const char* name : {"CDLL", "WinDLL", "OleDLL"}) {
    py::dict members;
    members["__doc__"] = std::string("A native library loaded as ") + name + ".";
    members["__repr__"] = method(py::cpp_function([](py::handle self) {
      const std::string kind = from_python(py::type::of(self).attr("__name__"));
      const std::string path = from_python(self.attr("_name"));
      char tail[64];
      std::snprintf(tail, sizeof tail, ", handle %llx at %#llx>",
                    self.attr("_handle").cast<unsigned long long>(),
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(self.ptr())));
      return "<" + kind + " " + quoted_form(path) + tail;
    }));
    classes[name] = make_class(name, members);
  }
  return classes;
}

LoaderContext loader_context() {
  LoaderContext context;
  for (py::handle entry : py::module_::import("sys").attr("path"))
    if (py::isinstance<py::str>(entry)) context.module_search_path.push_back(from_python(entry));
  context.log = [](const char* logger, int level, const std::string& message) {
    py::module_::import("logging").attr("getLogger")(logger).attr("log")(level, to_python(message));
  };
  return context;
}

void add_load_library(py::module_& m) {
  py::dict lib_classes = library_classes();
  py::class_<LoadedLibrary>(m, "LoadLibrary",
                            "Loads a shared library by path or name as one of the library kinds.")
      .def(py::init([lib_classes](py::handle path, py::handle libtype, py::kwargs options) {
             Value::Entries entries;
             for (auto [key, value] : options)
               entries.emplace_back(from_python(key), option_value(value));
             std::optional<std::string> kind;
             if (!libtype.is_none()) kind = from_python(libtype);
             auto loaded = std::make_unique<LoadedLibrary>();
             loaded->loader =
                 std::make_unique<LoadLibrary>(path_text(path), kind, entries, loader_context());
             const NativeLibrary& native = loaded->loader->lib();
             loaded->lib = lib_classes[native.type_name()]();
             loaded->lib.attr("_name") = to_python(native.path());
             loaded->lib.attr("_handle") = reinterpret_cast<uintptr_t>(native.handle());
             return loaded;
           }),
           "path"_a, "libtype"_a = py::none())
      .def_property_readonly("lib", [](const LoadedLibrary& l) { return l.lib; })
      .def_property_readonly("path", [](const LoadedLibrary& l) { return to_python(l.loader->path()); })
      .def_property_readonly("assembly", [](const LoadedLibrary&) { return py::none(); })
      .def("__repr__", [](const LoadedLibrary& l) { return to_python(l.loader->repr()); });
}

// The arguments of Server32.__init__(self, path, libtype, host, port, quiet, **options), bound
// with Python's rules and messages; every keyword that names no parameter is a loader option.
struct InitArguments {
  py::object self, path, libtype, host, port, quiet;
  py::dict options;
};

InitArguments bind_init_arguments(const py::args& args, const py::kwargs& kwargs) {
  static const char* const kNames[] = {"self", "path", "libtype", "host", "port", "quiet"};
  constexpr std::size_t kCount = std::size(kNames);
  const std::string function = "Server32.__init__()";
  if (args.size() > kCount)
    throw type_error(function + " takes 6 positional arguments but " + std::to_string(args.size()) +
                     " were given");
  py::object bound[kCount];
  for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
  InitArguments out;
  for (auto [key, value] : kwargs) {
    const std::string name = from_python(key);
    std::size_t i = 1;
    while (i < kCount && name != kNames[i]) ++i;
    if (i == kCount) {
      out.options[key] = value;
    } else if (bound[i]) {
      throw type_error(function + " got multiple values for argument '" + name + "'");
    } else {
      bound[i] = py::reinterpret_borrow<py::object>(value);
    }
  }
  std::vector<std::string> missing;
  for (std::size_t i = 1; i < kCount; ++i)
    if (!bound[i]) missing.push_back("'" + std::string(kNames[i]) + "'");
  if (!missing.empty()) {
    std::string list = missing.back();
    if (missing.size() > 1) {
      list = missing.front();
      for (std::size_t i = 1; i + 1 < missing.size(); ++i) list += ", " + missing[i];
      list += " and " + missing.back();
    }
    throw type_error(function + " missing " + std::to_string(missing.size()) + " required positional argument" +
                     (missing.size() > 1 ? "s: " : ": ") + list);
  }
  out.self = bound[0];
  out.path = bound[1];
  out.libtype = bound[2];
  out.host = bound[3];
  out.port = bound[4];
  out.quiet = bound[5];
  return out;
}

// The port argument as a number: an int, or text parse_port accepts.
int64_t port_number(py::handle port) {
  if (py::isinstance<py::str>(port)) return parse_port(from_python(port));
  if (!py::isinstance<py::int_>(port))
    throw type_error("port must be an int or a str, not " +
                     from_python(py::type::of(port).attr("__name__")));
  // Numbers beyond 64 bits are as far out of range as any other non-port.
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
  return overflow > 0 ? INT64_MAX : overflow < 0 ? -1 : number;
}

void add_server32(py::module_& m, DeviceFactory factory) {
  py::class_<Server32Host>(m, "_Server32Host", "The listening socket and serving loop of a Server32.");
  py::object load_library = m.attr("LoadLibrary");
  py::dict members;
  members["__doc__"] =
      "Base class of a server module's server class: Server32(path, libtype, host, port, quiet, "
      "**kwargs) loads the hosted library (kwargs are the loader's options), then listens for "
      "requests on host:port.";
  // Stores the quiet flag, loads the library, converts the port, then binds the socket: a
  // library that fails to load never opens the port.
  members["__init__"] = method(py::cpp_function(
      [load_library, factory](const py::args& args, const py::kwargs& kwargs) {
        const InitArguments a = bind_init_arguments(args, kwargs);
        a.self.attr("_quiet") = py::bool_(a.quiet);
        py::object library = load_library(a.path, a.libtype, **a.options);
        a.self.attr("_library") = library;
        const int64_t port = port_number(a.port);
        if (!py::isinstance<py::str>(a.host))
          throw type_error("host must be a str, not " +
                           from_python(py::type::of(a.host).attr("__name__")));
        auto server = std::make_unique<Server32Host>(from_python(library.attr("path")),
                                                     from_python(a.host), port, factory);
        a.self.attr("_server") = py::cast(std::move(server));
      },
      py::name("Server32.__init__")));  // not "__init__": pybind11 treats that name as its own constructors
  members["assembly"] = property(py::cpp_function(
      [](py::handle self) { return self.attr("_library").attr("assembly"); }));
  members["lib"] =
      property(py::cpp_function([](py::handle self) { return self.attr("_library").attr("lib"); }));
  members["path"] =
      property(py::cpp_function([](py::handle self) { return self.attr("_library").attr("path"); }));
  members["quiet"] = property(py::cpp_function([](py::handle self) { return self.attr("_quiet"); }));
  m.attr("Server32") = make_class("Server32", members);
}

}  // namespace

py::str to_python(std::string_view text) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string from_python(py::handle text) {
  py::str s(text);
  PyObject* bytes = PyUnicode_EncodeFSDefault(s.ptr());
  if (!bytes) {  // a lone surrogate that stands for no byte: show it escaped
    PyErr_Clear();
    bytes = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace");
    if (!bytes) throw py::error_already_set();
  }
  return py::reinterpret_steal<py::bytes>(bytes);
}

void install_ovra_tessel(DeviceFactory factory) {
  register_error_translator();
  py::module_ sys = py::module_::import("sys");
  auto parent = py::reinterpret_steal<py::module_>(PyModule_New("ovra"));
  parent.attr("__path__") = py::list();
  parent.attr("__doc__") = "Tessel's server-side package: only the built-in module tessel.";
  auto m = py::reinterpret_steal<py::module_>(PyModule_New(kModuleName));
  m.attr("__doc__") = "Tessel's built-in server module: Server32, LoadLibrary and the constants.";
  add_package_constants(m);
  add_load_library(m);
  add_server32(m, std::move(factory));
  parent.attr("tessel") = m;
  sys.attr("modules")["ovra"] = parent;
  sys.attr("modules")[kModuleName] = m;
}

Server32Host* host_of(py::handle instance) {
  py::object server = py::getattr(instance, "_server", py::none());
  if (!py::isinstance<Server32Host>(server)) return nullptr;
  return &server.cast<Server32Host&>();
}

}  // namespace tessel::server
