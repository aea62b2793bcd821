/*
 * Stops a stream by first ending the reader thread through its enable flag, then sending the
 * driver's stop request, which can fail after the reader has ended.
 */
#include "daq/streamingmethods.h"

#include "daq/constants.h"
#include "daq/daqdevice.h"
#include "daq/driver_calls.h"

namespace tessel::daq {

void StreamingMethods::end_reader() {
  DAQDevice& d = device();
  // With no reader, or one whose body has already returned, there is nothing to signal or wait
  // for.
  if (!d.read_thread || !d.read_thread->alive()) return;
  {
    // The flag is cleared before the join because it is how the reader is told to stop; joining
    // first could wait without end.
    std::lock_guard<std::mutex> lock(d.lock_read_stream_thread_enabled);
    d.read_stream_thread_enabled = false;
  }
  d.read_thread->join();
}

void StreamingMethods::stop_analog_input_stream() {
  const int32_t handle = device().open_handle();
  end_reader();
  // The stop request takes a value pointer; this local receives it and is never read.
  double scratch = 0.0;
  check_driver_code(driver::eGet(handle, DAQ_ioSTOP_STREAM, 0, &scratch, 0),
                    "Failed to stop analog input stream.");
}

OperationList StreamingMethods::remote_operations() {
  using A = Arguments;
  return {
      remote("stop_analog_input_stream", {},
             [](DAQDevice& d, A&) {
               d.stop_analog_input_stream();
               return Value();
             }),
  };
}

}  // namespace tessel::daq
