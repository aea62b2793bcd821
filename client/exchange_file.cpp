/*
 * Chooses a directory for exchange files, builds random file names in it, and writes and reads
 * those files through raw descriptors. new_exchange_path builds on exchange_directory, which falls
 * back to /tmp unless TMPDIR is an absolute, existing directory with no byte at or below space and
 * no DEL. Writes and reads retry on EINTR and turn any other failure into an IoError that names
 * the path. The Fd guard closes each descriptor whether the call returns or throws.
 */
#include "client/exchange_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>

#include "client/exceptions.h"

namespace tessel {
namespace {

bool usable_directory(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return false;
  for (char c : dir) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes the descriptor on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string exchange_directory() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr ? env : "";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes were stripped, keeping a lone "/", so "/var/tmp//" is checked as "/var/tmp".
  return usable_directory(dir) ? dir : "/tmp";
}

std::string new_exchange_path() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of canonical UUID text plus the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  std::string dir = exchange_directory();
  // The root already ends in a slash; adding another would give "//name.pickle".
  if (dir != "/") dir += '/';
  return dir + text + ".pickle";
}

void write_exchange_file(const std::string& path, std::string_view data) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) throw io_error_from_errno(errno, path);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(f.fd, data.data() + done, data.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io_error_from_errno(errno, path);
    done += static_cast<std::size_t>(n);
  }
  // Cutting to data.size() after the writes drops any tail left by longer earlier content; with
  // empty data the file ends up empty.
  if (::ftruncate(f.fd, static_cast<off_t>(data.size())) != 0) throw io_error_from_errno(errno, path);
}

std::string read_exchange_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw io_error_from_errno(errno, path);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io_error_from_errno(errno, path);
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace tessel
