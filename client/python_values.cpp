/*
 * Converts Python objects to Value recursively, testing kinds in a fixed order, and turns Value
 * trees back into Python objects. Errors are set with PyErr_SetString and raised as
 * error_already_set, so pybind11 passes them to the caller unchanged.
 */
#include "client/python_values.h"

#include <string>

namespace py = pybind11;

namespace tessel {
namespace {

constexpr int kMaxDepth = 1000;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

Value convert(py::handle obj, int depth) {
  // The top object has depth 0 and each list, tuple or dict adds one, so an object found at depth
  // 1001 raises RecursionError.
  if (depth > kMaxDepth)
    raise(PyExc_RecursionError, "an argument for the 32-bit server is nested too deeply");
  PyObject* o = obj.ptr();
  if (o == Py_None) return Value();
  // bool is tested before int because Python's bool is a subclass of int; otherwise True would
  // arrive as the integer 1.
  if (PyBool_Check(o)) return Value(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // A value outside the signed 64-bit range, such as 2**63, sets overflow rather than a Python
    // error.
    if (overflow != 0)
      raise(PyExc_OverflowError, "int too large for the 32-bit server (64-bit signed range)");
    // -1 is also a valid result, so only a pending Python error marks failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value(v);
  }
  if (PyFloat_Check(o)) return Value(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    // A str holding lone surrogates has no UTF-8 form, so data is null and the pending Python
    // error is raised.
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) throw py::error_already_set();
    return Value(std::string(data, static_cast<std::size_t>(size)));
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Value::Items items;
    for (py::handle item : obj) items.push_back(convert(item, depth + 1));
    // Tuples are kept apart from lists so value_to_python rebuilds the same kind.
    return PyList_Check(o) ? Value::list(std::move(items)) : Value::tuple(std::move(items));
  }
  if (PyDict_Check(o)) {
    Value::Entries entries;
    // Entries follow the dict's iteration order.
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(obj)) {
      if (!PyUnicode_Check(key.ptr()))
        raise(PyExc_TypeError, "dict keys sent to the 32-bit server must be str, not " +
                                   type_name(key));
      entries.emplace_back(py::cast<std::string>(key), convert(value, depth + 1));
    }
    return Value::dict(std::move(entries));
  }
  raise(PyExc_TypeError, "cannot send an object of type '" + type_name(obj) + "'" +
                             " to the 32-bit server (only None, bool, int, float, str, list, "
                             "tuple and dict with str keys)");
}

}  // namespace

Value value_from_python(py::handle obj) { return convert(obj, 0); }

py::object value_to_python(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return py::none();
    case Value::Kind::Bool: return py::bool_(v.as_bool());
    case Value::Kind::Int: return py::int_(v.as_int());
    case Value::Kind::Float: return py::float_(v.as_double());
    case Value::Kind::Text: {
      const std::string& t = v.as_text();
      // surrogatepass accepts UTF-8-encoded surrogates; other invalid bytes still raise
      // UnicodeDecodeError.
      PyObject* s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()),
                                         "surrogatepass");
      if (s == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(s);
    }
    case Value::Kind::List: {
      py::list out;
      for (const Value& item : v.items()) out.append(value_to_python(item));
      return out;
    }
    case Value::Kind::Tuple: {
      py::tuple out(v.items().size());
      for (std::size_t i = 0; i < v.items().size(); ++i) out[i] = value_to_python(v.items()[i]);
      return out;
    }
    case Value::Kind::Dict: {
      py::dict out;
      for (const auto& [key, value] : v.entries()) out[py::str(key)] = value_to_python(value);
      return out;
    }
  }
  // Reached only for a kind the switch does not list.
  return py::none();
}

}  // namespace tessel
