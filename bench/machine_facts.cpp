/*
 * Gathers facts about the host from the kernel and /proc: the CPUs allowed, the file system type
 * of a directory, the load averages, and whether an executable would run through a binfmt_misc
 * interpreter. The functions are independent of one another; pin_to_cpu throws when refused, while
 * failed kernel queries come back as text such as "unknown" or the statfs error. how_executed
 * reads an executable's first bytes and checks them against each registry entry with
 * entry_matches, which takes the entry's hex magic and mask apart with from_hex.
 */
#include "bench/machine_facts.h"

#include <sched.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tessel::bench {
namespace {

std::string hex(unsigned long v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", v);
  return text;
}

// The type of the longest mount point in the mount table that holds path (already canonical).
std::string mount_type(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line, best_point, best_type = "unknown";
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point, type;
    if (!(fields >> device >> point >> type)) continue;
    // A mount point holds path when it equals it or is a prefix ending at a slash, so /tmp holds
    // /tmp/x but not /tmpx; "/" is tested on its own because "/" + "/" would never be a prefix.
    const bool holds = point == "/" || path == point || path.rfind(point + "/", 0) == 0;
    // The longest holder wins, and with >= a later line for the same point replaces an earlier
    // one; for /tmp/x, with "/" on ext4 and /tmp on tmpfs, the result is tmpfs.
    if (holds && point.size() >= best_point.size()) best_point = point, best_type = type;
  }
  return best_type;
}

std::vector<unsigned char> from_hex(const std::string& text) {
  std::vector<unsigned char> bytes;
  // Two hex digits make one byte, e.g. "0a1b" gives {0x0a, 0x1b}; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Whether the binfmt_misc entry text (as /proc/sys/fs/binfmt_misc/<name> shows it) is enabled
// and matches header, the first bytes of an executable; sets *interpreter when it does.
bool entry_matches(std::istream& entry, const std::string& header, std::string* interpreter) {
  bool enabled = false;
  std::size_t offset = 0;
  std::vector<unsigned char> magic, mask;
  std::string line;
  while (std::getline(entry, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "enabled") enabled = true;
    else if (key == "interpreter") *interpreter = value;
    else if (key == "offset") offset = std::stoul(value);
    else if (key == "magic") magic = from_hex(value);
    else if (key == "mask") mask = from_hex(value);
  }
  // A header too short to reach offset + magic size, as for an unreadable file, never matches.
  if (!enabled || magic.empty() || offset + magic.size() > header.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    // Bytes past the mask's end are compared whole; e.g. mask 0xfe, magic 0x03 and header byte
    // 0x02 agree, since both give 0x02 once masked.
    const unsigned char m = i < mask.size() ? mask[i] : 0xff;
    if ((static_cast<unsigned char>(header[offset + i]) & m) != (magic[i] & m)) return false;
  }
  return true;
}

}  // namespace

void pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0)
    throw std::runtime_error("cannot pin to CPU " + std::to_string(cpu) + ": " + std::strerror(errno));
}

std::string allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    // Extends cpu over a run of set neighbours, so {0,2,3} prints as "0,2-3"; an empty set gives
    // an empty string.
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    out += (out.empty() ? "" : ",") + std::to_string(cpu) +
           (last > cpu ? "-" + std::to_string(last) : "");
    cpu = last;
  }
  return out;
}

std::string file_system_of(const std::string& dir) {
  std::error_code ec;
  // The canonical form resolves links and relative parts so that the prefix test can match mount
  // points; on error the path is used as given.
  const std::string canonical = std::filesystem::canonical(dir, ec).string();
  return mount_type(ec ? dir : canonical);
}

std::string statfs_type(const std::string& dir) {
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) return std::string("statfs failed: ") + std::strerror(errno);
  return hex(static_cast<unsigned long>(info.f_type));
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(file >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

std::string how_executed(const std::string& path) {
  std::ifstream exe(path, std::ios::binary);
  std::string header(128, '\0');
  exe.read(header.data(), static_cast<std::streamsize>(header.size()));
  header.resize(static_cast<std::size_t>(exe.gcount()));

  const std::filesystem::path registry = "/proc/sys/fs/binfmt_misc";
  std::error_code ec;
  // When the registry cannot be listed, ec is set and the loop runs no pass, giving "natively".
  for (const auto& item : std::filesystem::directory_iterator(registry, ec)) {
    const std::string name = item.path().filename().string();
    // These two are the registry's control files, not entries.
    if (name == "register" || name == "status") continue;
    std::ifstream entry(item.path());
    std::string interpreter;
    if (entry_matches(entry, header, &interpreter))
      return "through " + interpreter + " (binfmt_misc entry " + name + ", user-mode emulation)";
  }
  return "natively";
}

}  // namespace tessel::bench
