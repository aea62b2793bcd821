/*
 * Runs the server host. The constructor opens, binds and listens on an IPv4 socket and makes a
 * non-blocking wake pipe. serve_forever polls the socket and the pipe in half-second slices and
 * handles one request per accepted connection. request_stop and the SIGINT handler installed by
 * InterruptScope each set a flag and write a byte to the pipe, so the poll returns at once. The
 * mutex, condition variable and serving_ flag let request_stop wait until the loop has really
 * exited.
 */
#include "server/server32.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "common/text.h"
#include "server/http.h"
#include "server/os_error.h"

namespace tessel::server {
namespace {

// Set by the interrupt handler of the serving loop; the wake pipe makes the loop see it at once.
volatile std::sig_atomic_t g_interrupted = 0;
// InterruptScope sets this to the host's write end and puts it back to -1 when it ends. It is -1
// whenever no scope is active, so the handler then writes nothing.
int g_wake_fd = -1;

extern "C" void on_interrupt(int) {
  g_interrupted = 1;
  if (g_wake_fd >= 0) {
    // errno is saved and restored so the code the signal interrupted does not see the write's
    // errno.
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(g_wake_fd, "i", 1);
    errno = saved;
  }
}

in_addr resolve_ipv4(const std::string& host) {
  in_addr address{};
  // A NUL byte would cut the C string passed to inet_pton and getaddrinfo, so such a host is
  // refused outright.
  if (host.find('\0') != std::string::npos) throw value_error("embedded null character");
  if (host.empty()) {
    address.s_addr = htonl(INADDR_ANY);
    return address;
  }
  // Dotted text is converted directly. Only other text goes to name resolution, which takes the
  // first IPv4 result.
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // getaddrinfo reports failure through its return code rather than errno, hence gai_strerror.
  if (rc != 0) throw os_error("[Errno " + std::to_string(rc) + "] " + ::gai_strerror(rc));
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

std::string peer_text(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

// Without SA_RESTART, so that a read blocked on a silent peer is broken off by Ctrl+C.
Server32Host::InterruptScope::InterruptScope(const Server32Host& host) {
  // The flag is cleared here so an earlier interrupt does not end this loop. An interrupt after
  // this point ends the loop even before serve_forever starts.
  g_interrupted = 0;
  g_wake_fd = host.wake_write_;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_);
}

Server32Host::InterruptScope::~InterruptScope() {
  ::sigaction(SIGINT, &previous_, nullptr);
  g_wake_fd = -1;
}

int64_t parse_port(std::string_view text) {
  const auto invalid = [&] {
    return value_error("invalid literal for int() with base 10: " + quoted_form(text));
  };
  std::string_view s = text;
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw invalid();
  // Capping at 2^40 keeps value * 10 + 9 well inside int64_t. For example, 400 nines stop at
  // 1099511627776, still far above 65535.
  constexpr int64_t kSaturated = int64_t{1} << 40;  // far outside every port, never overflows
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw invalid();
    // For example, "+80": the sign is dropped, then value goes 8 and then 80, and 80 is returned.
    value = std::min(value * 10 + (c - '0'), kSaturated);
  }
  return negative ? -value : value;
}

Server32Host::Server32Host(std::string library_path, const std::string& host, int64_t port,
                           DeviceFactory factory)
    : handler_(std::move(library_path), std::move(factory), [this] { request_stop(); }) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw os_failure(errno);
  try {
    const int on = 1;
    if (::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      throw os_failure(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = resolve_ipv4(host);
    // The port is checked only after the host is resolved, so an unknown host is reported before
    // an out-of-range port.
    if (port < 0 || port > 65535) throw Error("OverflowError", "bind(): port must be 0-65535.");
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw os_failure(errno);
    if (::listen(listen_fd_, 16) != 0) throw os_failure(errno);
    int wake[2];
    // The pipe is non-blocking so the drain loop in serve_forever stops once the pipe is empty,
    // and a write from the signal handler cannot block.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw os_failure(errno);
    wake_read_ = wake[0];
    wake_write_ = wake[1];
  } catch (...) {
    // Only the listening socket can be open here: the pipe is made last, and nothing can fail
    // after it.
    close_fd(&listen_fd_);
    throw;
  }
}

Server32Host::~Server32Host() {
  close();
  close_fd(&wake_read_);
  close_fd(&wake_write_);
}

Server32Host::Ending Server32Host::serve_forever() {
  {
    const std::lock_guard lock(mutex_);
    serving_ = true;
  }
  // Marks the loop as ended on every path, so request_stop() never waits for ever.
  struct EndMark {
    Server32Host* host;
    // serving_ is cleared under the lock before notifying, so the predicate in request_stop cannot
    // miss the change.
    ~EndMark() {
      {
        const std::lock_guard lock(host->mutex_);
        host->serving_ = false;
      }
      host->ended_.notify_all();
    }
  } end_mark{this};
  for (;;) {
    if (g_interrupted) return Ending::Interrupted;
    if (stop_requested_) return Ending::Stopped;
    pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    // An EINTR from a signal is not an error. It falls through to the flag checks at the loop's
    // top.
    const int ready = ::poll(waits, 2, 500);
    if (ready < 0 && errno != EINTR) throw os_failure(errno);
    if (waits[1].revents) {
      char drain[64];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
    // After a wake or an interrupted poll, the loop returns to its flag checks rather than
    // accepting.
    if (ready <= 0 || !(waits[0].revents & POLLIN) || g_interrupted || stop_requested_) continue;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the peer went away before it was accepted, or no descriptor is free
    // The connection gets the interrupt flag so that reading a request can react to Ctrl+C.
    http::Connection connection(fd, peer_text(peer), &g_interrupted);
    if (auto request = connection.read_request()) handler_.handle(*request, connection);
  }
}

void Server32Host::request_stop() {
  // The flag is set before the pipe write, so a loop woken by the byte already sees it. If the
  // loop is not running, the wait returns at once because serving_ is false.
  stop_requested_ = true;
  [[maybe_unused]] const ssize_t n = ::write(wake_write_, "s", 1);
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return !serving_; });
}

void Server32Host::close() { close_fd(&listen_fd_); }

}  // namespace tessel::server
