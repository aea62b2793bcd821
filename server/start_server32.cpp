/*
 * Starts the server inside an embedded interpreter. start parses the command line with argparse,
 * extends sys.path and PATH, and imports the named module. It then finds the module's Server32
 * subclass, builds it with host, port, quiet and the --kwargs options, and hands its host to
 * serve. Each start-up failure goes through startup_failure, which writes its lines to stderr and
 * returns -1. start_server32 turns SystemExit into its status and other exceptions into the
 * interpreter's report. serve never returns; it ends the process with _Exit once the loop stops.
 */
#include "server/start_server32.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/constants.h"
#include "common/error.h"
#include "common/text.h"
#include "server/embedded_module.h"
#include "server/server32.h"
#include "server/start_options.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tessel::server {
namespace {

constexpr const char* kCannotStart = "Cannot start the 32-bit server.";

// Everything Python has buffered goes out first, so that lines written from C++ keep their order.
void flush_python() {
  py::module_ sys = py::module_::import("sys");
  for (const char* name : {"stdout", "stderr"}) {
    // getattr with a None default covers an interpreter whose sys.stdout or sys.stderr is missing
    // or set to None.
    py::object stream = py::getattr(sys, name, py::none());
    if (stream.is_none()) continue;
    // A failing flush is ignored, so a broken stream cannot turn a message into a new failure.
    try {
      stream.attr("flush")();
    } catch (const py::error_already_set&) {
    }
  }
}

void write(std::FILE* stream, std::string_view text) {
  flush_python();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A start-up failure message: its lines, each ended by a line break, then one empty line.
int startup_failure(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // The extra "\n" makes the empty line that ends every failure message.
  write(stderr, text + "\n");
  return -1;
}

// The lines that show how a server class must call the Server32 constructor.
std::vector<std::string> syntax_lines(const std::string& cls) {
  return {"The '" + cls + "' class must be defined with the following syntax:",
          "",
          "class " + cls + "(Server32):",
          "    def __init__(self, host, port, quiet, **kwargs):",
          "        super(" + cls + ", self).__init__(path, libtype, host, port, quiet, **kwargs)",
          ""};
}

py::object build_parser() {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = std::string(kServerFilename),
      "description"_a =
          "Starts a 32-bit Python interpreter which allows for inter-process communication via a "
          "client-server protocol -- i.e., calling a 32-bit process (server) from a 64-bit "
          "process (client).");
  py::object add = parser.attr("add_argument");
  add("-m", "--module",
      "help"_a = "the name of the Python module to run on the 32-bit server (the module must "
                 "contain a class that is a subclass of ovra.tessel.Server32)");
  add("-s", "--append-sys-path",
      "help"_a = "append path(s) to the sys.path variable on the 32-bit server, e.g., -s "
                 "D:\\path\\to\\my_scripts, or for multiple paths separate each path by a "
                 "semi-colon, e.g., -s D:\\path\\to\\my_scripts;D:\\lib");
  add("-e", "--append-environ-path",
      "help"_a = "append path(s) to the os.environ['PATH'] variable on the 32-bit server, e.g., "
                 "-e D:\\code\\bin, or for multiple paths separate each path by a semi-colon, "
                 "e.g., -e D:\\code\\bin;D:\\lib");
  add("-H", "--host", "default"_a = "127.0.0.1",
      "help"_a = "the IP address of the host [default: 127.0.0.1]");
  // Without -p the port stays the integer 8080, while a given -p arrives as text. The server class
  // receives either one as it is.
  add("-p", "--port", "default"_a = 8080, "help"_a = "the port to open on the host [default: 8080]");
  add("-q", "--quiet", "action"_a = "store_true",
      "help"_a = "whether to hide sys.stdout messages on the server [default: False]");
  add("-v", "--version", "action"_a = "store_true",
      "help"_a = "show the Python version that the server is running on and exit");
  add("-i", "--interactive", "action"_a = "store_true",
      "help"_a = "start a 32-bit interactive Python console and exit");
  add("-k", "--kwargs",
      "help"_a = "keyword arguments that are passed to the constructor of the "
                 "ovra.tessel.Server32 subclass as \"key=value;\" pairs, e.g., -k "
                 "a=-2;b=3.14;c=whatever;d=[1,2,3]");
  return parser;
}

std::string python_version() {
  return "Python " + from_python(py::module_::import("sys").attr("version"));
}

// Appends the absolute form of every non-empty ";"-separated piece of value: to the module
// search path, or to PATH after the platform's path separator.
void extend_paths(py::handle append_sys_path, py::handle append_environ_path) {
  py::module_ sys = py::module_::import("sys"), os = py::module_::import("os");
  py::object abspath = os.attr("path").attr("abspath");
  // Empty pieces, as from "a;;b" or a trailing ";", are skipped. Each kept piece is made absolute
  // against the current directory.
  if (!append_sys_path.is_none())
    for (py::handle piece : append_sys_path.attr("split")(";"))
      if (py::len(piece)) sys.attr("path").attr("append")(abspath(piece));
  if (!append_environ_path.is_none()) {
    py::object environ = os.attr("environ");
    for (py::handle piece : append_environ_path.attr("split")(";")) {
      if (!py::len(piece)) continue;
      // PATH is read again for each piece, so several pieces accumulate in their given order.
      py::object current = environ.attr("get")("PATH", "");
      // No PATH, or an empty one, gets the piece alone: a leading separator would put the
      // current directory on the search.
      environ["PATH"] = py::len(current) ? current + os.attr("pathsep") + abspath(piece)
                                         : abspath(piece);
    }
  }
}

int run_console() {
  py::module_ sys = py::module_::import("sys");
  // readline is tried only when stdin is a terminal, and its absence is ignored.
  if (sys.attr("stdin").attr("isatty")().cast<bool>()) {
    try {
      py::module_::import("readline");  // line editing, where the console is a terminal
    } catch (const py::error_already_set&) {
    }
  }
  py::module_::import("code").attr("interact")(
      "banner"_a = python_version() +
                   "\nType exit() or quit() or <CTRL+Z then Enter> to terminate the console.",
      "exitmsg"_a = "");
  return 0;
}

// The server class of module: the first, by name in code-point order, of the classes it holds
// under a name other than "Server32" that are Server32 or derived from it.
py::object find_server_class(py::handle module) {
  py::object server32 = py::module_::import("ovra.tessel").attr("Server32");
  // Sorting makes the choice independent of definition order: if classes "B" and "A" both qualify,
  // "A" wins. The whole namespace is scanned, so an imported subclass counts too.
  py::list names = py::module_::import("builtins").attr("sorted")(module.attr("__dict__"));
  for (py::handle name : names) {
    if (!py::isinstance<py::str>(name) || from_python(name) == "Server32") continue;
    py::object value = module.attr("__dict__")[name];
    // PyObject_IsSubclass returns -1 on error, so only a plain 1 selects the class.
    if (PyType_Check(value.ptr()) && PyObject_IsSubclass(value.ptr(), server32.ptr()) == 1)
      return value;
  }
  return py::none();
}

// From here on standard output goes nowhere; sys.stdout keeps writing to descriptor 1.
void discard_stdout() {
  flush_python();
  std::fflush(stdout);
  // Python's and C++'s buffers are flushed first so text written before the switch is not lost. If
  // /dev/null cannot be opened, output stays as it was.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

[[noreturn]] void serve(Server32Host& host, const std::string& host_text, const std::string& port_text) {
  std::optional<Error> failure;
  Server32Host::Ending ending = Server32Host::Ending::Stopped;
  // The scope is set before the lock is released. Because _Exit ends the process without
  // unwinding, its destructor never runs.
  const Server32Host::InterruptScope interrupts(host);
  // An interrupt that the interpreter caught before the loop's handler took over counts too.
  if (PyErr_CheckSignals() != 0) {
    // PyErr_CheckSignals runs pending Python signal handlers. Only a KeyboardInterrupt counts as
    // an interrupt; any other exception is cleared and serving goes ahead.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) ending = Server32Host::Ending::Interrupted;
    PyErr_Clear();
  }
  if (ending != Server32Host::Ending::Interrupted) {
    // The interpreter's lock is released for the whole loop, which makes no Python calls.
    py::gil_scoped_release no_python;
    try {
      ending = host.serve_forever();
    } catch (const Error& e) {
      // The failure is recorded rather than rethrown, so the stopped line is still written and the
      // exit status is still 0.
      failure = e;
    } catch (const std::exception& e) {
      failure = Error("RuntimeError", e.what());
    }
  }
  if (ending == Server32Host::Ending::Interrupted) write(stdout, "KeyboardInterrupt -- ");
  if (failure) write(stderr, failure->kind() + ": " + failure->message() + "\n");
  host.close();
  write(stdout, "Stopped http://" + host_text + ":" + port_text + "\n");
  // Every C stream is flushed here because _Exit skips stream flushing, destructors and
  // interpreter finalisation.
  std::fflush(nullptr);
  std::_Exit(0);
}

int start() {
  py::module_ sys = py::module_::import("sys");
  py::module_ os = py::module_::import("os");
  const py::list argv = sys.attr("argv");
  py::list options;
  // argv[0] is dropped and the rest is passed to parse_args explicitly.
  for (std::size_t i = 1; i < argv.size(); ++i) options.append(argv[i]);
  const py::object args = build_parser().attr("parse_args")(options);

  // --version is answered before any path or module is touched.
  if (py::bool_(args.attr("version"))) {
    write(stdout, python_version() + "\n");
    return 0;
  }

  // The current directory goes at the end of sys.path, after the interpreter's own entries.
  sys.attr("path").attr("append")(os.attr("path").attr("abspath")(os.attr("getcwd")()));
  const py::object module_arg = args.attr("module");
  const std::optional<std::string> module =
      module_arg.is_none() ? std::nullopt : std::optional(from_python(module_arg));
  // A missing -m is treated as "", which gives an empty directory. For example, "-m
  // C:\\mods\\dev.py" appends "C:\\mods" and later imports "dev".
  const ModuleName module_name = normalise_module(module.value_or(""));
  if (!module_name.directory.empty())
    sys.attr("path").attr("append")(to_python(module_name.directory));
  extend_paths(args.attr("append_sys_path"), args.attr("append_environ_path"));

  // The console gets the same extended paths but needs no module, because the module check comes
  // later.
  if (py::bool_(args.attr("interactive"))) return run_console();

  const py::object kwargs_arg = args.attr("kwargs");
  py::dict kwargs;
  // Each keyword value is passed as text; any conversion is up to the server class.
  if (!kwargs_arg.is_none())
    for (const auto& [key, value] : parse_kwargs(from_python(kwargs_arg)))
      kwargs[to_python(key)] = to_python(value);

  if (!module || module->empty())
    return startup_failure({"You must specify a Python module to run on the 32-bit server.",
                            "For example: " + std::string(kServerFilename) + " -m my_module.py",
                            kCannotStart});
  const std::string& name = module_name.name;
  if (name.empty())
    return startup_failure({"ImportError: " + quoted_form(*module) + " names no module (its last path component is empty)",
                            kCannotStart});
  // A name such as ".dev" would be a relative import, which import_module cannot do without a
  // package.
  if (name.front() == '.')
    return startup_failure({"ImportError: " + name, "Cannot perform relative imports.", kCannotStart});

  py::object server_module;
  try {
    server_module = py::module_::import("importlib").attr("import_module")(to_python(name));
  } catch (const py::error_already_set& e) {
    // Only ModuleNotFoundError is reported as a missing module. Other import failures, such as a
    // module that raises, go on to start_server32, where the interpreter prints them.
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    std::vector<std::string> lines = {
        "ImportError: " + from_python(e.value()),
        "The missing module must be in sys.path (see the --append-sys-path option)",
        "The paths in sys.path are:"};
    const py::list path = sys.attr("path");
    // The listing starts at the third entry of sys.path. When there are two or fewer entries, an
    // indented empty line stands in its place.
    for (std::size_t i = 2; i < path.size(); ++i) lines.push_back("  " + from_python(path[i]));
    if (path.size() <= 2) lines.push_back("  ");
    lines.push_back(kCannotStart);
    return startup_failure(lines);
  }

  const py::object cls = find_server_class(server_module);
  if (cls.is_none())
    return startup_failure({"AttributeError: module " + name + ".py",
                            "Module does not contain a class that is a subclass of Server32.",
                            kCannotStart});
  const std::string class_name = from_python(cls.attr("__name__"));

  const bool quiet = py::bool_(args.attr("quiet"));
  // quiet takes effect before the class is built, so output from the constructor is discarded too.
  if (quiet) discard_stdout();

  const py::object host_arg = args.attr("host"), port_arg = args.attr("port");
  py::object server;
  try {
    server = cls(host_arg, port_arg, quiet, **kwargs);
  } catch (const py::error_already_set& e) {
    // Only Exception subclasses are reported here. Others, such as KeyboardInterrupt or
    // SystemExit, propagate to start_server32.
    if (!e.matches(PyExc_Exception)) throw;
    const std::string kind = from_python(e.type().attr("__name__"));
    const std::string message = from_python(e.value());
    std::vector<std::string> lines = {kind + ": " + message};
    // A TypeError that mentions __init__ points to a wrong constructor signature, so the required
    // syntax is shown with it.
    if (kind == "TypeError" && message.find("__init__") != std::string::npos)
      for (std::string& line : syntax_lines(class_name)) lines.push_back(std::move(line));
    lines.push_back(kCannotStart);
    return startup_failure(lines);
  }

  Server32Host* host = host_of(server);
  // A subclass whose constructor skipped the base call lacks _library or yields no host. Either
  // case is reported as super() never being called.
  if (!py::hasattr(server, "_library") || !host) {
    std::vector<std::string> lines = {"The super() method was never called."};
    for (std::string& line : syntax_lines(class_name)) lines.push_back(std::move(line));
    lines.push_back(kCannotStart);
    return startup_failure(lines);
  }

  const std::string host_text = from_python(host_arg), port_text = from_python(port_arg);
  const std::string path = from_python(server.attr("path"));
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is shown. For
  // example, "/srv/lib.so" shows 'lib.so'.
  write(stdout, python_version() + "\n" + "Serving " + quoted_form(path.substr(path.rfind('/') + 1)) +
                    " on http://" + host_text + ":" + port_text + "\n");
  serve(*host, host_text, port_text);
}

// The exit status that SystemExit asks for, as the interpreter computes it.
int exit_status(const py::error_already_set& e) {
  const py::object code = e.value().attr("code");
  if (code.is_none()) return 0;
  if (py::isinstance<py::int_>(code)) {
    int overflow = 0;
    const long long status = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    // Integers beyond the long long range give -1; others are narrowed to int.
    return overflow ? -1 : static_cast<int>(status);
  }
  // A non-integer code, such as a message string, is printed to stderr and gives status 1.
  write(stderr, from_python(code) + "\n");
  return 1;
}

}  // namespace

int start_server32() {
  try {
    return start();
  } catch (const py::error_already_set& e) {
    if (e.matches(PyExc_SystemExit)) {
      const int status = exit_status(e);
      flush_python();
      return status;
    }
    // A fault in the server module's own code (or anything else unforeseen): the interpreter's
    // own report of it, then the last line of every start-up failure.
    py::error_already_set failure = e;
    failure.restore();
    PyErr_Print();
    return startup_failure({kCannotStart});
  } catch (const Error& e) {
    // An Error thrown from the C++ side during start-up is shown as "kind: message".
    return startup_failure({e.kind() + ": " + e.message(), kCannotStart});
  }
}

}  // namespace tessel::server
