#include "driver/calibration_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace kolvane {
namespace {

// Reads up to `n` bytes, retrying short reads; returns the count read.
size_t read_fully(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

bool write_fully(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string CalibrationStore::path(uint32_t serial) const {
  return dir_ + "/" + std::to_string(serial) + ".cal";
}

CalibrationMemory CalibrationStore::read(uint32_t serial) const {
  CalibrationMemory memory{};
  if (dir_.empty()) return memory;
  // O_NONBLOCK: a FIFO planted under the name must not hang the call.
  const int fd = ::open(path(serial).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return memory;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const size_t got = read_fully(fd, memory.data(), memory.size());
    std::fill(memory.begin() + static_cast<ptrdiff_t>(got), memory.end(), 0);
  }
  ::close(fd);
  return memory;
}

bool CalibrationStore::write(uint32_t serial, const CalibrationMemory& memory) const {
  if (dir_.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return false;

  // A name of its own for every write in this process, and the pid against other processes.
  static std::atomic<unsigned> sequence{0};
  const std::string final_path = path(serial);
  const std::string temp_path = final_path + ".tmp." + std::to_string(::getpid()) + "." +
                                std::to_string(sequence.fetch_add(1));
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_fully(fd, memory.data(), memory.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp_path.c_str(), final_path.c_str()) == 0;
  if (!ok) ::unlink(temp_path.c_str());
  return ok;
}

}  // namespace kolvane
