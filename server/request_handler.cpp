#include "server/request_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <new>
#include <source_location>
#include <thread>

#include "common/constants.h"
#include "common/error.h"
#include "common/pickle.h"
#include "common/text.h"
#include "common/value_text.h"
#include "server/os_error.h"

namespace tessel::server {
namespace {

constexpr std::string_view kInstantiate = "instantiate_daq_object";

// The message of a result that cannot be pickled: the product's users meet it when the driver
// hands back values that make no sense, which a broken driver installation does.
std::string driver_install_hint(const std::string& original) {
  return "Original Exception: " + original +
         "\n"
         "Kolvane Driver NOT INSTALLED PROPERLY. \n"
         "Please see Install Kolvane in the Kolvane Docs. \n"
         "Kolvane Docs: https://docs.kolvane.example.com/ \n"
         "You can email support at: support@kolvane.example.com \n";
}

// The unqualified function name in a compiler's function signature
// ("tessel::Value tessel::server::RequestHandler::result_of(std::string_view)" -> "result_of").
std::string function_name(std::string_view signature) {
  signature = signature.substr(0, signature.find('('));
  const std::size_t colon = signature.rfind("::");
  if (colon != std::string_view::npos) signature.remove_prefix(colon + 2);
  const std::size_t space = signature.rfind(' ');
  if (space != std::string_view::npos) signature.remove_prefix(space + 1);
  return std::string(signature);
}

std::string traceback_line(const std::string& file, unsigned line, const std::string& function) {
  return format("  File {!r}, line {}, in {}", {file, std::to_string(line), function});
}

// A failure of a GET with the traceback line of the call it is reported at.
class Raised : public Error {
 public:
  Raised(std::string kind, const std::string& message, std::string traceback)
      : Error(std::move(kind), message), traceback_(std::move(traceback)) {}
  const std::string& traceback() const { return traceback_; }

 private:
  std::string traceback_;
};

// The kind and message of the failure in flight. Call only inside a catch block.
std::pair<std::string, std::string> current_failure() {
  try {
    throw;
  } catch (const Error& e) {
    return {e.kind(), e.message()};
  } catch (const std::bad_alloc&) {
    return {"MemoryError", ""};
  } catch (const std::exception& e) {
    return {"RuntimeError", e.what()};
  } catch (...) {
    return {"RuntimeError", "unknown failure"};
  }
}

// Runs f; a failure it throws is reported at the traceback line that traceback() makes.
template <class Traceback, class F>
decltype(auto) reported_at(const Traceback& traceback, F&& f) {
  try {
    return f();
  } catch (const Raised&) {
    throw;
  } catch (...) {
    auto [kind, message] = current_failure();
    throw Raised(std::move(kind), message, traceback());
  }
}

// Runs f, a step of the handling itself; a failure is reported at the handler's line loc.
template <class F>
decltype(auto) step(F&& f, std::source_location loc = std::source_location::current()) {
  return reported_at(
      [loc] { return traceback_line(loc.file_name(), loc.line(), function_name(loc.function_name())); },
      std::forward<F>(f));
}

// Runs f, a call into an operation declared at site; a failure is reported there.
template <class F>
decltype(auto) inside(const CallSite& site, F&& f) {
  return reported_at([&site] { return traceback_line(site.file, site.line, site.function); },
                     std::forward<F>(f));
}

// Raises a failure of the handling itself, reported at the line that raises it.
[[noreturn]] void fail(std::string kind, const std::string& message,
                       std::source_location loc = std::source_location::current()) {
  throw Raised(std::move(kind), message,
               traceback_line(loc.file_name(), loc.line(), function_name(loc.function_name())));
}

// Raises the failure e of a facility the handling calls directly, reported at loc.
[[noreturn]] void fail(const Error& e, std::source_location loc = std::source_location::current()) {
  fail(e.kind(), e.message(), loc);
}

// Where the device factory is reported when making a device fails.
const CallSite& factory_site() {
  static const CallSite site = CallSite::here("device_factory");
  return site;
}

// One operational line on standard output, flushed so a caller sees the lines in order.
void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Closes a file descriptor on every path.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

RequestHandler::RequestHandler(std::string library_path, DeviceFactory factory,
                               std::function<void()> request_stop)
    : library_path_(std::move(library_path)),
      factory_(std::move(factory)),
      request_stop_(std::move(request_stop)) {}

void RequestHandler::handle(const http::Request& request, http::Connection& conn) {
  if (request.method == "POST") {
    handle_post(request.target, conn);
  } else {
    handle_get(request.target, conn);
  }
}

void RequestHandler::handle_post(std::string_view target, http::Connection& conn) {
  if (target == kShutdown) {
    // The stop is awaited on a thread of its own: the serving loop must return to see it.
    std::thread(request_stop_).detach();
    return;
  }
  // "protocol=<digits>&path=<rest>", matched from the start of the target.
  constexpr std::string_view kProtocol = "protocol=", kPath = "&path=";
  if (target.substr(0, kProtocol.size()) == kProtocol) {
    const std::string_view rest = target.substr(kProtocol.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits != 0 && digits != std::string_view::npos &&
        rest.substr(digits, kPath.size()) == kPath) {
      int protocol = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, protocol);
      if (ec == std::errc()) {  // a number too large for any protocol is refused like garbage
        pickle_protocol_ = protocol;
        pickle_path_ = std::string(rest.substr(digits + kPath.size()));
        conn.answer(kOk);
        return;
      }
    }
  }
  conn.answer(kError);
}

void RequestHandler::handle_get(std::string_view target, http::Connection& conn) {
  try {
    write_exchange_file(result_of(target));
  } catch (const Raised& failure) {
    print_line(failure.kind() + ": " + failure.message());
    conn.answer(kError, error_body(failure.kind(), failure.message(), failure.traceback()));
    return;
  }
  conn.answer(kOk);
}

Value RequestHandler::result_of(std::string_view target) {
  if (target == kMetadata)
    return Value::dict({{"path", library_path_}, {"pid", static_cast<long long>(::getpid())}});
  read_exchange_file();
  std::size_t pos = 0;
  const Value args = step([&] { return pickle_load(file_data_, &pos); });
  const Value kwargs = step([&] { return pickle_load(file_data_, &pos); });
  if (!args.is_sequence())
    fail("TypeError", std::string("the positional arguments must be a tuple, not ") + args.kind_name());
  if (!kwargs.is_dict())
    fail("TypeError", std::string("the keyword arguments must be a dict, not ") + kwargs.kind_name());
  if (target == kInstantiate) {
    if (!factory_) fail("RuntimeError", "This server has no device factory (built without the DAQ layer)");
    std::unique_ptr<RemoteObject> device = inside(factory_site(), [&] { return factory_(); });
    if (args.items().empty()) fail("IndexError", std::string(args.kind_name()) + " index out of range");
    daq_objects_list_.emplace_back(std::move(device), args.items().front());
    return Value();
  }
  return invoke(target, args, kwargs);
}

Value RequestHandler::invoke(std::string_view target, const Value& args, const Value& kwargs) {
  const Value::Items& positional = args.items();
  for (auto& [device, id] : daq_objects_list_) {
    if (positional.empty()) fail("IndexError", std::string(args.kind_name()) + " index out of range");
    if (!(id == positional.front())) continue;
    const RemoteOperation* op = device->operation(target);
    if (!op) fail("AttributeError", "The device has no remote operation " + quoted_form(target));
    std::vector<Value> bound =
        step([&] { return bind_arguments(*op, positional, 1, kwargs.entries()); });
    return inside(op->where, [&] { return op->call(*device, bound); });
  }
  print_line("ERROR: 32bit server unable to find matching unique_daq_id to apply method to.");
  std::string details = "ERROR details: method:  ";
  details.append(target);
  details += " args: ";
  for (const Value& arg : positional) details += " " + python_str(arg);
  print_line(details);
  return Value();
}

const std::string& RequestHandler::exchange_path() const {
  if (!pickle_path_)
    fail("RuntimeError", "No exchange file has been announced (POST protocol=<n>&path=<file> first)");
  return *pickle_path_;
}

void RequestHandler::read_exchange_file() {
  const std::string& path = exchange_path();
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) fail(os_failure(errno, path));
  struct stat info {};
  const std::size_t expected = ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode)
                                   ? static_cast<std::size_t>(info.st_size)
                                   : 0;
  file_data_.resize(expected + 1);  // one spare byte shows the end of the file in one read
  std::size_t size = 0;
  for (;;) {
    if (size == file_data_.size()) file_data_.resize(size * 2);
    const ssize_t n = ::read(file.fd, file_data_.data() + size, file_data_.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(os_failure(errno, path));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  file_data_.resize(size);
}

void RequestHandler::write_exchange_file(const Value& result) {
  const std::string& path = exchange_path();
  // Opened without O_TRUNC, written in place and cut to the new length: on ext4 a truncation to
  // zero makes close() flush the file (about 2.5 ms per request measured here, against about
  // 10 us for the in-place write).
  const FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)};
  if (file.fd < 0) fail(os_failure(errno, path));
  pickled_.clear();
  try {
    pickle_dump(result, *pickle_protocol_, &pickled_);
  } catch (const Error& e) {
    if (::ftruncate(file.fd, 0) != 0) fail(os_failure(errno, path));
    fail("Exception", driver_install_hint(e.message()));
  }
  std::size_t written = 0;
  while (written < pickled_.size()) {
    const ssize_t n = ::pwrite(file.fd, pickled_.data() + written, pickled_.size() - written,
                               static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(os_failure(errno, path));
    written += static_cast<std::size_t>(n);
  }
  if (::ftruncate(file.fd, static_cast<off_t>(pickled_.size())) != 0) fail(os_failure(errno, path));
}

}  // namespace tessel::server
