/*
 * Renders each traced call as one JSON line and appends it to the trace file. The TraceArg
 * factories store only a kind plus a value, or a pointer and a count, and append_json reads the
 * pointed-to data while the line is formatted. Trace::record joins the arguments into the line and
 * hands it to a single write.
 */
#include "driver/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

namespace kolvane {
namespace {

void append_integer(std::string& out, int64_t v) {
  // 24 bytes hold any int64: at most 19 digits and a sign.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out += text;
  // to_chars gives the shortest round-trip form, which has no point for a whole number. So 12.0
  // prints as "12" and gets ".0", while 1e+300 already has an 'e' and is left as it is.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <typename T>
void append_list(std::string& out, const T* items, size_t n) {
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += ", ";
    // Each byte or word is widened to int64, so it is written as a number, never as a character.
    append_integer(out, items[i]);
  }
  out += ']';
}

}  // namespace

TraceArg TraceArg::in_out(const double* p) {
  return p == nullptr ? TraceArg(Kind::kNull) : TraceArg(*p);
}

TraceArg TraceArg::bytes(const void* p, size_t n) {
  TraceArg arg(p == nullptr ? Kind::kNull : Kind::kBytes);
  arg.data_ = p;
  arg.count_ = n;
  return arg;
}

TraceArg TraceArg::words(const uint16_t* p, size_t n) {
  TraceArg arg(p == nullptr ? Kind::kNull : Kind::kWords);
  arg.data_ = p;
  arg.count_ = n;
  return arg;
}

void TraceArg::append_json(std::string& out) const {
  switch (kind_) {
    case Kind::kNull: out += "null"; break;
    case Kind::kInteger: append_integer(out, integer_); break;
    case Kind::kDouble: append_double(out, real_); break;
    case Kind::kBytes: append_list(out, static_cast<const uint8_t*>(data_), count_); break;
    case Kind::kWords: append_list(out, static_cast<const uint16_t*>(data_), count_); break;
  }
}

Trace::Trace(const std::string& path, std::vector<std::string>& warnings) {
  // An empty path leaves fd_ at -1, which record takes to mean the trace is off.
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0)
    warnings.push_back("KOLVANE_SIM_TRACE: cannot open '" + path + "': " + strerror(errno) +
                       "; no trace is written");
}

Trace::~Trace() {
  if (fd_ >= 0) ::close(fd_);
}

void Trace::record(std::string_view fn, std::initializer_list<TraceArg> args) const {
  if (fd_ < 0) return;
  std::string line = "{\"fn\": \"";
  line += fn;
  line += "\", \"args\": [";
  bool first = true;
  for (const TraceArg& arg : args) {
    if (!first) line += ", ";
    first = false;
    arg.append_json(line);
  }
  line += "]}\n";
  // One write for the whole line; a regular file takes it whole. Retry only an interrupted call.
  ssize_t n;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace kolvane
