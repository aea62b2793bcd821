// The request protocol of the server host: the exchange-file announcement, the metadata
// request, device creation through the device factory, device operations invoked by name
// through each device's remote operation table, and the shutdown request. Arguments and
// results travel through the announced exchange file in pickle format; a failed GET answers 500
// with the JSON error body. Runs on the serving thread only and never calls into Python.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/remote.h"
#include "common/value.h"
#include "server/http.h"

namespace tessel::server {

class RequestHandler {
 public:
  // library_path: the hosted library's path, answered by the metadata request. factory: makes
  // devices for "instantiate_daq_object"; empty when the server has no DAQ layer.
  // request_stop: asks the serving loop to stop and waits until it has ended; the shutdown
  // request calls it from a detached thread.
  RequestHandler(std::string library_path, DeviceFactory factory,
                 std::function<void()> request_stop);

  // Handles one request read from conn and answers it there (the shutdown request gets no
  // answer at all). Never throws: every failure becomes the answer.
  void handle(const http::Request& request, http::Connection& conn);

 private:
  void handle_post(std::string_view target, http::Connection& conn);
  void handle_get(std::string_view target, http::Connection& conn);
  // The result of a GET; throws the failure with the call it is reported at.
  Value result_of(std::string_view target);
  Value invoke(std::string_view target, const Value& args, const Value& kwargs);
  // The announced exchange file's path; raises when there has been no announcement.
  const std::string& exchange_path() const;
  // Reads the whole announced exchange file into file_data_.
  void read_exchange_file();
  // Replaces the exchange file's content by result, pickled with the announced protocol.
  void write_exchange_file(const Value& result);

  std::string library_path_;
  DeviceFactory factory_;
  std::function<void()> request_stop_;
  std::optional<int> pickle_protocol_;
  std::optional<std::string> pickle_path_;
  // Every device made so far with the id it was made for, in order; never shrinks.
  std::vector<std::pair<std::unique_ptr<RemoteObject>, Value>> daq_objects_list_;
  // Buffers reused from request to request.
  std::string file_data_;
  std::string pickled_;
};

}  // namespace tessel::server
