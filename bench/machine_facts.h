// The facts about this machine that every benchmark figure is stated with: the file system of
// the exchange directory, the CPUs the processes may run on, and how the 32-bit server runs.
#pragma once

#include <string>

namespace tessel::bench {

// Restricts this process (and so every child it starts afterwards) to the one CPU cpu.
// Throws std::runtime_error when the kernel refuses.
void pin_to_cpu(int cpu);

// The CPUs this process may run on, as "0" or "0-1" or "0,2-3".
std::string allowed_cpus();

// The type of the file system that holds dir, e.g. "ext4" or "tmpfs", from the mount table (ext2,
// ext3 and ext4 share one statfs magic number, so statfs alone cannot name it).
std::string file_system_of(const std::string& dir);

// statfs's f_type of the file system that holds dir, e.g. "0xef53", or the error.
std::string statfs_type(const std::string& dir);

// The three load averages of /proc/loadavg, e.g. "0.52 0.61 0.70".
std::string load_average();

// How the kernel runs the executable at path: "natively", or "through <interpreter>
// (binfmt_misc entry <name>, user-mode emulation)" when an enabled binfmt_misc entry matches its
// first bytes.
std::string how_executed(const std::string& path);

}  // namespace tessel::bench
