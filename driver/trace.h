// The call trace: with KOLVANE_SIM_TRACE set, every entry-point call appends one JSON line
//   {"fn": "<entry point>", "args": [<arg>, ...]}
// to that file. Lines are whole even when several threads call at once: each is one write(2)
// on a descriptor opened with O_APPEND.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kolvane {

// One argument of a trace line. Holds pointers, not copies: use it within the call it describes.
class TraceArg {
 public:
  // An integer argument: a JSON integer.
  template <std::integral T>
  TraceArg(T v) : kind_(Kind::kInteger), integer_(static_cast<int64_t>(v)) {}
  // A double argument: its shortest round-trip form, with ".0" added to whole numbers; null when
  // it is not finite (JSON has no form for NaN or the infinities).
  TraceArg(double v) : kind_(Kind::kDouble), real_(v) {}

  // An output-only pointer: null.
  static TraceArg output() { return TraceArg(Kind::kNull); }
  // An in-out double: the value it holds on entry, null for a null pointer.
  static TraceArg in_out(const double* p);
  // An input buffer: the list of its `n` unsigned bytes / 16-bit words; null for a null pointer.
  static TraceArg bytes(const void* p, size_t n);
  static TraceArg words(const uint16_t* p, size_t n);

  void append_json(std::string& out) const;

 private:
  enum class Kind { kNull, kInteger, kDouble, kBytes, kWords };
  explicit TraceArg(Kind kind) : kind_(kind) {}

  Kind kind_;
  int64_t integer_ = 0;
  double real_ = 0.0;
  const void* data_ = nullptr;
  size_t count_ = 0;
};

class Trace {
 public:
  // Opens `path` for appending (creating it). An empty path turns the trace off; a path that
  // cannot be opened too, with a line added to `warnings`.
  Trace(const std::string& path, std::vector<std::string>& warnings);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Appends the line for one call; does nothing when the trace is off. Write errors are ignored:
  // the trace never changes what a call does.
  void record(std::string_view fn, std::initializer_list<TraceArg> args) const;

 private:
  int fd_ = -1;
};

}  // namespace kolvane
