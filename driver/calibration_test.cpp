// The 256-byte calibration memory: reading, writing, persistence across loads, and where the
// files are kept.
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/constants.h"
#include "driver/driver_loader.h"

namespace kolvane_test {
namespace {

using namespace kolvane;
using Memory = std::array<uint8_t, 256>;

// Copies the text's bytes to the start of a zeroed memory: "abc" gives 'a', 'b', 'c' followed by
// 253 zero bytes.
Memory memory_of(const std::string& text) {
  Memory m{};
  std::copy(text.begin(), text.end(), m.begin());
  return m;
}

// The buffer's address travels in the extra argument. The driver's return code is passed back
// unchanged.
int32_t write_memory(Kolvane& k, int32_t h, const Memory& m) {
  return k.ePut(h, DAQ_ioPUT_CONFIG, DAQ_chUSER_CAL, 0.0, reinterpret_cast<intptr_t>(m.data()));
}

// A nonzero return fails the test, but the buffer is still returned, so later checks also report
// what came back.
Memory read_memory(Kolvane& k, int32_t h) {
  Memory m;
  m.fill(0xEE);  // anything the driver leaves unwritten shows
  EXPECT_EQ(k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chUSER_CAL, nullptr, reinterpret_cast<intptr_t>(m.data())), 0);
  return m;
}

void write_file(const std::string& path, const std::string& bytes) {
  // Writes the bytes exactly, with no newline added. An empty string leaves an empty file.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Calibration, AWrittenMemoryIsReadBackByTheNextLoad) {
  TempDir state;
  Memory written{};
  // Byte i holds 255 − i (255 down to 0), so every byte differs and a shifted, truncated or
  // reordered memory fails the comparison.
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(255 - i);
  {
    // The inner scope destroys this driver before the next one loads, so the later reads must come
    // from the file and not from memory kept in the process.
    Kolvane k({{"KOLVANE_SIM_DEVICES", "439041101,5"}, {"KOLVANE_SIM_STATE", state.path()}});
    const int32_t h = k.open("439041101");
    EXPECT_EQ(read_memory(k, h), Memory{});  // a new device's memory is zeros
    ASSERT_EQ(write_memory(k, h, written), 0);
    EXPECT_EQ(read_memory(k, h), written);
  }
  Kolvane next({{"KOLVANE_SIM_DEVICES", "439041101,5"}, {"KOLVANE_SIM_STATE", state.path()}});
  EXPECT_EQ(read_memory(next, next.open("439041101")), written);
  // "5" is opened as the decimal serial 5, and its memory stays zeros although the other device's
  // memory was written.
  EXPECT_EQ(read_memory(next, next.open("5")), Memory{});  // each serial has its own memory

  const std::string file = read_file(state / "439041101.cal");
  EXPECT_EQ(file, std::string(written.begin(), written.end()));
  // Nothing but the device's file is left behind.
  std::vector<std::string> names;
  // Finding only the .cal file shows that no temporary file is left after the write.
  for (const auto& entry : std::filesystem::directory_iterator(state.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"439041101.cal"});
}

TEST(Calibration, AWriteReplacesTheWholeMemory) {
  TempDir state;
  Kolvane k({{"KOLVANE_SIM_STATE", state.path()}});
  const int32_t h = k.open(nullptr);
  // A full 256-byte pattern is written first, so any byte the second write failed to replace would
  // still read as 'x'.
  ASSERT_EQ(write_memory(k, h, memory_of(std::string(256, 'x'))), 0);
  ASSERT_EQ(write_memory(k, h, memory_of("abc")), 0);
  // The shorter text replaces the whole memory: bytes 3..255 come back as zeros, not 'x'.
  EXPECT_EQ(read_memory(k, h), memory_of("abc"));
}

TEST(Calibration, ADamagedFileReadsAsZerosPadded) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    Memory expected;
  };
  // Files that are short, empty or too long are padded or cut to 256 bytes. A directory or FIFO
  // under the file's name reads as zeros, and reading the FIFO must not block.
  const std::vector<Case> cases = {
      {"short", [](const std::string& p) { write_file(p, "abc"); }, memory_of("abc")},
      {"empty", [](const std::string& p) { write_file(p, ""); }, Memory{}},
      {"long", [](const std::string& p) { write_file(p, std::string(300, 'z')); },
       memory_of(std::string(256, 'z'))},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       Memory{}},
      {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, Memory{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps one case's damage from affecting the next.
    TempDir state;
    c.damage(state / "439041101.cal");
    Kolvane k({{"KOLVANE_SIM_STATE", state.path()}});
    EXPECT_EQ(read_memory(k, k.open(nullptr)), c.expected);
  }
}

TEST(Calibration, TheStateDirectoryFollowsTheEnvironment) {
  struct Case {
    const char* name;
    Env env;                // with {tmp} standing for the test's directory
    std::string directory;  // where the file must appear, under {tmp}
  };
  // Precedence: KOLVANE_SIM_STATE, then XDG_STATE_HOME with a subdirectory, then HOME under
  // .local/state. An empty or relative value counts as not set.
  const std::vector<Case> cases = {
      {"KOLVANE_SIM_STATE first",
       {{"KOLVANE_SIM_STATE", "{tmp}/own/dir"}, {"XDG_STATE_HOME", "{tmp}/xdg"}, {"HOME", "{tmp}/home"}},
       "own/dir"},
      {"XDG_STATE_HOME next",
       {{"XDG_STATE_HOME", "{tmp}/xdg"}, {"HOME", "{tmp}/home"}},
       "xdg/tessel-kolvane"},
      {"empty KOLVANE_SIM_STATE is unset",
       {{"KOLVANE_SIM_STATE", ""}, {"XDG_STATE_HOME", "{tmp}/xdg"}, {"HOME", "{tmp}/home"}},
       "xdg/tessel-kolvane"},
      {"HOME last",
       {{"XDG_STATE_HOME", std::nullopt}, {"HOME", "{tmp}/home"}},
       "home/.local/state/tessel-kolvane"},
      {"relative XDG_STATE_HOME ignored",
       {{"XDG_STATE_HOME", "relative/state"}, {"HOME", "{tmp}/home"}},
       "home/.local/state/tessel-kolvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Env env;
    for (const auto& [name, value] : c.env) {
      // A nullopt value passes through unchanged and means the variable is unset.
      std::optional<std::string> v = value;
      // substr(5) drops the five characters of "{tmp}", so "{tmp}/xdg" becomes the temporary
      // directory's path followed by "/xdg".
      if (v && v->starts_with("{tmp}")) v = tmp.path() + v->substr(5);
      env[name] = v;
    }
    Kolvane k(env);
    ASSERT_EQ(write_memory(k, k.open(nullptr), memory_of("here")), 0);
    // Only the first four bytes are compared: the rest of the 256-byte file is zeros.
    EXPECT_EQ(read_file(tmp / (c.directory + "/439041101.cal")).substr(0, 4), "here");
  }
}

TEST(Calibration, AMemoryThatCannotBeKeptIsAFlashError) {
  TempDir tmp;
  write_file(tmp / "plain-file", "x");
  // The state directory would have to be made inside a regular file.
  Kolvane blocked({{"KOLVANE_SIM_STATE", tmp / "plain-file/state"}});
  int32_t h = blocked.open(nullptr);
  EXPECT_EQ(write_memory(blocked, h, memory_of("lost?")), DAQE_FLASH_ERROR);
  // After a failed write the memory still reads as zeros, so nothing was kept.
  EXPECT_EQ(read_memory(blocked, h), Memory{});

  // No directory can be determined at all.
  Kolvane nowhere({{"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}});
  // With neither variable set, no directory can be chosen, and loading reports that calibration
  // memory cannot be written.
  EXPECT_NE(nowhere.load_messages().find("calibration memory cannot be written"),
            std::string::npos);
  h = nowhere.open(nullptr);
  EXPECT_EQ(write_memory(nowhere, h, memory_of("lost?")), DAQE_FLASH_ERROR);
}

TEST(Calibration, BufferAddressesAreRequired) {
  TempDir state;
  Kolvane k({{"KOLVANE_SIM_STATE", state.path()}});
  const int32_t h = k.open(nullptr);
  // A zero buffer address is rejected for both reading and writing, rather than being used as a
  // pointer.
  EXPECT_EQ(k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chUSER_CAL, nullptr, 0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.ePut(h, DAQ_ioPUT_CONFIG, DAQ_chUSER_CAL, 0.0, 0), DAQE_INVALID_PARAMETER);
  // The request list cannot carry them.
  EXPECT_EQ(k.AddRequest(h, DAQ_ioGET_CONFIG, DAQ_chUSER_CAL, 0.0, 0, 0.0),
            DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.AddRequest(h, DAQ_ioPUT_CONFIG, DAQ_chUSER_CAL, 0.0, 0, 0.0),
            DAQE_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kolvane_test
