// The parts of the DAQ layer that need no driver: error text, identity text forms, calibration
// parsing, argument text forms and the remote operation table.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include "common/error.h"
#include "daq/arguments.h"
#include "daq/calibration.h"
#include "daq/constants.h"
#include "daq/daqdevice.h"
#include "daq/identity_text.h"

namespace tessel::daq {
namespace {

// The tail every code without a text of its own gets; the cases below use it for 0, 1, negative
// codes and codes lying between known ones.
const std::string kUnknown =
    "Error type unknown. Please check the DAQ is SECURELY plugged into the computer.";

// Each expected text starts with a space and the code; three codes carry a sentence, others a
// DAQE_ name, some of them followed by a space, and the rest the unknown tail.
TEST(ErrorCodeString, TextForEachKindOfCode) {
  const struct {
    int32_t code;
    std::string text;
  } cases[] = {
      {1007, " Error 1007: DAQ device not connected to computer."},
      {1010, " Error 1010: DAQ device currently being used by another program."},
      {1001, " Error 1001: Internal DAQ firmware error. The DAQ may not have been properly closed "
             "using close_daq_device() last time it was run. Disconnect and reconnect the DAQ USB "
             "cable."},
      {6, " Error 6: DAQE_NOTHING_TO_STREAM "},
      {25, " Error 25: DAQE_STREAM_IS_ACTIVE "},
      {1000, " Error 1000: DAQE_MIN_GROUP_ERROR"},
      {1003, " Error 1003: DAQE_INVALID_HANDLE"},
      {2, " Error 2: DAQE_INVALID_CHANNEL_NUMBER"},
      {69, " Error 69: DAQE_DAC_ACK_ERROR"},
      {72, " Error 72: DAQE_DSP_SIGNAL_OUT_OF_RANGE"},
      {1015, " Error 1015: DAQE_DEVICE_NOT_CONNECTED"},
      {18, " Error 18: " + kUnknown},
      {54, " Error 54: " + kUnknown},
      {1, " Error 1: " + kUnknown},
      {0, " Error 0: " + kUnknown},
      {-1, " Error -1: " + kUnknown},
      {1016, " Error 1016: " + kUnknown},
      {std::numeric_limits<int32_t>::min(), " Error -2147483648: " + kUnknown},
  };
  // The code is streamed with a failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(error_code_string(c.code), c.text) << c.code;
}

// Walks daq_error_matrix itself: every code appears once, and exactly three rows hold a message,
// the three sentence cases of the test above.
TEST(ErrorCodeString, TableCodesAreUniqueAndMessagesRare) {
  std::set<int32_t> codes;
  int with_message = 0;
  for (const DAQErrorRow& row : daq_error_matrix) {
    EXPECT_TRUE(codes.insert(row.code).second) << "code " << row.code << " twice";
    with_message += row.message.has_value();
  }
  EXPECT_EQ(with_message, 3);
}

// check_driver_code joins the caller's sentence with error_code_string's text, whose leading space
// separates them; 1003 gives the sentence, a space, then "Error 1003: DAQE_INVALID_HANDLE".
TEST(DriverFailure, SentenceThenErrorText) {
  try {
    check_driver_code(1003, "Failed to close DAQ device.");
    FAIL() << "no failure";
  } catch (const DAQException& e) {
    EXPECT_EQ(e.kind(), "DAQException");
    EXPECT_STREQ(e.what(), "Failed to close DAQ device. Error 1003: DAQE_INVALID_HANDLE");
  }
  // Code 0 is success, so nothing is thrown and the sentence is never used.
  EXPECT_NO_THROW(check_driver_code(0, "never shown."));
}

// The value is cut towards zero before formatting, so 255.9 becomes 255, "ff", and -3.7 becomes
// -3.
TEST(IdentityText, Forms) {
  const struct {
    double value;
    IdentityForm form;
    const char* text;
  } cases[] = {
      {439041101.0, IdentityForm::Hexadecimal, "1a2b3c4d"},
      {0.0, IdentityForm::Hexadecimal, "0"},
      {4294967295.0, IdentityForm::Hexadecimal, "ffffffff"},
      {255.9, IdentityForm::Hexadecimal, "ff"},
      {-26.0, IdentityForm::Hexadecimal, "-1a"},
      {266.0, IdentityForm::Version, "1.10"},
      {266.9, IdentityForm::Version, "1.10"},
      {518.0, IdentityForm::Version, "2.6"},
      {0.0, IdentityForm::Version, "0.0"},
      {65536.0 + 518.0, IdentityForm::Version, "2.6"},  // bits above 15 ignored
      {-1.0, IdentityForm::Version, "255.255"},         // two's complement bits
      {-0.5, IdentityForm::Version, "0.0"},
      {7.99, IdentityForm::Decimal, "7"},
      {9.0, IdentityForm::Decimal, "9"},
      {-3.7, IdentityForm::Decimal, "-3"},
  };
  // 65536 + 518 keeps only 518, 0x206, under the version masks, giving "2.6"; -1 has all low bits
  // set and gives "255.255"; -0.5 cuts to 0.
  for (const auto& c : cases) EXPECT_EQ(identity_text(c.value, c.form), c.text) << c.value;
}

// NaN, both infinities and 1e19, beyond the int64 range, cannot be cut to a whole number;
// truncate_to_integer's Error must be of a kind other than DAQException.
TEST(IdentityText, NonFiniteValuesFailClearly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double v : {nan, inf, -inf, 1e19}) {
    try {
      identity_text(v, IdentityForm::Decimal);
      ADD_FAILURE() << v << " gave a text";
    } catch (const Error& e) {
      EXPECT_NE(e.kind(), "DAQException");
    }
  }
}

// Decimal text with an optional sign, fraction or exponent and surrounding whitespace is accepted;
// 1e999 overflows to HUGE_VAL instead of failing, and -0 compares equal to 0.0.
TEST(CalibrationNumber, AcceptedForms) {
  const struct {
    std::string field;
    double value;
  } cases[] = {
      {"1.00", 1.0},   {"0.095", 0.095}, {"-0.5", -0.5},   {"+2", 2.0},     {".5", 0.5},
      {"5.", 5.0},     {"1e3", 1000.0},  {"1.5E-2", 0.015}, {"-1e+2", -100.0}, {" 0.75\t", 0.75},
      {"\n 3 \r", 3.0}, {"007", 7.0},    {"1e999", HUGE_VAL}, {"-0", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(calibration_number(c.field), c.value) << c.field;
}

// Each refused field gives a ValueError whose text starts with the fixed prefix; this includes the
// empty field, hexadecimal text, inf and nan words, and text with embedded zero bytes.
TEST(CalibrationNumber, RefusedFormsNameTheField) {
  for (const std::string& field : std::vector<std::string>{
           "", " ", "abc", "1.2.3", "1e", "e5", ".", "+", "1 2", "0x10", "inf", "nan", "1_000",
        "1,5", std::string("1.0\0\0", 5), "\xc3\xa9"}) {
    try {
      calibration_number(field);
      ADD_FAILURE() << "accepted '" << field << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError");
      // rfind from position 0 tests whether the text starts with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("could not convert string to float: ", 0), 0u)
          << e.what();
    }
  }
  try {
    calibration_number("x'y");
  } catch (const Error& e) {
    // A field holding a single quote is expected to be shown inside double quotes.
    EXPECT_STREQ(e.what(), "could not convert string to float: \"x'y\"");
  }
}

// calibration_fields gives the 18 default fields when the text holds fewer than 20 fields, whether
// zeros, empty text or 19 numbers; from 20 fields on, the text's own fields come back.
TEST(CalibrationFields, MemoryTextOrDefault) {
  const std::vector<std::string> defaults = {
      "1.00", "0.095", "1.00", "0.095", "1.00", "0.095", "1.00", "0.095", "1.00",
      "0.095", "1.00", "0.095", "1.00", "0.095", "1.00", "0.095", "0.0",  "0.0"};
  // Builds n comma-separated fields counting from 0, so 3 gives "0,1,2".
  auto fields_of = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(i);
    return text;
  };
  // A memory of 256 zero bytes yields the defaults.
  EXPECT_EQ(calibration_fields(std::string(256, '\0')), defaults);
  EXPECT_EQ(calibration_fields(""), defaults);
  EXPECT_EQ(calibration_fields(fields_of(19)), defaults);
  EXPECT_EQ(calibration_fields(std::string(18, ',')), defaults);  // 19 empty fields
  const std::vector<std::string> twenty = calibration_fields(fields_of(20));
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty[0], "0");
  EXPECT_EQ(twenty[19], "19");
  // Empty fields count towards the 20: 19 commas make 20 fields, enough to leave the defaults
  // unused.
  EXPECT_EQ(calibration_fields(std::string(19, ',')).size(), 20u);  // empty fields count
}

// text_argument returns a string unchanged and refuses any other kind with a TypeError that names
// the operation, the parameter and the kind it was given.
TEST(TextArgument, WrongKindIsATypeError) {
  EXPECT_EQ(text_argument(Value("abc"), "op", "p"), "abc");
  try {
    text_argument(Value::list({}), "write_user_cal_memory", "mem_string");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "TypeError");
    EXPECT_STREQ(e.what(), "write_user_cal_memory() argument 'mem_string' must be str, not list");
  }
}

// The source line at site, as the server shows it under a traceback.
std::string source_line(const CallSite& site) {
  // Opens site.file as given; if it cannot be opened, no line is read, the result is empty and the
  // find in the test fails.
  std::ifstream in(site.file);
  std::string line;
  // n counts the lines read, and the loop stops once line site.line is held; if the file ends
  // first, the failed getline leaves line empty.
  for (unsigned n = 0; n < site.line && std::getline(in, line);) ++n;
  return line;
}

// Every remotely callable name must resolve with its parameter names in order, and its declaration
// site must point at a source line that quotes the name, so remote() must have recorded its
// caller's location.
TEST(RemoteTable, OperationsWithParametersAndDeclarationSites) {
  const struct {
    const char* name;
    std::vector<std::string> params;
  } ops[] = {
      {"open_daq_device", {"daq_serial_num"}},
      {"open_uncal_daq_device", {"daq_serial_num"}},
      {"set_calibration", {}},
      {"get_local_id", {}},
      {"get_hardware_version", {}},
      {"get_serial_number", {}},
      {"get_firmware_version", {}},
      {"get_bootloader_version", {}},
      {"get_product_type", {}},
      {"get_all_version_info", {}},
      {"close_daq_device", {}},
      {"reset_hardware_and_close_daq", {}},
      {"get_driver_version", {}},
      {"list_all_daqs", {}},
      {"get_user_cal_memory", {}},
      {"write_user_cal_memory", {"mem_string"}},
      {"stop_analog_input_stream", {}},
  };
  // Only lookups are made here, on a device that is never opened.
  DAQDevice device;
  for (const auto& expected : ops) {
    const RemoteOperation* op = device.operation(expected.name);
    ASSERT_NE(op, nullptr) << expected.name;
    EXPECT_EQ(op->name, expected.name);
    std::vector<std::string> names;
    for (const Param& p : op->params) names.push_back(p.name);
    EXPECT_EQ(names, expected.params) << expected.name;
    // The site's function field is expected to hold the operation's name, not the name of a C++
    // function.
    EXPECT_EQ(op->where.function, expected.name);
    EXPECT_NE(source_line(op->where).find('"' + std::string(expected.name) + '"'),
              std::string::npos)
        << op->where.file << ":" << op->where.line;
  }
  // Private helpers, field names, the reader's body and the empty name must not be callable by
  // name.
  for (const char* absent : {"continually_read_and_save_stream", "open", "daq_handle",
                             "end_reader", "read_config", ""})
    EXPECT_EQ(device.operation(absent), nullptr) << absent;
}

// A parameter with a default may be left out, a required one may not.
TEST(RemoteTable, DefaultsAndRequiredArguments) {
  DAQDevice device;
  const RemoteOperation& open = *device.operation("open_daq_device");
  const std::vector<Value> bound = bind_arguments(open, {Value(7)}, 1, {});
  ASSERT_EQ(bound.size(), 1u);
  // The one bound value is None, the default of daq_serial_num.
  EXPECT_TRUE(bound[0].is_none());
  // The same binding for write_user_cal_memory throws because mem_string has no default.
  EXPECT_THROW(bind_arguments(*device.operation("write_user_cal_memory"), {Value(7)}, 1, {}),
               Error);
}

}  // namespace
}  // namespace tessel::daq
