// The call trace: exact lines for the argument shapes, and whole lines from several threads.
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/constants.h"
#include "driver/driver_loader.h"

namespace kolvane_test {
namespace {

using namespace kolvane;

// Splits the text on newlines; the newline ending the last line adds no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds a list in the "[a, b, ...]" form the trace writes for buffers, so expected lines can be
// assembled from arrays.
std::string numbers(const std::vector<int>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

class TraceTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The trace file and the driver's state directory both live in a fresh temporary directory, so
  // each test starts with an empty trace.
  std::string trace_path = dir / "trace.jsonl";
  Kolvane k = Kolvane({{"KOLVANE_SIM_TRACE", trace_path}, {"KOLVANE_SIM_STATE", dir / "state"}});

  // The lines written since the last call.
  std::vector<std::string> new_lines() {
    // seen_ is a byte offset into the file. Because the trace only appends, the text past it is
    // exactly what was written since the previous call.
    const std::string text = read_file(trace_path);
    const std::vector<std::string> lines = lines_of(text.substr(seen_));
    seen_ = text.size();
    return lines;
  }

 private:
  size_t seen_ = 0;
};

TEST_F(TraceTest, AnOpenBySerialListsTheAddressBytesWithTheirFinalZero) {
  int32_t handle = 0;
  // The address goes in as a C string and is traced as the list of its bytes, ending with the
  // terminating zero. The output handle pointer is traced as null.
  ASSERT_EQ(k.OpenDAQDevice(DAQ_dtU1, DAQ_ctUSB, "1a2b3c4d", 0, &handle), 0);
  ASSERT_EQ(k.OpenDAQDevice(DAQ_dtU1, DAQ_ctUSB, "1", 1, &handle), 0);
  EXPECT_EQ(new_lines(), (std::vector<std::string>{
      R"({"fn": "OpenDAQDevice", "args": [1, 1, [49, 97, 50, 98, 51, 99, 52, 100, 0], 0, null]})",
      R"({"fn": "OpenDAQDevice", "args": [1, 1, [49, 0], 1, null]})"}));
}

TEST_F(TraceTest, EachArgumentShapeHasItsForm) {
  const int32_t h = k.open(nullptr);
  // Drops the line written by the open above, so each case sees only its own line.
  new_lines();
  const std::string hs = std::to_string(h);

  // All 256 bytes are traced, zeros included, so the expected list is built from the whole array.
  std::array<uint8_t, 256> memory{};
  memory[0] = 'a';
  memory[1] = 'b';
  memory[255] = 255;
  std::vector<int> memory_list(memory.begin(), memory.end());
  std::array<uint16_t, 32> table;
  for (int i = 0; i < 32; ++i) table[i] = static_cast<uint16_t>(i * 150);
  const std::vector<int> table_list(table.begin(), table.end());
  uint8_t read_back[256];
  double block[60];
  double value = 60.0;
  double zero = 0.0;
  int32_t a, b, d;
  double c, e;

  struct Case {
    std::function<void()> call;
    std::string line;
  };
  // An in-out double shows its value on entry (the count 60.0), and an output pointer shows null.
  // x1 shows null when it points to a buffer the driver fills, but a byte list when it is ePut's
  // input. A wave table lists only as many words as the count passed (2 gives two words), and NaN
  // shows null. A second close of the same handle is still traced, which is why the closes come
  // last.
  const std::vector<Case> cases = {
      {[&] { k.GetDriverVersion(); }, R"({"fn": "GetDriverVersion", "args": []})"},
      {[&] { k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chSERIAL_NUMBER, &zero, 0); },
       R"({"fn": "eGet", "args": [)" + hs + R"(, 1001, 12, 0.0, 0]})"},
      {[&] { k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chUSER_CAL, nullptr, reinterpret_cast<intptr_t>(read_back)); },
       R"({"fn": "eGet", "args": [)" + hs + R"(, 1001, 402, null, null]})"},
      {[&] { k.eGet(h, DAQ_ioGET_STREAM_DATA, DAQ_chALL_CHANNELS, &value, reinterpret_cast<intptr_t>(block)); },
       R"({"fn": "eGet", "args": [)" + hs + R"(, 204, -1, 60.0, null]})"},
      {[&] { k.ePut(h, DAQ_ioPUT_CONFIG, DAQ_chUSER_CAL, 0.0, reinterpret_cast<intptr_t>(memory.data())); },
       R"({"fn": "ePut", "args": [)" + hs + ", 1000, 402, 0.0, " + numbers(memory_list) + "]}"},
      {[&] { k.ePut(h, DAQ_ioPUT_COUNTER_ENABLE, 0, 1.0, 0); },
       R"({"fn": "ePut", "args": [)" + hs + R"(, 2008, 0, 1.0, 0]})"},
      {[&] { double v; k.eAIN(h, 3, 31, &v, -1, -1, -1, 0, 0, 0); },
       R"({"fn": "eAIN", "args": [)" + hs + R"(, 3, 31, null, -1, -1, -1, 0, 0, 0]})"},
      {[&] { k.eDAC(h, 1, 4.99, 0, 0, 0); },
       R"({"fn": "eDAC", "args": [)" + hs + R"(, 1, 4.99, 0, 0, 0]})"},
      {[&] { k.eDAC(h, 0, 0.1, 0, 0, 0); },
       R"({"fn": "eDAC", "args": [)" + hs + R"(, 0, 0.1, 0, 0, 0]})"},
      {[&] { k.eDAC(h, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0); },
       R"({"fn": "eDAC", "args": [)" + hs + R"(, 0, null, 0, 0, 0]})"},
      {[&] { int32_t s; k.eDI(h, 2, &s); }, R"({"fn": "eDI", "args": [)" + hs + R"(, 2, null]})"},
      {[&] { k.eDO(h, 2, -1); }, R"({"fn": "eDO", "args": [)" + hs + R"(, 2, -1]})"},
      {[&] { k.eConfigWaveBuf(h, 1, table.data(), 32); },
       R"({"fn": "eConfigWaveBuf", "args": [)" + hs + ", 1, " + numbers(table_list) + ", 32]}"},
      {[&] { k.eConfigWaveBuf(h, 1, table.data(), 2); },
       R"({"fn": "eConfigWaveBuf", "args": [)" + hs + R"(, 1, [0, 150], 2]})"},
      {[&] { k.eConfigWave(h, 1, 0, 32, 31250, 0); },
       R"({"fn": "eConfigWave", "args": [)" + hs + R"(, 1, 0, 32, 31250, 0]})"},
      {[&] { k.eConfigPWM(h, 0, 100, 50, 0); },
       R"({"fn": "eConfigPWM", "args": [)" + hs + R"(, 0, 100, 50, 0]})"},
      {[&] { k.eStartPWM(h, 0, 1); }, R"({"fn": "eStartPWM", "args": [)" + hs + R"(, 0, 1]})"},
      {[&] { k.AddRequest(h, DAQ_ioPUT_CONFIG, DAQ_chSTREAM_WAIT_MODE, DAQ_swSLEEP, 0, 0.0); },
       R"({"fn": "AddRequest", "args": [)" + hs + R"(, 1000, 4004, 12.0, 0, 0.0]})"},
      {[&] { k.AddRequest(h, DAQ_ioADD_STREAM_CHANNEL_DIFF, 5, 0.0, 31, 0.0); },
       R"({"fn": "AddRequest", "args": [)" + hs + R"(, 206, 5, 0.0, 31, 0.0]})"},
      {[&] { k.GoOne(h); }, R"({"fn": "GoOne", "args": [)" + hs + "]}"},
      {[&] { k.GetFirstResult(h, &a, &b, &c, &d, &e); },
       R"({"fn": "GetFirstResult", "args": [)" + hs + ", null, null, null, null, null]}"},
      {[&] { k.GetNextResult(h, &a, &b, &c, &d, &e); },
       R"({"fn": "GetNextResult", "args": [)" + hs + ", null, null, null, null, null]}"},
      {[&] { int32_t n; uint32_t s[128]; int32_t ids[128]; double addr[128]; k.ListAll(1, 1, &n, s, ids, addr); },
       R"({"fn": "ListAll", "args": [1, 1, null, null, null, null]})"},
      {[&] { k.ResetDAQDevice(h); }, R"({"fn": "ResetDAQDevice", "args": [)" + hs + "]}"},
      {[&] { k.CloseDAQDevice(h); }, R"({"fn": "CloseDAQDevice", "args": [)" + hs + "]}"},
      {[&] { k.CloseDAQDevice(h); }, R"({"fn": "CloseDAQDevice", "args": [)" + hs + "]}"},
  };
  // Each case must add exactly one line, matching its expected line in full.
  for (const Case& c : cases) {
    c.call();
    EXPECT_EQ(new_lines(), std::vector<std::string>{c.line});
  }
}

TEST(Trace, LinesStayWholeWhenThreadsCallAtOnce) {
  TempDir dir;
  const std::string path = dir / "trace.jsonl";
  // The memory writes fail by rule: traced all the same, without the file work.
  Kolvane k({{"KOLVANE_SIM_TRACE", path}, {"KOLVANE_SIM_FAIL", "ePut=24"}});
  const int32_t h = k.open(nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills its memory with its own index, so an ePut line mixing two threads' data
    // would show unequal bytes.
    threads.emplace_back([&k, h, t] {
      std::array<uint8_t, 256> memory;
      memory.fill(static_cast<uint8_t>(t));
      for (int i = 0; i < kRounds; ++i) {
        // A long line (the 256 memory bytes) and a short one.
        k.ePut(h, DAQ_ioPUT_CONFIG, DAQ_chUSER_CAL, 0.0, reinterpret_cast<intptr_t>(memory.data()));
        k.eDO(h, t, i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::map<std::string, int> calls;
  for (const std::string& line : lines_of(read_file(path))) {
    // Parsing runs without exceptions. A line torn by another thread's write fails to parse, and
    // the test fails showing that line.
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    const std::string fn = parsed.at("fn");
    ++calls[fn];
    const nlohmann::json& args = parsed.at("args");
    if (fn == "ePut") {
      ASSERT_EQ(args.size(), 5u) << line;
      const nlohmann::json& bytes = args[4];
      ASSERT_EQ(bytes.size(), 256u) << line;
      for (const auto& byte : bytes) EXPECT_EQ(byte, bytes[0]) << "bytes of two calls mixed";
    }
  }
  // The single open gives one line, and 4 × 150 = 600 lines each come from ePut and eDO. A lost or
  // merged line would change these counts.
  EXPECT_EQ(calls["OpenDAQDevice"], 1);
  EXPECT_EQ(calls["ePut"], kThreads * kRounds);
  EXPECT_EQ(calls["eDO"], kThreads * kRounds);
}

TEST(Trace, AFileThatCannotBeOpenedLeavesTheDriverWorking) {
  TempDir dir;
  // The directory "missing" does not exist inside the fresh temporary directory, so the trace file
  // cannot be created.
  Kolvane k({{"KOLVANE_SIM_TRACE", dir / "missing/trace.jsonl"}});
  // The failure shows up as a warning in the load messages, and opening a handle still works.
  EXPECT_NE(k.load_messages().find("KOLVANE_SIM_TRACE: cannot open"), std::string::npos)
      << k.load_messages();
  EXPECT_GT(k.open(nullptr), 0);
}

}  // namespace
}  // namespace kolvane_test
