// Device list, open and close, handles, reset and identity.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/constants.h"
#include "driver/driver_loader.h"

namespace kolvane_test {
namespace {

using namespace kolvane;

// One ListAll scenario: the device variable's value (nullopt leaves it unset), the serials
// expected in order, and substrings each expected somewhere in the load warnings.
struct ListCase {
  const char* name;
  std::optional<std::string> devices;  // KOLVANE_SIM_DEVICES
  std::vector<uint32_t> listed;
  std::vector<std::string> warned;  // texts the load warnings must mention
};

// Yields "1,2,…,n," with a trailing comma that the parser skips; with n = 130 the last two entries
// go past the 128-device limit.
std::string many_devices(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += std::to_string(i) + ",";
  return text;
}

std::vector<uint32_t> serials_up_to(uint32_t n) {
  std::vector<uint32_t> serials;
  for (uint32_t i = 1; i <= n; ++i) serials.push_back(i);
  return serials;
}

TEST(ListAll, ListsTheConfiguredDevicesInOrder) {
  // In the malformed case 12 appears twice and only its second appearance is warned about;
  // 4294967296 is one above the largest serial, and 0x10 fails because only decimal digits are
  // accepted.
  const std::vector<ListCase> cases = {
      {"unset: the default device", std::nullopt, {439041101}, {}},
      {"empty: no device", "", {}, {}},
      {"blank: no device", "  ", {}, {}},
      {"order kept", "5,439041101,7", {5, 439041101, 7}, {}},
      {"blanks and empty entries", " 12 ,,\t34,", {12, 34}, {}},
      {"largest serial", "0,4294967295", {0, 4294967295u}, {}},
      {"malformed entries skipped",
       "12,abc,-5,4294967296,0x10,1 2,12,34",
       {12, 34},
       {"'abc'", "'-5'", "'4294967296'", "'0x10'", "'1 2'", "repeated serial 12"}},
      {"at most 128 devices", many_devices(130), serials_up_to(128), {"129", "130"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Kolvane per case, because the variable is read once, when the library is loaded.
    Kolvane k({{"KOLVANE_SIM_DEVICES", c.devices}});
    int32_t count = -1;
    // Arrays sized for the 128-device maximum.
    std::vector<uint32_t> serials(128);
    std::vector<int32_t> ids(128);
    std::vector<double> addresses(128);
    ASSERT_EQ(k.ListAll(DAQ_dtU1, DAQ_ctUSB, &count, serials.data(), ids.data(),
                        addresses.data()),
              0);
    ASSERT_EQ(count, static_cast<int32_t>(c.listed.size()));
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(serials[i], c.listed[i]);
      // Local ids count from 1 in list order, and each address is the serial as a double.
      EXPECT_EQ(ids[i], i + 1);
      EXPECT_EQ(addresses[i], static_cast<double>(c.listed[i]));
    }
    for (const std::string& text : c.warned)
      EXPECT_NE(k.load_messages().find(text), std::string::npos) << k.load_messages();
    // Cases expecting no warnings need the load messages to be empty, so no warning may appear
    // beyond those listed.
    if (c.warned.empty()) {
      EXPECT_EQ(k.load_messages(), "");
    }
  }
}

TEST(ListAll, RefusesOtherTypesAndMissingArrays) {
  Kolvane k({});
  int32_t count = 0;
  uint32_t serials[128];
  int32_t ids[128];
  double addresses[128];
  // Only DAQ_dtU1 over DAQ_ctUSB is accepted; each wrong type gets its own code.
  EXPECT_EQ(k.ListAll(2, DAQ_ctUSB, &count, serials, ids, addresses), DAQE_INVALID_DEVICE_TYPE);
  EXPECT_EQ(k.ListAll(DAQ_dtU1, 2, &count, serials, ids, addresses),
            DAQE_INVALID_CONNECTION_TYPE);
  // A null count or a null array is refused.
  EXPECT_EQ(k.ListAll(DAQ_dtU1, DAQ_ctUSB, nullptr, serials, ids, addresses),
            DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.ListAll(DAQ_dtU1, DAQ_ctUSB, &count, serials, ids, nullptr),
            DAQE_INVALID_PARAMETER);
}

struct OpenCase {
  const char* address;
  int32_t first_found;
  int32_t code;
  uint32_t serial;  // of the opened device, when code is 0
};

TEST(OpenDAQDevice, FindsTheDeviceTheAddressNames) {
  // 305419896 is 12345678 in hexadecimal; 100 is 64 in hexadecimal.
  Kolvane k({{"KOLVANE_SIM_DEVICES", "439041101,305419896,100"}});
  // With first_found 1 the address is ignored and the first listed device opens; otherwise the
  // address is tried as a decimal serial first and then as hexadecimal in either letter case.
  // Leading blanks, a 0x prefix, a sign, empty text and values beyond 32 bits all fail, and a null
  // address needs first_found.
  const std::vector<OpenCase> cases = {
      {"1", 1, 0, 439041101},
      {nullptr, 1, 0, 439041101},
      {"100", 1, 0, 439041101},  // first found ignores the address
      {"439041101", 0, 0, 439041101},
      {"1a2b3c4d", 0, 0, 439041101},
      {"1A2B3C4D", 0, 0, 439041101},
      {"305419896", 0, 0, 305419896},
      {"12345678", 0, 0, 305419896},  // no device 12345678: read as hexadecimal
      {"100", 0, 0, 100},             // decimal first, not 0x100
      {"64", 0, 0, 100},
      {"", 0, DAQE_DAQDEVICE_NOT_FOUND, 0},
      {"999", 0, DAQE_DAQDEVICE_NOT_FOUND, 0},
      {" 100", 0, DAQE_DAQDEVICE_NOT_FOUND, 0},
      {"0x64", 0, DAQE_DAQDEVICE_NOT_FOUND, 0},
      {"-100", 0, DAQE_DAQDEVICE_NOT_FOUND, 0},
      {"4294967396", 0, DAQE_DAQDEVICE_NOT_FOUND, 0},  // 100 + 2^32
      {nullptr, 0, DAQE_INVALID_PARAMETER, 0},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(std::string(c.address == nullptr ? "(null)" : c.address) + " first_found " +
                 std::to_string(c.first_found));
    // The −7 sentinel shows that a failed open leaves the handle untouched.
    int32_t handle = -7;
    ASSERT_EQ(k.OpenDAQDevice(DAQ_dtU1, DAQ_ctUSB, c.address, c.first_found, &handle), c.code);
    if (c.code != 0) {
      EXPECT_EQ(handle, -7);
      continue;
    }
    // Handles are positive; closing each one right away also checks that a freshly opened handle
    // closes.
    EXPECT_GT(handle, 0);
    EXPECT_EQ(k.get_config(handle, DAQ_chSERIAL_NUMBER), c.serial);
    EXPECT_EQ(k.CloseDAQDevice(handle), 0);
  }
}

TEST(OpenDAQDevice, RefusesOtherTypesMissingHandleAndNoDevice) {
  Kolvane k({});
  int32_t handle = 0;
  EXPECT_EQ(k.OpenDAQDevice(2, DAQ_ctUSB, "1", 1, &handle), DAQE_INVALID_DEVICE_TYPE);
  EXPECT_EQ(k.OpenDAQDevice(DAQ_dtU1, 3, "1", 1, &handle), DAQE_INVALID_CONNECTION_TYPE);
  EXPECT_EQ(k.OpenDAQDevice(DAQ_dtU1, DAQ_ctUSB, "1", 1, nullptr), DAQE_INVALID_PARAMETER);

  // A separate library with an empty device list: even first_found finds nothing.
  Kolvane none({{"KOLVANE_SIM_DEVICES", ""}});
  EXPECT_EQ(none.OpenDAQDevice(DAQ_dtU1, DAQ_ctUSB, "1", 1, &handle), DAQE_DAQDEVICE_NOT_FOUND);
}

TEST(Handles, EveryOpenGivesANewHandleThatCloseEnds) {
  Kolvane k({});
  const int32_t first = k.open(nullptr);
  const int32_t second = k.open("439041101");  // the same device again
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(k.CloseDAQDevice(first), 0);
  // A handle ends with its first close, so a second close is refused.
  EXPECT_EQ(k.CloseDAQDevice(first), DAQE_INVALID_HANDLE);
  EXPECT_EQ(k.get_config(second, DAQ_chSERIAL_NUMBER), 439041101.0);  // still open
  EXPECT_EQ(k.CloseDAQDevice(second), 0);
  // The new handle differs from both closed ones.
  const int32_t third = k.open(nullptr);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
}

TEST(Handles, EveryEntryPointRefusesAHandleThatIsNotOpen) {
  Kolvane k({});
  const int32_t closed = k.open(nullptr);
  ASSERT_EQ(k.CloseDAQDevice(closed), 0);

  // Valid buffers and arguments are passed, so that only the handle can be at fault.
  uint16_t table[32] = {};
  uint8_t memory[256] = {};
  double block[60];
  using Call = std::function<int32_t(int32_t)>;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"CloseDAQDevice", [&](int32_t h) { return k.CloseDAQDevice(h); }},
      {"ResetDAQDevice", [&](int32_t h) { return k.ResetDAQDevice(h); }},
      {"GoOne", [&](int32_t h) { return k.GoOne(h); }},
      {"eGet identity", [&](int32_t h) { double v = 0; return k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chSERIAL_NUMBER, &v, 0); }},
      {"eGet memory", [&](int32_t h) { return k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chUSER_CAL, nullptr, reinterpret_cast<intptr_t>(memory)); }},
      {"eGet stream data", [&](int32_t h) { double v = 60; return k.eGet(h, DAQ_ioGET_STREAM_DATA, DAQ_chALL_CHANNELS, &v, reinterpret_cast<intptr_t>(block)); }},
      {"ePut memory", [&](int32_t h) { return k.ePut(h, DAQ_ioPUT_CONFIG, DAQ_chUSER_CAL, 0.0, reinterpret_cast<intptr_t>(memory)); }},
      {"ePut counter", [&](int32_t h) { return k.ePut(h, DAQ_ioPUT_COUNTER_RESET, 0, 1.0, 0); }},
      {"eAIN", [&](int32_t h) { double v; return k.eAIN(h, 0, 31, &v, -1, -1, -1, 0, 0, 0); }},
      {"eDAC", [&](int32_t h) { return k.eDAC(h, 0, 1.0, 0, 0, 0); }},
      {"eDI", [&](int32_t h) { int32_t s; return k.eDI(h, 0, &s); }},
      {"eDO", [&](int32_t h) { return k.eDO(h, 0, 1); }},
      {"eConfigWaveBuf", [&](int32_t h) { return k.eConfigWaveBuf(h, 0, table, 32); }},
      {"eConfigWave", [&](int32_t h) { return k.eConfigWave(h, 1, 0, 32, 10, 0); }},
      {"eConfigPWM", [&](int32_t h) { return k.eConfigPWM(h, 0, 1000, 50, 0); }},
      {"eStartPWM", [&](int32_t h) { return k.eStartPWM(h, 0, 1); }},
      {"AddRequest", [&](int32_t h) { return k.AddRequest(h, DAQ_ioCLEAR_STREAM_CHANNELS, 0, 0.0, 0, 0.0); }},
      {"GetFirstResult", [&](int32_t h) { int32_t a, b, d; double c, e; return k.GetFirstResult(h, &a, &b, &c, &d, &e); }},
      {"GetNextResult", [&](int32_t h) { int32_t a, b, d; double c, e; return k.GetNextResult(h, &a, &b, &c, &d, &e); }},
  };
  // The closed handle, zero, a negative value and a number never issued must each be refused by
  // every entry point.
  for (const int32_t handle : {closed, 0, -1, 12345}) {
    for (const auto& [name, call] : calls)
      EXPECT_EQ(call(handle), DAQE_INVALID_HANDLE) << name << " with handle " << handle;
  }
}

TEST(Identity, EachConfigurationChannelReadsItsValue) {
  Kolvane k({{"KOLVANE_SIM_DEVICES", "7,439041101"}});
  const int32_t h = k.open("439041101");
  const std::vector<std::pair<int32_t, double>> expected = {
      {DAQ_chLOCALID, 2.0},             // second in the list
      {DAQ_chSERIAL_NUMBER, 439041101.0},
      {DAQ_chHARDWARE_VERSION, 266.0},  // 1.10
      {DAQ_chFIRMWARE_VERSION, 518.0},  // 2.6
      {DAQ_chBOOTLOADER_VERSION, 1025.0},
      {DAQ_chPRODUCTID, 9.0},
  };
  for (const auto& [channel, value] : expected)
    EXPECT_EQ(k.get_config(h, channel), value) << "channel " << channel;

  double value = -1.0;
  // An unknown channel, an unknown io type and a null value pointer are refused, and value stays
  // −1 through all three.
  EXPECT_EQ(k.eGet(h, DAQ_ioGET_CONFIG, 9999, &value, 0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.eGet(h, 4242, 0, &value, 0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chSERIAL_NUMBER, nullptr, 0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(value, -1.0);
  EXPECT_EQ(k.GetDriverVersion(), 3.46);
}

TEST(Reset, ReturnsTheDeviceToPowerOnAndKeepsTheHandle) {
  Kolvane k({});
  const int32_t h = k.open(nullptr);
  const int32_t other = k.open(nullptr);  // a second session on the same device
  ASSERT_EQ(k.eDAC(h, 0, 2.0, 0, 0, 0), 0);
  ASSERT_EQ(k.eDO(h, 3, 1), 0);
  // Queued so the test can show that reset also empties h's request list.
  ASSERT_EQ(k.AddRequest(h, DAQ_ioGET_CONFIG, DAQ_chSERIAL_NUMBER, 0.0, 0, 0.0), 0);
  // A level set through one handle reads back through the other, so both sessions share one
  // device's state.
  EXPECT_EQ(k.analog_in(other, 0), 2.0);

  // Reset through h affects that shared device: both handles see output 0 back at 0 V, and h stays
  // open.
  ASSERT_EQ(k.ResetDAQDevice(h), 0);
  EXPECT_EQ(k.analog_in(h, 0), 0.0);
  EXPECT_EQ(k.analog_in(other, 0), 0.0);
  int32_t state = -1;
  EXPECT_EQ(k.eDI(h, 3, &state), 0);
  EXPECT_EQ(state, 0);
  // The request list was emptied: running it leaves no result.
  ASSERT_EQ(k.GoOne(h), 0);
  int32_t io, channel, extra;
  double value, extra2;
  EXPECT_EQ(k.GetFirstResult(h, &io, &channel, &value, &extra, &extra2),
            DAQE_NO_MORE_DATA_AVAILABLE);
  EXPECT_EQ(k.CloseDAQDevice(h), 0);
}

}  // namespace
}  // namespace kolvane_test
