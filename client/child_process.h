// Child processes of the client, started with posix_spawn: the 32-bit server, netstat, the
// server's --version run and the shell for the console window. A child inherits the caller's
// environment and working directory, the default disposition of SIGPIPE and SIGXFSZ, an empty
// signal mask, and no file descriptors beyond its standard streams.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tessel {

class ChildProcess {
 public:
  // Starts argv[0] with the arguments argv; argv[0] is looked up along PATH when search_path.
  // stdout_fd / stderr_fd, when not -1, become the child's standard output / error; otherwise
  // the caller's are inherited, as is its standard input. Throws IoError when the start fails
  // (for example FileNotFoundError for a missing program).
  ChildProcess(const std::vector<std::string>& argv, bool search_path, int stdout_fd = -1,
               int stderr_fd = -1);
  // Reaps the child if it has ended; never waits for it and never signals it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended (minus the signal number when a signal ended it),
  // or nothing while it runs. Does not block.
  std::optional<int> poll();
  // Blocks until the child has ended; returns its status as poll() does.
  int wait();
  // Waits up to seconds (checking every few milliseconds); true when the child has ended.
  bool wait_for(double seconds);
  // Send SIGTERM / SIGKILL unless the child has already been reaped.
  void terminate();
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct CapturedRun {
  int status = 0;      // as ChildProcess::poll()
  std::string out;     // everything the child wrote on standard output
  std::string err;     // likewise on standard error, when captured
};

// Runs argv to its end (see ChildProcess for argv and search_path), capturing its standard
// output, and its standard error when capture_stderr (otherwise inherited). Throws IoError.
CapturedRun run_captured(const std::vector<std::string>& argv, bool search_path,
                         bool capture_stderr);

}  // namespace tessel
