// What the server host needs of a hosted object: a table of remote operations, each callable by
// name with positional and keyword arguments, and a factory that makes new objects. The DAQ layer
// supplies both; the server host knows nothing else about devices.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace tessel {

// Where an operation is declared, for the traceback line of a failed request.
struct CallSite {
  std::string file;
  unsigned line = 0;
  std::string function;
  static CallSite here(std::string function,
                       std::source_location loc = std::source_location::current()) {
    return {loc.file_name(), static_cast<unsigned>(loc.line()), std::move(function)};
  }
};

// One parameter: its name, and its default when the caller may leave it out.
struct Param {
  std::string name;
  std::optional<Value> default_value;
};

class RemoteObject;

// One remote operation. call receives exactly one bound value per parameter, in order.
struct RemoteOperation {
  std::string name;
  std::vector<Param> params;
  std::function<Value(RemoteObject& self, std::vector<Value>& args)> call;
  CallSite where;
};

class RemoteObject {
 public:
  virtual ~RemoteObject() = default;
  // The remote operation under name, or nullptr when the object has none by that name.
  virtual const RemoteOperation* operation(std::string_view name) const = 0;
};

// Makes a new hosted object in its initial state. May throw.
using DeviceFactory = std::function<std::unique_ptr<RemoteObject>()>;

// Binds positional arguments args[first..] and keyword arguments kwargs to op's parameters, with
// Python's rules, defaults filled in. Throws Error("TypeError", ...) naming the operation for too
// many positional arguments, an unknown or repeated keyword, or a missing required argument.
std::vector<Value> bind_arguments(const RemoteOperation& op, const Value::Items& args,
                                  std::size_t first, const Value::Entries& kwargs);

}  // namespace tessel
