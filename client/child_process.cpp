/*
 * Starts child processes through posix_spawn and tracks their end. Each child gets the requested
 * standard output and error, none of the caller's other descriptors, default SIGPIPE and SIGXFSZ
 * handling and an empty signal mask. ChildProcess caches the decoded status once waitpid reaps the
 * child, so poll, wait, wait_for, terminate and kill check status_ first. run_captured spawns a
 * child into pipes, drains them until both close and only then waits.
 */
#include "client/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "client/exceptions.h"

extern char** environ;

namespace tessel {
namespace {

// A normal exit gives its exit code and a signal its negated number, so a child ended by SIGKILL
// (9) gives -9.
int decode_status(int raw) { return WIFSIGNALED(raw) ? -WTERMSIG(raw) : WEXITSTATUS(raw); }

// Owns a pipe's two ends.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // O_CLOEXEC keeps both ends out of any later program; the child gets the write end only
    // through dup2, whose copy does not carry the flag.
    if (pipe2(fd, O_CLOEXEC) != 0) throw io_error_from_errno(errno);
  }
  ~Pipe() { close_all(); }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void close_all() { close_end(0), close_end(1); }
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool search_path, int stdout_fd,
                           int stderr_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // File actions run in order, so the dup2 copies land on descriptors 1 and 2 before everything
  // from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const int rc = search_path ? posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ)
                             : posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno; actions and attributes are
  // already released here.
  if (rc != 0) throw io_error_from_errno(rc, argv.at(0));
}

ChildProcess::~ChildProcess() { poll(); }

std::optional<int> ChildProcess::poll() {
  if (!status_) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = decode_status(raw);
  }
  return status_;
}

int ChildProcess::wait() {
  while (!status_) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, 0);
    if (r == pid_) status_ = decode_status(raw);
    else if (r < 0 && errno != EINTR) throw io_error_from_errno(errno);
  }
  return *status_;
}

bool ChildProcess::wait_for(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Checks at least once, so seconds <= 0 still reports a child that has already ended.
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ChildProcess::terminate() {
  // A reaped pid may already name another process, so no signal is sent once status_ is set.
  if (!status_) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (!status_) ::kill(pid_, SIGKILL);
}

CapturedRun run_captured(const std::vector<std::string>& argv, bool search_path,
                         bool capture_stderr) {
  Pipe out, err;
  ChildProcess child(argv, search_path, out.fd[1], capture_stderr ? err.fd[1] : -1);
  // The parent must drop its write ends, or its reads would never see end of file after the child
  // exits.
  out.close_end(1);
  err.close_end(1);
  // A closed read end leaves -1 in its pollfd, which poll ignores, so only standard output is
  // drained.
  if (!capture_stderr) err.close_all();

  // Drain both pipes together so that neither can fill up and stall the child.
  CapturedRun run;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) sinks[i]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) fds[i].fd = -1;  // end of output (or a broken pipe)
    }
  }
  run.status = child.wait();
  return run;
}

}  // namespace tessel
