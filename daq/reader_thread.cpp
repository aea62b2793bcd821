#include "daq/reader_thread.h"

namespace tessel::daq {

ReaderThread::ReaderThread(std::function<void()> body)
    : thread_([this, body = std::move(body)] {
        try {
          body();
        } catch (...) {
          // The body reports its own failures; a thread must not end by an exception.
        }
        running_.store(false);
      }) {}

ReaderThread::~ReaderThread() { join(); }

void ReaderThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessel::daq
