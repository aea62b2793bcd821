// Fault rules: which calls they match, and that a matched call does nothing.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/constants.h"
#include "driver/driver_loader.h"

namespace kolvane_test {
namespace {

using namespace kolvane;

// A named call made on an open handle. It returns the driver's code, so a table can pair it with
// the code it must give.
struct Probe {
  const char* name;
  std::function<int32_t(Kolvane&, int32_t handle)> call;
};

// Two configuration reads on different channels and a counter read, so that rules narrowed by I/O
// type and by channel can be told apart.
const Probe kSerial{"eGet serial", [](Kolvane& k, int32_t h) {
                      double v = 0;
                      return k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chSERIAL_NUMBER, &v, 0);
                    }};
const Probe kFirmware{"eGet firmware", [](Kolvane& k, int32_t h) {
                        double v = 0;
                        return k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chFIRMWARE_VERSION, &v, 0);
                      }};
const Probe kCounter{"eGet counter", [](Kolvane& k, int32_t h) {
                       double v = 0;
                       return k.eGet(h, DAQ_ioGET_COUNTER, 0, &v, 0);
                     }};
// Two stream-channel adds that differ only in channel, plus a configuration put with a different
// I/O type.
const Probe kAddChannel4{"AddRequest channel 4", [](Kolvane& k, int32_t h) {
                           return k.AddRequest(h, DAQ_ioADD_STREAM_CHANNEL_DIFF, 4, 0.0, 31, 0.0);
                         }};
const Probe kAddChannel5{"AddRequest channel 5", [](Kolvane& k, int32_t h) {
                           return k.AddRequest(h, DAQ_ioADD_STREAM_CHANNEL_DIFF, 5, 0.0, 31, 0.0);
                         }};
const Probe kScanRate{"AddRequest scan rate", [](Kolvane& k, int32_t h) {
                        return k.AddRequest(h, DAQ_ioPUT_CONFIG, DAQ_chSTREAM_SCAN_FREQUENCY,
                                            1000.0, 0, 0.0);
                      }};
const Probe kDigitalOut{"eDO", [](Kolvane& k, int32_t h) { return k.eDO(h, 1, 1); }};
const Probe kGoOne{"GoOne", [](Kolvane& k, int32_t h) { return k.GoOne(h); }};
const Probe kVersion{"GetDriverVersion", [](Kolvane& k, int32_t) {
                       // The double version is scaled by 100 and truncated, so a fault code
                       // returned as the version compares as an int: rule =1001 gives 100100.
                       return static_cast<int32_t>(k.GetDriverVersion() * 100);
                     }};

TEST(Faults, RulesMatchByNameIoTypeAndChannel) {
  struct Case {
    std::string rules;
    std::vector<std::pair<Probe, int32_t>> expected;  // probe and the code it must give
  };
  // An expected code of 0 means the rule must not reach that probe. In "eGet:1001:12=7, eGet=9"
  // the narrow rule comes first and wins for the serial probe, while the firmware probe falls
  // through to 9. With the order reversed, the broad rule wins.
  const std::vector<Case> cases = {
      {"eGet=1008", {{kSerial, 1008}, {kCounter, 1008}, {kDigitalOut, 0}}},
      {"eGet:1001=5", {{kSerial, 5}, {kFirmware, 5}, {kCounter, 0}}},
      {"eGet:1001:12=7", {{kSerial, 7}, {kFirmware, 0}, {kCounter, 0}}},
      {"AddRequest:206=27", {{kAddChannel4, 27}, {kAddChannel5, 27}, {kScanRate, 0}}},
      {"AddRequest:206:5=2", {{kAddChannel4, 0}, {kAddChannel5, 2}}},
      {"GoOne=17", {{kGoOne, 17}, {kSerial, 0}}},
      {"eDO=-1", {{kDigitalOut, -1}}},
      {"GetDriverVersion=1001", {{kVersion, 100100}}},
      {"eGet:1001:12=7, eGet=9", {{kSerial, 7}, {kFirmware, 9}}},  // the first match wins
      {"eGet=9,eGet:1001:12=7", {{kSerial, 9}}},
      {" eGet : 1001 : 12 = 7 ,", {{kSerial, 7}}},
      {"eget=5,EGET=5", {{kSerial, 0}}},  // names are exact
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    // A fresh library is loaded for each case, because the rules are read only at load.
    Kolvane k({{"KOLVANE_SIM_FAIL", c.rules}});
    const int32_t h = k.open(nullptr);
    for (const auto& [probe, code] : c.expected) EXPECT_EQ(probe.call(k, h), code) << probe.name;
  }
}

TEST(Faults, AFailedOpenOrListingWritesNothing) {
  Kolvane k({{"KOLVANE_SIM_FAIL", "OpenDAQDevice=1010,ListAll=1012"}});
  // The -7 starting values show that a call refused by a rule writes none of its outputs.
  int32_t handle = -7;
  EXPECT_EQ(k.OpenDAQDevice(DAQ_dtU1, DAQ_ctUSB, "1", 1, &handle), 1010);
  EXPECT_EQ(handle, -7);
  int32_t count = -7;
  uint32_t serials[128] = {};
  int32_t ids[128] = {};
  double addresses[128] = {};
  EXPECT_EQ(k.ListAll(DAQ_dtU1, DAQ_ctUSB, &count, serials, ids, addresses), 1012);
  EXPECT_EQ(count, -7);
  EXPECT_EQ(serials[0], 0u);
}

TEST(Faults, AFailedCallLeavesDeviceStateAndOutValuesAlone) {
  TempDir state;
  // Every call below is refused by its own rule. The state directory lets the test check that no
  // calibration file appeared.
  Kolvane k({{"KOLVANE_SIM_FAIL", "eDAC=69,eDI=1008,eGet:1001:0=1008,ePut:1000:402=24,"
                                  "CloseDAQDevice=1004"},
             {"KOLVANE_SIM_STATE", state.path()}});
  const int32_t h = k.open(nullptr);
  EXPECT_EQ(k.eDAC(h, 0, 3.0, 0, 0, 0), 69);
  // The refused write must leave analog input 0 reading 0.0.
  EXPECT_EQ(k.analog_in(h, 0), 0.0);
  int32_t pin = -7;
  EXPECT_EQ(k.eDI(h, 0, &pin), 1008);
  EXPECT_EQ(pin, -7);
  double id = -7.0;
  EXPECT_EQ(k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chLOCALID, &id, 0), 1008);
  EXPECT_EQ(id, -7.0);
  uint8_t memory[256] = {'x'};
  EXPECT_EQ(k.ePut(h, DAQ_ioPUT_CONFIG, DAQ_chUSER_CAL, 0.0, reinterpret_cast<intptr_t>(memory)), 24);
  // read_file gives "" for a missing file, so this passes only if the refused ePut created
  // nothing.
  EXPECT_EQ(read_file(state / "439041101.cal"), "");
  EXPECT_EQ(k.CloseDAQDevice(h), 1004);
  // Because the refused close did nothing, the handle is still open and still answers the
  // configuration read.
  EXPECT_EQ(k.get_config(h, DAQ_chSERIAL_NUMBER), 439041101.0) << "the handle is still open";
}

TEST(Faults, MalformedRulesAreReportedAtLoadAndIgnored) {
  // Each rule hits a different rejection: unknown name, I/O type on eDO, non-integer code, code 0,
  // empty code, empty name, non-integer I/O type, too many parts, no '=', empty I/O type, and an
  // out-of-range code.
  const std::vector<std::string> malformed = {
      "bogus=5", "eDO:1=3", "eDAC=abc", "eAIN=0", "eDI=", "=4", "eGet:x=5", "eGet:1:2:3=5",
      "eGet:1001", "eGet:=5", "eDO=99999999999"};
  std::string rules;
  for (const std::string& rule : malformed) rules += rule + ",";
  // One valid rule shows that the text after the rejected ones is still parsed.
  rules += "eDI=6";  // one well-formed rule among them
  Kolvane k({{"KOLVANE_SIM_FAIL", rules}});
  for (const std::string& rule : malformed)
    EXPECT_NE(k.load_messages().find("ignoring rule '" + rule + "'"), std::string::npos)
        << rule << " in:\n" << k.load_messages();
  const int32_t h = k.open(nullptr);
  // eDO, eDAC and eAIN succeed because their rules were dropped; only eDI returns its code, 6.
  EXPECT_EQ(k.eDO(h, 1, 1), 0);
  EXPECT_EQ(k.eDAC(h, 0, 1.0, 0, 0, 0), 0);
  double volts;
  EXPECT_EQ(k.eAIN(h, 0, 31, &volts, -1, -1, -1, 0, 0, 0), 0);
  int32_t state;
  EXPECT_EQ(k.eDI(h, 0, &state), 6);
}

}  // namespace
}  // namespace kolvane_test
