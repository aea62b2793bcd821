// A field that one thread writes while another reads it without a lock (the stream settings that
// the reader thread consults). It reads and writes like a plain value and copies by value, so a
// record holding it can still be reset by assignment.
#pragma once

#include <atomic>

namespace tessel::daq {

template <class T>
class AtomicField {
 public:
  AtomicField(T v = T()) : value_(v) {}
  AtomicField(const AtomicField& other) : value_(other.load()) {}
  AtomicField& operator=(const AtomicField& other) {
    value_.store(other.load());
    return *this;
  }
  AtomicField& operator=(T v) {
    value_.store(v);
    return *this;
  }
  T load() const { return value_.load(); }
  operator T() const { return load(); }

 private:
  std::atomic<T> value_;
};

}  // namespace tessel::daq
