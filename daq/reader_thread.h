// The background thread of a started stream. It knows whether its body is still running, so a
// close can tell a live reader (to be stopped first) from one that has already ended.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace tessel::daq {

class ReaderThread {
 public:
  // Starts body on a new thread at once.
  explicit ReaderThread(std::function<void()> body);
  // Waits for the body to end (join); the owner must have told it to stop first.
  ~ReaderThread();
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  // True until the body has returned or thrown.
  bool alive() const { return running_.load(); }
  // Waits, without a time limit, for the body to end. Does nothing when it was already joined.
  void join();

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace tessel::daq
