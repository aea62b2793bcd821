// Analog inputs and outputs, waveforms, digital pins and counter 0.
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/constants.h"
#include "driver/driver_loader.h"

namespace kolvane_test {
namespace {

using namespace kolvane;
using namespace std::chrono_literals;

// Each test builds its own Kolvane from an empty Env and opens one handle with a null address, so
// every test starts from the power-on state and no test's settings leak into another.
class DeviceTest : public ::testing::Test {
 protected:
  Kolvane k{Env{}};
  // Must stay declared after k: members are initialised in declaration order, and this initialiser
  // already calls into k.
  int32_t h = k.open(nullptr);

  // Polls `reading` until it gives `wanted`; a generous bound only keeps a broken driver from
  // hanging the test.
  template <typename T>
  bool eventually(const std::function<T()>& reading, T wanted) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      // Compared exactly: the values awaited are levels and counts the driver reports as given,
      // such as a table point or an edge count.
      if (reading() == wanted) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST_F(DeviceTest, AnalogInputsSeeTheOutputsAndFixedLevels) {
  // Outputs 0 and 1 are set first because inputs 0 and 1 read them back, as the first two cases
  // expect exactly 1.25 and 3.0.
  ASSERT_EQ(k.eDAC(h, 0, 1.25, 0, 0, 0), 0);
  ASSERT_EQ(k.eDAC(h, 1, 3.0, 0, 0, 0), 0);
  struct Case {
    int32_t positive, negative;
    int32_t code;
    double volts;
  };
  // A differential reading is the positive input minus the negative: 0 against 1 gives 1.25 − 3.0
  // = −1.75, and 3 against 2 gives 0.5 above input 2's fixed 1.0. A bad positive end and a bad
  // negative end fail with different codes.
  const std::vector<Case> cases = {
      {0, kSingleEnded, 0, 1.25},  {1, kSingleEndedAlt, 0, 3.0},
      {2, kSingleEnded, 0, 1.0},   {7, kSingleEnded, 0, 3.5},
      {3, 2, 0, 0.5},              {0, 1, 0, -1.75},
      {4, 4, 0, 0.0},
      {8, kSingleEnded, DAQE_INVALID_CHANNEL_NUMBER, 0},
      {-1, kSingleEnded, DAQE_INVALID_CHANNEL_NUMBER, 0},
      {0, 8, DAQE_INVALID_DIFFERENTIAL_CHANNEL, 0},
      {0, 30, DAQE_INVALID_DIFFERENTIAL_CHANNEL, 0},
  };
  for (const Case& c : cases) {
    // The −99 sentinel shows that a failing call leaves the result untouched.
    double volts = -99.0;
    const int32_t code = k.eAIN(h, c.positive, c.negative, &volts, -1, -1, -1, 0, 0, 0);
    EXPECT_EQ(code, c.code) << c.positive << " against " << c.negative;
    EXPECT_EQ(volts, c.code == 0 ? c.volts : -99.0) << c.positive << " against " << c.negative;
  }
  double volts;
  // The eighth argument is binary; only 0 is accepted, and a null result pointer is refused
  // instead of being written.
  EXPECT_EQ(k.eAIN(h, 0, kSingleEnded, &volts, -1, -1, -1, 1, 0, 0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.eAIN(h, 0, kSingleEnded, nullptr, -1, -1, -1, 0, 0, 0), DAQE_INVALID_PARAMETER);
}

TEST_F(DeviceTest, AnalogOutputsHoldTheirLevelWithinTheRails) {
  struct Case {
    int32_t channel;
    double volts;
    int32_t code;
    double held;  // level on the output afterwards
  };
  // Levels are clamped to 0–5 V with success codes, so 7.0 holds 5.0 and −1.0 holds 0.0; only NaN
  // is refused, and only outputs 0 and 1 exist.
  const std::vector<Case> cases = {
      {1, 0.0, 0, 0.0},
      {1, 5.0, 0, 5.0},
      {1, 2.345, 0, 2.345},
      {1, 7.0, 0, 5.0},    // saturates at the rail
      {1, -1.0, 0, 0.0},
      {1, std::numeric_limits<double>::quiet_NaN(), DAQE_INVALID_PARAMETER, 0.0},
      {2, 1.0, DAQE_INVALID_CHANNEL_NUMBER, 0.0},
      {-1, 1.0, DAQE_INVALID_CHANNEL_NUMBER, 0.0},
  };
  for (const Case& c : cases) {
    // Output 1 goes back to 0 V before each case, so the held level shows only that case's effect,
    // and for refused cases it shows that nothing was written.
    ASSERT_EQ(k.eDAC(h, 1, 0.0, 0, 0, 0), 0);
    EXPECT_EQ(k.eDAC(h, c.channel, c.volts, 0, 0, 0), c.code) << c.channel << " " << c.volts;
    EXPECT_EQ(k.analog_in(h, 1), c.held) << c.channel << " " << c.volts;
  }
  EXPECT_EQ(k.eDAC(h, 0, 1.0, 1, 0, 0), DAQE_INVALID_PARAMETER);  // no binary form
}

TEST_F(DeviceTest, DigitalPinsReadBackWhatWasDriven) {
  // All eight pins must read low before any eDO.
  for (int32_t pin = 0; pin < 8; ++pin) {
    int32_t state = -1;
    ASSERT_EQ(k.eDI(h, pin, &state), 0);
    EXPECT_EQ(state, 0) << "pin " << pin << " at power-on";
  }
  // Any non-zero state drives the pin high.
  for (const auto& [driven, read] : std::vector<std::pair<int32_t, int32_t>>{
           {1, 1}, {0, 0}, {2, 1}, {-1, 1}}) {
    // Driving 0 between 1 and 2 shows that each call sets the level again instead of toggling it.
    ASSERT_EQ(k.eDO(h, 4, driven), 0);
    int32_t state = -1;
    ASSERT_EQ(k.eDI(h, 4, &state), 0);
    EXPECT_EQ(state, read) << "driven " << driven;
  }
  int32_t state = 0;
  // Pin 3 was never driven, so it must still read low after pin 4's changes.
  EXPECT_EQ(k.eDI(h, 3, &state), 0);
  EXPECT_EQ(state, 0) << "other pins keep their state";
  // Pins outside 0 to 7 are refused in both directions, and so is a null state pointer.
  EXPECT_EQ(k.eDO(h, 8, 1), DAQE_INVALID_CHANNEL_NUMBER);
  EXPECT_EQ(k.eDI(h, -1, &state), DAQE_INVALID_CHANNEL_NUMBER);
  EXPECT_EQ(k.eDI(h, 0, nullptr), DAQE_INVALID_PARAMETER);
}

TEST_F(DeviceTest, APlayingWaveDrivesItsOutputUntilStopped) {
  uint16_t table[32];
  // As the assertions read them, table values are millivolts: 1234 plays as 1.234 V.
  for (int i = 0; i < 32; ++i) table[i] = static_cast<uint16_t>(1234 + i);
  // A static 0.5 V goes on output 0 first, so the test can see when the wave replaces it and when
  // it is handed back.
  ASSERT_EQ(k.eDAC(h, 0, 0.5, 0, 0, 0), 0);
  ASSERT_EQ(k.eConfigWaveBuf(h, 0, table, 32), 0);
  EXPECT_EQ(k.analog_in(h, 0), 0.5) << "a loaded table plays nothing yet";

  // 1000 s per point: the output stays on the first point.
  ASSERT_EQ(k.eConfigWave(h, 1, 0, 32, 1000000000, 0), 0);
  // The period is given in microseconds, so 1000000000 is the 1000 s above, and the output already
  // shows point 0.
  EXPECT_EQ(k.analog_in(h, 0), 1.234);
  EXPECT_EQ(k.analog_in(h, 1), 0.0) << "the other output is untouched";
  // Loading a table while the wave plays changes what it plays.
  table[0] = 6000;  // above the rail: saturates at 5 V
  // Only point 0 is reloaded; the running wave uses the new value at once.
  ASSERT_EQ(k.eConfigWaveBuf(h, 0, table, 1), 0);
  EXPECT_EQ(k.analog_in(h, 0), 5.0);

  // enable 0 stops the wave on output 0; its other arguments must still be valid, as the next test
  // shows.
  ASSERT_EQ(k.eConfigWave(h, 0, 0, 32, 10, 0), 0);
  EXPECT_EQ(k.analog_in(h, 0), 0.5) << "a stopped wave hands back the static level";
}

TEST_F(DeviceTest, AWaveStepsThroughItsPointsAndEndsAfterItsCycles) {
  const uint16_t table[2] = {1000, 4000};
  ASSERT_EQ(k.eConfigWaveBuf(h, 1, table, 2), 0);
  ASSERT_EQ(k.eConfigWave(h, 1, 1, 2, 20000, 0), 0);  // 20 ms per point, without end
  const std::function<double()> output1 = [&] { return k.analog_in(h, 1); };
  // Waiting for 4.0 and then 1.0 shows the wave moving to point 1 and wrapping back to point 0.
  EXPECT_TRUE(eventually(output1, 4.0));
  EXPECT_TRUE(eventually(output1, 1.0));

  // The new static level is taken while the wave still plays; it appears only after the wave ends.
  ASSERT_EQ(k.eDAC(h, 1, 2.5, 0, 0, 0), 0);
  ASSERT_EQ(k.eConfigWave(h, 1, 1, 2, 1, 3), 0);  // 3 cycles of 2 us
  // Three cycles of 2 µs end after 6 µs, so 2 ms leaves a wide margin.
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(k.analog_in(h, 1), 2.5) << "a finished wave hands back the static level";
}

TEST_F(DeviceTest, WaveArgumentsAreChecked) {
  uint16_t table[32] = {};
  EXPECT_EQ(k.eConfigWaveBuf(h, 2, table, 32), DAQE_INVALID_CHANNEL_NUMBER);
  // A table holds 1 to 32 points and needs a non-null buffer.
  EXPECT_EQ(k.eConfigWaveBuf(h, 0, table, 33), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.eConfigWaveBuf(h, 0, table, 0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.eConfigWaveBuf(h, 0, nullptr, 32), DAQE_INVALID_PARAMETER);
  // enable must be 0 or 1, the period above 0, cycles not negative and the length at least 1.
  EXPECT_EQ(k.eConfigWave(h, 2, 0, 32, 10, 0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.eConfigWave(h, 1, -1, 32, 10, 0), DAQE_INVALID_CHANNEL_NUMBER);
  EXPECT_EQ(k.eConfigWave(h, 1, 0, 32, 0, 0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.eConfigWave(h, 1, 0, 32, 10, -1), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.eConfigWave(h, 1, 0, 0, 10, 0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.eConfigWave(h, 0, 1, 32, 10, 0), 0) << "stopping a wave that never played";
}

TEST_F(DeviceTest, TheCounterCountsThePwmEdges) {
  // Each read also checks that the read itself succeeded.
  const auto count = [&] {
    double value = -1.0;
    EXPECT_EQ(k.eGet(h, DAQ_ioGET_COUNTER, 0, &value, 0), 0);
    return value;
  };
  EXPECT_EQ(count(), 0.0);
  // Timer 0 at frequency 1000 and duty 50 for 5 cycles; the counter is not enabled yet.
  ASSERT_EQ(k.eConfigPWM(h, 0, 1000, 50, 5), 0);
  ASSERT_EQ(k.eStartPWM(h, 0, 1), 0);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count(), 0.0) << "edges before the counter is enabled are not counted";

  for (const double edge : {0.0, 1.0}) {  // falling, then rising
    SCOPED_TRACE(edge);
    // Reset and re-enable before each run, so each edge kind starts from a count of 0.
    ASSERT_EQ(k.ePut(h, DAQ_ioPUT_COUNTER_RESET, 0, 1.0, 0), 0);
    ASSERT_EQ(k.ePut(h, DAQ_ioPUT_COUNTER_ENABLE, 0, edge, 0), 0);
    // Starting again replays the five cycles, and either edge kind gives five counts.
    ASSERT_EQ(k.eStartPWM(h, 0, 1), 0);  // five cycles from now
    EXPECT_TRUE(eventually<double>(count, 5.0));
    // Waiting longer and still reading 5 shows the count stops when the PWM stops.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(), 5.0) << "the PWM ended after its cycles";
  }
  ASSERT_EQ(k.ePut(h, DAQ_ioPUT_COUNTER_RESET, 0, 1.0, 0), 0);
  EXPECT_EQ(count(), 0.0);

  // A steady level has no edges.
  ASSERT_EQ(k.eConfigPWM(h, 0, 65535, 100, 0), 0);
  ASSERT_EQ(k.eStartPWM(h, 0, 1), 0);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count(), 0.0);
}

TEST_F(DeviceTest, CounterArgumentsAreChecked) {
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t code;
  };
  // Target of the counter read case; only the returned code is checked.
  double value = 0;
  // The cases pin down frequency 1 to 65535, duty 0 to 100, cycle count up to 65535, run 0 or 1,
  // only timer 0 and counter 0, and an edge value of exactly 0 or 1.
  const std::vector<Case> cases = {
      {"timer 1", [&] { return k.eConfigPWM(h, 1, 1000, 50, 0); }, DAQE_INVALID_CHANNEL_NUMBER},
      {"frequency 0", [&] { return k.eConfigPWM(h, 0, 0, 50, 0); }, DAQE_INVALID_PARAMETER},
      {"frequency 65536", [&] { return k.eConfigPWM(h, 0, 65536, 50, 0); }, DAQE_INVALID_PARAMETER},
      {"duty 101", [&] { return k.eConfigPWM(h, 0, 1000, 101, 0); }, DAQE_INVALID_PARAMETER},
      {"duty -1", [&] { return k.eConfigPWM(h, 0, 1000, -1, 0); }, DAQE_INVALID_PARAMETER},
      {"cycles 65536", [&] { return k.eConfigPWM(h, 0, 1000, 50, 65536); }, DAQE_INVALID_PARAMETER},
      {"limits", [&] { return k.eConfigPWM(h, 0, 65535, 0, 65535); }, 0},
      {"run 2", [&] { return k.eStartPWM(h, 0, 2); }, DAQE_INVALID_PARAMETER},
      {"start timer 1", [&] { return k.eStartPWM(h, 1, 1); }, DAQE_INVALID_CHANNEL_NUMBER},
      {"stop unstarted", [&] { return k.eStartPWM(h, 0, 0); }, 0},
      {"edge 0.5", [&] { return k.ePut(h, DAQ_ioPUT_COUNTER_ENABLE, 0, 0.5, 0); }, DAQE_INVALID_PARAMETER},
      {"counter 1", [&] { return k.ePut(h, DAQ_ioPUT_COUNTER_ENABLE, 1, 0.0, 0); }, DAQE_INVALID_CHANNEL_NUMBER},
      {"read counter 1", [&] { return k.eGet(h, DAQ_ioGET_COUNTER, 1, &value, 0); }, DAQE_INVALID_CHANNEL_NUMBER},
      {"clear counter 1", [&] { return k.ePut(h, DAQ_ioPUT_COUNTER_RESET, 1, 1.0, 0); }, DAQE_INVALID_CHANNEL_NUMBER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.code) << c.name;
}

}  // namespace
}  // namespace kolvane_test
