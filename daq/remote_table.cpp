/*
 * Builds the process-wide map from operation name to entry out of the device's and each group's
 * declarations, and wraps each body so it receives the DAQDevice. The map is built on the first
 * lookup and is not changed after that.
 */
#include "daq/remote_table.h"

#include <map>
#include <stdexcept>

#include "daq/daqdevice.h"

namespace tessel::daq {

RemoteOperation remote(std::string name, std::vector<Param> params, OperationBody body,
                       std::source_location where) {
  CallSite site = CallSite::here(name, where);
  return {std::move(name), std::move(params),
          [body](RemoteObject& self, std::vector<Value>& args) {
            // The body takes a DAQDevice, so self is cast down to one; the object passed in must
            // be a DAQDevice.
            return body(static_cast<DAQDevice&>(self), args);
          },
          std::move(site)};
}

namespace {

using Table = std::map<std::string, RemoteOperation, std::less<>>;

Table build_table() {
  Table table;
  for (OperationList group :
       {DAQDevice::session_operations(), DigitalMethods::remote_operations(),
        AnalogMethods::remote_operations(), MemoryMethods::remote_operations(),
        StreamingMethods::remote_operations()}) {
    for (RemoteOperation& op : group) {
      const std::string name = op.name;
      // A name that is already present stops the build with logic_error instead of letting one
      // entry replace another.
      if (!table.emplace(name, std::move(op)).second)
        throw std::logic_error("two DAQDevice operations are named " + name);
    }
  }
  return table;
}

}  // namespace

const RemoteOperation* find_remote_operation(std::string_view name) {
  // Initialized on the first call only, with concurrent first callers waiting for it.
  static const Table table = build_table();
  const auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace tessel::daq
