// The Python extension ovra.tessel for 64-bit callers: Client64 (subclassable), its free
// functions, Server32's class-level operations, the failure kinds and the package constants.
// Network waits run with the GIL released.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "client/client64.h"
#include "client/http_connection.h"
#include "client/python_values.h"
#include "common/python_constants.h"
#include "common/python_errors.h"

namespace py = pybind11;
using namespace tessel;

namespace {

// The failure kinds defined in Python, so that they derive from OSError and
// http.client.HTTPException. Server32Error's message follows server32_error_message.
constexpr const char* kExceptionClasses = R"(
import http.client as _http_client


class ConnectionTimeoutError(OSError):
    """The 32-bit server's port did not come into use before the start-up deadline."""


class ResponseTimeoutError(OSError):
    """No answer to a request of the 32-bit server arrived within the RPC time-out."""


class Server32Error(_http_client.HTTPException):
    """A failure reported by the 32-bit server: value (the message), name (the server-side
    failure kind, or None) and traceback (the server's traceback line, or None)."""

    def __init__(self, value, name=None, traceback=None):
        super().__init__(_server32_error_message(value, name, traceback))
        self._value = value
        self._name = name
        self._traceback = traceback

    @property
    def value(self):
        return self._value

    @property
    def name(self):
        return self._name

    @property
    def traceback(self):
        return self._traceback
)";

// Types looked up once at import and kept for the life of the process (never released, so
// nothing is torn down after the interpreter has gone).
struct PythonKinds {
  PyObject* connection_timeout;
  PyObject* response_timeout;
  PyObject* server32_error;
};
// Set once by the module initialiser; translate dereferences it without a null check.
PythonKinds* kinds = nullptr;

void raise_error(const Error& e) {
  // A kind naming an exception class in http.client, such as "RemoteDisconnected" or
  // "BadStatusLine", is raised as that class; other kinds use python_exception_type.
  py::object http_client = py::module_::import("http.client");
  py::object type = python_exception_type(e.kind());
  if (py::hasattr(http_client, e.kind().c_str())) {
    py::object candidate = http_client.attr(e.kind().c_str());
    // Only an exception class is used; a same-named function or constant in http.client is
    // ignored.
    if (PyExceptionClass_Check(candidate.ptr())) type = candidate;
  }
  PyErr_SetString(type.ptr(), e.what());
}

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const Server32Error& e) {
    // The Python class is called, so its message comes from _server32_error_message and value,
    // name and traceback stay available as attributes.
    py::object error = py::reinterpret_borrow<py::object>(kinds->server32_error)(
        e.value(), py::cast(e.name()), py::cast(e.traceback()));
    PyErr_SetObject(kinds->server32_error, error.ptr());
  } catch (const ConnectionTimeoutError& e) {
    PyErr_SetString(kinds->connection_timeout, e.what());
  } catch (const ResponseTimeoutError& e) {
    PyErr_SetString(kinds->response_timeout, e.what());
  } catch (const JsonDecodeError& e) {
    py::object type = py::module_::import("json").attr("JSONDecodeError");
    // json.JSONDecodeError takes the message, the document as str and the position; the bytes are
    // decoded with replacement so invalid UTF-8 cannot make the translation fail.
    py::object error = type(e.what(), py::bytes(e.document()).attr("decode")("utf-8", "replace"),
                            e.position());
    PyErr_SetObject(type.ptr(), error.ptr());
  } catch (const Error& e) {
    raise_error(e);
  }
}

// Writes the client's lines through sys.stdout / sys.stderr (so they stay in order with the
// program's own output) and its warning through the warnings module.
void report_to_python(Channel channel, const std::string& line) {
  py::gil_scoped_acquire gil;
  // Any Python error already pending is set aside and restored on exit, so reporting neither loses
  // it nor trips over it.
  py::error_scope keep_pending_error;
  try {
    if (channel == Channel::Warning) {
      // A zero result means the warning was issued or filtered out; nonzero means a filter raised
      // it.
      if (PyErr_WarnEx(PyExc_UserWarning, line.c_str(), 1) == 0) return;
      PyErr_Clear();  // a filter turned the warning into an error: show it plainly instead
    } else {
      py::object stream =
          py::module_::import("sys").attr(channel == Channel::Output ? "stdout" : "stderr");
      // sys.stdout or sys.stderr may be None; then, and on any Python error, the line falls back
      // to report_to_standard_streams.
      if (!stream.is_none()) {
        stream.attr("write")(line + "\n");
        stream.attr("flush")();
        return;
      }
    }
  } catch (py::error_already_set&) {
    PyErr_Clear();
  }
  report_to_standard_streams(channel, line);
}

// A path option: None, one str, or a list or tuple of str.
std::vector<std::string> path_list(py::handle value, const char* name) {
  const auto refuse = [&] { return py::type_error(std::string(name) + " must be a str, list or tuple"); };
  if (value.is_none()) return {};
  // A single str is one path, not a sequence of characters.
  if (py::isinstance<py::str>(value)) return {py::cast<std::string>(value)};
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) throw refuse();
  std::vector<std::string> out;
  for (py::handle item : value) {
    // For example "append_sys_path must hold str items, not int".
    if (!py::isinstance<py::str>(item))
      throw py::type_error(std::string(name) + " must hold str items, not " +
                           std::string(py::str(py::type::handle_of(item).attr("__name__"))));
    out.push_back(py::cast<std::string>(item));
  }
  return out;
}

Client64* make_client(const std::string& module32, const std::string& host,
                      std::optional<int> port, double timeout, bool quiet,
                      py::object append_sys_path, py::object append_environ_path,
                      std::optional<double> rpc_timeout, py::kwargs kwargs) {
  server32_executable(true);  // its failure comes before the type checks of the paths
  Client64Options options;
  options.host = host;
  options.port = port;
  options.timeout = timeout;
  options.quiet = quiet;
  options.append_sys_path = path_list(append_sys_path, "append_sys_path");
  options.append_environ_path = path_list(append_environ_path, "append_environ_path");
  options.rpc_timeout = rpc_timeout;
  // Extra keyword arguments are kept as name and str(value), so a value of any type is accepted as
  // its text.
  for (auto [name, value] : kwargs)
    options.kwargs.emplace_back(py::cast<std::string>(name), std::string(py::str(value)));
  // The caller's sys.path entries are copied as str, whatever their type.
  for (py::handle entry : py::module_::import("sys").attr("path"))
    options.caller_sys_path.push_back(py::str(entry));
  // The constructor below runs with the GIL released, which is why report_to_python acquires it
  // itself.
  options.reporter = report_to_python;
  py::gil_scoped_release release;
  // pybind11's factory init takes ownership of the returned pointer as the object's holder.
  return new Client64(module32, std::move(options));
}

py::object request32(Client64& client, const std::string& method32, py::args args,
                     py::kwargs kwargs) {
  // Everything is converted before anything is written or sent.
  Value::Items items;
  for (py::handle a : args) items.push_back(value_from_python(a));
  Value::Entries entries;
  for (auto [name, value] : kwargs)
    entries.emplace_back(py::cast<std::string>(name), value_from_python(value));
  Value result;
  {
    // The GIL is released only around the round trip; the result is converted back after the scope
    // has re-acquired it.
    py::gil_scoped_release release;
    result = client.request32(method32, std::move(items), std::move(entries));
  }
  return value_to_python(result);
}

}  // namespace

PYBIND11_MODULE(tessel, m) {
  m.doc() = "Tessel for 64-bit callers: start, drive and stop the 32-bit server.";
  add_package_constants(m);
  m.def("_server32_error_message", &server32_error_message, py::arg("value"),
        py::arg("name") = py::none(), py::arg("traceback") = py::none());
  // Runs after _server32_error_message is defined, because Server32Error's constructor looks it up
  // by name in this namespace.
  py::exec(kExceptionClasses, m.attr("__dict__"));
  // Each class keeps one leaked reference, so the pointers in kinds stay valid even if the module
  // attribute is rebound or deleted.
  const auto keep = [&](const char* name) { return py::object(m.attr(name)).release().ptr(); };
  kinds = new PythonKinds{keep("ConnectionTimeoutError"), keep("ResponseTimeoutError"),
                          keep("Server32Error")};
  // Registered only after kinds is filled in.
  py::register_exception_translator(translate);

  // Only read-only settings are exposed; Python code cannot send requests through this object.
  py::class_<HttpConnection>(m, "HTTPConnection",
                             "The client's connection settings: host, port and timeout.")
      .def_property_readonly("host", &HttpConnection::host)
      .def_property_readonly("port", &HttpConnection::port)
      .def_property_readonly("timeout", &HttpConnection::timeout);

  // dynamic_attr lets instances and subclasses carry arbitrary attributes. shutdown_server32 runs
  // without the GIL, so other Python threads keep going while it waits, and connection uses
  // reference_internal, keeping the Client64 alive while the returned HTTPConnection is
  // referenced.
  py::class_<Client64>(m, "Client64", py::dynamic_attr())
      .def(py::init(&make_client), py::arg("module32"), py::arg("host") = "127.0.0.1",
           py::arg("port") = py::none(), py::arg("timeout") = 40.0, py::arg("quiet") = true,
           py::arg("append_sys_path") = py::none(), py::arg("append_environ_path") = py::none(),
           py::arg("rpc_timeout") = py::none())
      .def("request32", &request32, py::arg("method32"))
      .def("shutdown_server32", &Client64::shutdown_server32, py::arg("kill_timeout") = 10.0,
           py::call_guard<py::gil_scoped_release>())
      .def_property_readonly("host", &Client64::host)
      .def_property_readonly("port", &Client64::port)
      .def_property_readonly("connection", &Client64::connection,
                             py::return_value_policy::reference_internal)
      .def_property_readonly("lib32_path", &Client64::lib32_path)
      .def_property_readonly("metadata",
                             [](const Client64& c) { return value_to_python(c.metadata()); })
      .def("__repr__", [](py::handle self) {
        // The name of self's own type is passed, so a subclass's repr shows its name rather than
        // Client64.
        return self.cast<const Client64&>().repr(py::str(py::type::handle_of(self).attr("__name__")));
      });

  // No call guard: it binds a local socket and does not wait.
  m.def("get_available_port", &get_available_port);
  m.def("port_in_use", &port_in_use, py::arg("port"), py::call_guard<py::gil_scoped_release>());
  m.def("wait_for_server", &wait_for_server, py::arg("host"), py::arg("port"), py::arg("timeout"),
        py::call_guard<py::gil_scoped_release>());

  py::class_<Server32>(m, "Server32", "Runs the 32-bit server executable without a server.")
      .def_static("version", &Server32::version, py::call_guard<py::gil_scoped_release>())
      .def_static("interactive_console", &Server32::interactive_console,
                  py::call_guard<py::gil_scoped_release>());
}
