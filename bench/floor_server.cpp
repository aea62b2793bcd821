/*
 * Gives the round-trip benchmark its baseline: a forked child that answers minimal HTTP requests
 * on a loopback port, and the bare file and socket calls a client makes against it. The
 * constructor binds a listener to a port the kernel picks, then forks; the child stays in
 * run_server, accepting one connection after another and handing each to serve, which may read and
 * rewrite the exchange file before it replies. The parent keeps only the child's pid and the port,
 * and the destructor signals and reaps the child. loopback_round_trip is the client side, and
 * rewrite_file and read_whole_file serve both the child's file step and the benchmark's own
 * writes.
 */
#include "bench/floor_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tessel::bench {
namespace {

// Builds the message from errno as it stands, so it must be called straight after the failing
// call, before anything else can change errno.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes a descriptor on every path.
struct Fd {
  int fd;
  // A negative fd, as a failed open or socket returns, is skipped, so Fd can wrap a call's result
  // before that result is checked.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of data to the file fd: from its current offset, or at offset 0 when positioned.
void write_all(int fd, std::string_view data, bool positioned) {
  std::size_t done = 0;
  while (done < data.size()) {
    // pwrite takes its offset from done, so after a short write the next call continues where the
    // last one ended.
    const ssize_t n = positioned ? ::pwrite(fd, data.data() + done, data.size() - done,
                                            static_cast<off_t>(done))
                                 : ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure("write");
    done += static_cast<std::size_t>(n);
  }
}

// Sends all of data on the socket fd; a peer that went away is an error, not a signal.
void send_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure("send");
    done += static_cast<std::size_t>(n);
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Serves one accepted connection (see FloorServer).
void serve(int fd, const std::string& exchange_path, const std::string& result) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer went away without a whole request
    request.append(buf, static_cast<std::size_t>(n));
  }
  // The target is the request line's second word: for "GET /bare HTTP/1.1", start is 4 and the
  // next space is at 9, giving "/bare".
  const std::size_t start = request.find(' ') + 1;
  const std::string target = request.substr(start, request.find(' ', start) - start);
  if (target == "/truncate" || target == "/in-place") {
    // The content read is dropped; only the read itself belongs to the round trip.
    read_whole_file(exchange_path);
    rewrite_file(exchange_path, result, target == "/truncate" ? Rewrite::Truncate : Rewrite::InPlace);
  }
  send_all(fd, "HTTP/1.0 200 OK\r\n\r\n");
}

[[noreturn]] void run_server(int listener, const std::string& exchange_path,
                             const std::string& result) {
  try {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) throw failure("accept");
      // One connection at a time: the next accept waits until this one is served and conn's
      // destructor has closed it.
      const Fd conn{fd};
      serve(fd, exchange_path, result);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "floor server: %s\n", e.what());
  }
  ::_exit(1);  // never returns into the parent's code nor flushes its buffers
}

}  // namespace

void rewrite_file(const std::string& path, std::string_view data, Rewrite how) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == Rewrite::Truncate ? O_TRUNC : 0);
  const Fd file{::open(path.c_str(), flags, 0600)};
  if (file.fd < 0) throw failure("open " + path);
  write_all(file.fd, data, how == Rewrite::InPlace);
  // Without O_TRUNC the old tail stays after the write: a 40-byte file rewritten with 25 bytes
  // keeps bytes 25 to 39 until ftruncate cuts them off.
  if (how == Rewrite::InPlace && ::ftruncate(file.fd, static_cast<off_t>(data.size())) != 0)
    throw failure("ftruncate " + path);
}

std::string read_whole_file(const std::string& path) {
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw failure("open " + path);
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure("read " + path);
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

FloorServer::FloorServer(std::string exchange_path, std::string result) {
  // listener is closed in the parent when the constructor returns, but the forked child holds its
  // own copy of the descriptor, so the socket goes on listening.
  const Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (listener.fd < 0) throw failure("socket");
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd, 64) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw failure("floor server socket");
  port_ = ntohs(addr.sin_port);
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_ = ::fork();
  if (pid_ < 0) throw failure("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no orphan left serving when the benchmark is killed
    run_server(listener.fd, exchange_path, result);
  }
}

FloorServer::~FloorServer() {
  ::kill(pid_, SIGTERM);
  // Retried on EINTR so that the child is reaped and not left as a zombie.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void loopback_round_trip(int port, const std::string& target) {
  const Fd conn{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (conn.fd < 0) throw failure("socket");
  const sockaddr_in addr = loopback(port);
  if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw failure("connect");
  // The same shape and about the same size as the client library's requests.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nAccept-Encoding: identity\r\n\r\n";
  send_all(conn.fd, request);
  std::size_t received = 0;
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure("recv");
    // The server answers HTTP/1.0 and then closes, so the end of the stream marks the end of the
    // whole answer.
    if (n == 0) break;
    received += static_cast<std::size_t>(n);
  }
  if (received == 0) throw std::runtime_error("the floor server closed without answering");
}

}  // namespace tessel::bench
