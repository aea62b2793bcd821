// get_available_port, port_in_use and wait_for_server of client64.h.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "client/child_process.h"
#include "client/client64.h"
#include "client/port_listing.h"

namespace tessel {

int get_available_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw io_error_from_errno(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free port, read back with getsockname; the socket is closed
  // before returning, so the port is not reserved.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // errno is saved before close can overwrite it.
  const int err = errno;
  ::close(fd);
  if (!ok) throw io_error_from_errno(err);
  return ntohs(addr.sin_port);
}

bool port_in_use(int port) {
  const CapturedRun run = run_captured({"netstat", "-an"}, true, true);
  return listing_shows_port(utf8_drop_invalid(run.out), port);
}

void wait_for_server(const std::string& host, int port, double timeout) {
  using Clock = std::chrono::system_clock;
  // A negative timeout counts as zero, yet netstat still runs at least once before the deadline is
  // checked.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout > 0 ? timeout : 0));
  // Runs netstat again and again with no pause between runs until the port shows up or the
  // deadline passes.
  while (!port_in_use(port)) {
    if (Clock::now() > deadline) {
      char seconds[64];
      std::snprintf(seconds, sizeof seconds, "%.1f", timeout);
      throw ConnectionTimeoutError(std::string("Timeout after ") + seconds +
                                   " seconds. Could not connect to " + host + ":" +
                                   std::to_string(port));
    }
  }
}

}  // namespace tessel
