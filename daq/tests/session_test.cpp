// DAQDevice session and calibration-memory operations against the simulated kolvane.so: what the
// layer sends (the driver's call trace), what it returns, its warnings and its failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/remote.h"
#include "daq/constants.h"
#include "daq/daqdevice.h"
#include "daq/tests/driver_fixture.h"

namespace tessel::daq {
namespace {

using testing::DriverTest;
using testing::stderr_of;

// close_daq_device prints this whenever it holds no handle, both before any open and after a
// close.
const std::string kDoubleCloseWarning =
    "Non-fatal error: Please close_daq_device() only once. It appears you have attempted to close "
    "the same DAQ twice in a row. Alternatively, you attempted to close_daq_device() without first "
    "performing open_daq_device().\n";

// Invokes the remote operation name as the server does: bound arguments, then the table's call.
Value invoke(DAQDevice& device, const char* name, const Value::Items& args = {}) {
  // An unknown name fails as an AttributeError, like a missing attribute on the remote object.
  const RemoteOperation* op = device.operation(name);
  if (!op) throw Error("AttributeError", std::string("no operation ") + name);
  // Going through the operation table applies the same argument conversion as a remote call, which
  // is what produces the TypeError for a list passed as mem_string.
  std::vector<Value> bound = bind_arguments(*op, args, 0, {});
  return op->call(device, bound);
}

// "kind: message" of what f throws, or "" when it succeeds.
template <class F>
std::string failure_of(F&& f) {
  // Only tessel::Error is caught; any other exception escapes and fails the test.
  try {
    f();
  } catch (const Error& e) {
    return e.kind() + ": " + e.what();
  }
  // Tests compare the result directly against "" to expect success.
  return "";
}

// Builds one trace line in the driver's exact spacing, e.g. call("CloseDAQDevice", "3") gives
// {"fn": "CloseDAQDevice", "args": [3]}.
std::string call(const std::string& fn, const std::string& args) {
  return "{\"fn\": \"" + fn + "\", \"args\": [" + args + "]}";
}

// The trace form of a byte buffer: "[b0, b1, ...]".
std::string byte_list(const std::string& bytes, std::size_t size) {
  std::string out = "[";
  for (std::size_t i = 0; i < size; ++i) {
    // Positions past the end of bytes are written as 0, like the zero padding of the 256-byte
    // memory buffer, e.g. byte_list("ab", 4) is [97, 98, 0, 0].
    const unsigned byte = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
    out += (i ? ", " : "") + std::to_string(byte);
  }
  return out + "]";
}

// 20 calibration fields: gains g, g+1, ...; offsets o, o+0.5, ...; output offsets -0.25, 0.125,
// then two fields that are never read.
std::string calibration_text(double g, double o) {
  std::string text;
  for (int k = 0; k < 8; ++k)
    text += std::to_string(g + k) + "," + std::to_string(o + 0.5 * k) + ",";
  // The spaces around 0.125 check that the parser accepts fields with surrounding whitespace.
  return text + "-0.25, 0.125 ,never,read";
}

class Session : public DriverTest {};

// A never-opened device, an opened one and a closed one must each behave as written below, in this
// order.
TEST_F(Session, OpenCloseAndTheDoubleCloseWarning) {
  DAQDevice device;
  // Closing without a handle only warns and reaches no driver entry point.
  EXPECT_EQ(stderr_of([&] { device.close_daq_device(); }), kDoubleCloseWarning);
  EXPECT_TRUE(new_calls().empty());

  device.open_uncal_daq_device();
  ASSERT_TRUE(device.daq_handle);
  const std::string h = std::to_string(*device.daq_handle);
  // An open without a serial passes the fixed address with first-found flag 1 and no other
  // argument.
  EXPECT_EQ(new_calls(), std::vector<std::string>{call("OpenDAQDevice", "1, 1, [49, 0], 1, null")});

  EXPECT_EQ(stderr_of([&] { device.close_daq_device(); }), "");
  EXPECT_EQ(new_calls(), std::vector<std::string>{call("CloseDAQDevice", h)});
  // Clearing the handle on a successful close is what makes the next close warn.
  EXPECT_FALSE(device.daq_handle);

  EXPECT_EQ(stderr_of([&] { device.close_daq_device(); }), kDoubleCloseWarning);
  EXPECT_TRUE(new_calls().empty());
}

TEST_F(Session, OpenAddressBytesAndFirstFound) {
  const struct {
    Value serial;
    std::string address_and_flag;
    std::string opened;  // serial number read back, or "" when the open fails
  } cases[] = {
      {Value(), "[49, 0], 1", "1a2b3c4d"},
      {Value("1a2b3c4d"), "[49, 97, 50, 98, 51, 99, 52, 100, 0], 0", "1a2b3c4d"},
      {Value("12345678"), "[49, 50, 51, 52, 53, 54, 55, 56, 0], 0", "12345678"},
      {Value(305419896), "[51, 48, 53, 52, 49, 57, 56, 57, 54, 0], 0", "12345678"},
      {Value(""), "[0], 0", ""},
      {Value("ffffffff"), "[102, 102, 102, 102, 102, 102, 102, 102, 0], 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address_and_flag);
    DAQDevice device;
    // Failing opens throw, so failure_of captures the text instead of ending the test.
    const std::string failure =
        failure_of([&] { invoke(device, "open_uncal_daq_device", {c.serial}); });
    // Every open, even a failing one, makes OpenDAQDevice its first driver call; an explicit
    // serial goes with flag 0.
    const std::vector<std::string> calls = new_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], call("OpenDAQDevice", "1, 1, " + c.address_and_flag + ", null"));
    // Empty and unknown serials both reach the driver and fail with its not-connected error,
    // leaving no handle.
    if (c.opened.empty()) {
      EXPECT_EQ(failure,
                "DAQException: Failed to open the DAQ Device. Error 1007: DAQ device not connected "
                "to computer.");
      EXPECT_FALSE(device.daq_handle);
    } else {
      EXPECT_EQ(failure, "");
      // The integer case opens the second device: 305419896 is its serial in decimal, and
      // get_serial_number returns it as hex text.
      EXPECT_EQ(device.get_serial_number(), c.opened);
      device.close_daq_device();
      // Drops the close and reads from the trace so the next case's calls[0] is its own
      // OpenDAQDevice.
      new_calls();
    }
  }
}

TEST_F(Session, IdentityTexts) {
  DAQDevice device;
  device.open_uncal_daq_device();
  const std::string h = std::to_string(*device.daq_handle);
  // Discards the open's calls so each read below is checked alone.
  new_calls();
  const struct {
    const char* operation;
    int channel;
    const char* text;
  } reads[] = {
      {"get_local_id", 0, "1"},          {"get_hardware_version", 10, "1.10"},
      {"get_serial_number", 12, "1a2b3c4d"}, {"get_firmware_version", 11, "2.6"},
      {"get_bootloader_version", 15, "4.1"}, {"get_product_type", 8, "9"},
  };
  for (const auto& r : reads) {
    // Each identity read is one eGet with 1001 and a channel that selects the field, and the value
    // comes back as text.
    EXPECT_EQ(invoke(device, r.operation), Value(r.text)) << r.operation;
    EXPECT_EQ(new_calls(), std::vector<std::string>{call(
                               "eGet", h + ", 1001, " + std::to_string(r.channel) + ", 0.0, 0")})
        << r.operation;
  }
  auto row = [](const char* label, const char* value) {
    return Value::list({Value(label), Value(value)});
  };
  // The combined read returns label/value rows in this order and leaves out the local ID.
  EXPECT_EQ(invoke(device, "get_all_version_info"),
            Value::list({row("Serial Number", "1a2b3c4d"), row("Hardware Version", "1.10"),
                         row("Firmware Version", "2.6"), row("Bootloader Version", "4.1"),
                         row("Product Type", "9")}));
  device.close_daq_device();
}

TEST_F(Session, DriverVersionWithAndWithoutAnOpenDevice) {
  DAQDevice device;
  // The driver version needs no open handle and is the same with one.
  EXPECT_EQ(invoke(device, "get_driver_version"), Value(3.46));
  device.open_uncal_daq_device();
  EXPECT_EQ(invoke(device, "get_driver_version"), Value(3.46));
  device.close_daq_device();
}

TEST_F(Session, ListAllOnlyWhileClosed) {
  DAQDevice device;
  EXPECT_EQ(invoke(device, "list_all_daqs"),
            Value::list({Value("1a2b3c4d"), Value("12345678")}));
  // Listing reaches the driver only while no device is open.
  EXPECT_EQ(new_calls(), std::vector<std::string>{call("ListAll", "1, 1, null, null, null, null")});

  device.open_uncal_daq_device();
  new_calls();
  // The open-device check comes before any driver call, so nothing is traced.
  EXPECT_EQ(failure_of([&] { device.list_all_daqs(); }),
            "DAQException: DAQ Device currently OPEN. The DAQ Device must be closed using "
            "close_daq_device() before running list_all_daqs().");
  EXPECT_TRUE(new_calls().empty());
  device.close_daq_device();
  // After the close, listing works again and finds both attached devices.
  EXPECT_EQ(device.list_all_daqs().size(), 2u);
}

TEST_F(Session, ResetClosesTheDevice) {
  DAQDevice device;
  device.open_uncal_daq_device();
  const std::string h = std::to_string(*device.daq_handle);
  new_calls();
  EXPECT_EQ(stderr_of([&] { invoke(device, "reset_hardware_and_close_daq"); }), "");
  // The reset is followed by a close of the same handle, in that order.
  EXPECT_EQ(new_calls(), (std::vector<std::string>{call("ResetDAQDevice", h),
                                                   call("CloseDAQDevice", h)}));
  EXPECT_FALSE(device.daq_handle);
}

TEST_F(Session, SecondOpenKeepsTheFirstHandleOpen) {
  DAQDevice device;
  device.open_uncal_daq_device();
  const int32_t first = *device.daq_handle;
  // The second open replaces daq_handle without closing the first session in the driver.
  device.open_uncal_daq_device();
  const int32_t second = *device.daq_handle;
  EXPECT_NE(first, second);
  // No close may be traced between or after the two opens.
  for (const std::string& c : new_calls()) EXPECT_EQ(c.find("CloseDAQDevice"), std::string::npos);
  device.close_daq_device();
  device.daq_handle = first;  // the driver still knows the first session
  // Restoring the first handle by hand lets the test close the session the layer no longer holds.
  device.close_daq_device();
  EXPECT_EQ(new_calls().back(), call("CloseDAQDevice", std::to_string(first)));
}

TEST_F(Session, CloseWithALiveReaderStopsTheStreamFirst) {
  DAQDevice device;
  device.open_uncal_daq_device();
  const std::string h = std::to_string(*device.daq_handle);
  DAQDevice* d = &device;
  // A reader thread that exits only once read_stream_thread_enabled becomes false.
  device.read_thread = std::make_unique<ReaderThread>([d] {
    while (d->read_stream_thread_enabled) std::this_thread::yield();
  });
  new_calls();
  // Closing with a reader alive warns, then stops the stream with eGet 203 before CloseDAQDevice,
  // and read_thread is reset afterwards.
  EXPECT_EQ(stderr_of([&] { device.close_daq_device(); }),
            "Non-fatal error: Please stop_analog_input_stream() before close_daq_device().\n");
  EXPECT_EQ(new_calls(), (std::vector<std::string>{call("eGet", h + ", 203, 0, 0.0, 0"),
                                                   call("CloseDAQDevice", h)}));
  EXPECT_FALSE(device.read_thread);
  EXPECT_TRUE(device.read_stream_thread_enabled);  // back at its initial value
}

TEST_F(Session, UnknownHandleGivesEachFailureSentence) {
  DAQDevice device;
  device.daq_handle = 999999;  // never handed out by the driver
  const std::string text = " Error 1003: DAQE_INVALID_HANDLE";
  const struct {
    const char* operation;
    Value::Items args;
    const char* sentence;
  } cases[] = {
      {"get_local_id", {}, "Failed to open get Local ID."},
      {"get_hardware_version", {}, "Failed to open get Hardware Version."},
      {"get_serial_number", {}, "Failed to get Serial Number."},
      {"get_firmware_version", {}, "Failed to open get Firmware Version."},
      {"get_bootloader_version", {}, "Failed to read the Bootloader Version."},
      {"get_product_type", {}, "Failed to open get Product Type."},
      {"get_all_version_info", {}, "Failed to get Serial Number."},
      {"get_user_cal_memory", {}, "Failed to read device USER CAL memory."},
      {"set_calibration", {}, "Failed to read device USER CAL memory."},
      {"write_user_cal_memory", {Value("abc")}, "Failed to write device USER CAL memory."},
      {"reset_hardware_and_close_daq", {}, "Failed to re-set the daq hardware."},
  };
  // Each operation reports its own sentence followed by the driver's error text and leaves the
  // handle as it was.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { invoke(device, c.operation, c.args); }),
              "DAQException: " + std::string(c.sentence) + text);
    EXPECT_EQ(device.daq_handle, 999999) << c.operation << " changed the device";
  }
  // Close differs from every other operation: it clears the handle even when the driver refuses,
  // so the next close only warns.
  EXPECT_EQ(failure_of([&] { device.close_daq_device(); }),
            "DAQException: Failed to close DAQ device." + text);
  EXPECT_FALSE(device.daq_handle);  // closed although the driver refused
  EXPECT_EQ(stderr_of([&] { device.close_daq_device(); }), kDoubleCloseWarning);
}

TEST_F(Session, RefusalsCallNoDriverEntryPoint) {
  DAQDevice closed;
  // Every guarded operation on a never-opened device fails with kOpenGuardMessage and traces
  // nothing.
  for (const char* op : {"set_calibration", "get_local_id", "get_hardware_version",
                         "get_serial_number", "get_firmware_version", "get_bootloader_version",
                         "get_product_type", "get_all_version_info",
                         "reset_hardware_and_close_daq", "get_user_cal_memory",
                         "write_user_cal_memory", "stop_analog_input_stream"}) {
    // The guard comes first, also before the kind of an argument is looked at.
    const Value::Items args = closed.operation(op)->params.empty()
                                  ? Value::Items{}
                                  : Value::Items{Value::list({Value("abc")})};
    EXPECT_EQ(failure_of([&] { invoke(closed, op, args); }),
              std::string("DAQException: ") + kOpenGuardMessage)
        << op;
    EXPECT_TRUE(new_calls().empty()) << op;
  }

  DAQDevice device;
  device.open_uncal_daq_device();
  new_calls();
  std::string two_byte_characters;
  // 200 two-byte characters: under the 256-character limit, but 400 bytes in UTF-8.
  for (int i = 0; i < 200; ++i) two_byte_characters += "\xc3\xa9";
  // 257 ASCII characters exceed both limits yet give the DAQException, so the character count is
  // checked before the UTF-8 size and validity.
  const struct {
    Value mem_string;
    std::string failure;
  } refused[] = {
      {Value(std::string(257, 'a')),
       "DAQException: mem_string supplied to write_user_cal_memory must be 256 characters or "
       "less in length."},
      {Value(two_byte_characters),
       "ValueError: mem_string supplied to write_user_cal_memory is 400 bytes long in UTF-8, more "
       "than the 256 bytes of the calibration memory"},
      {Value("\xff"),
       "ValueError: mem_string supplied to write_user_cal_memory is not valid UTF-8 text"},
      {Value("\xed\xa0\x80"),  // an encoded surrogate
       "ValueError: mem_string supplied to write_user_cal_memory is not valid UTF-8 text"},
      {Value::list({Value("abc")}),
       "TypeError: write_user_cal_memory() argument 'mem_string' must be str, not list"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(failure_of([&] { invoke(device, "write_user_cal_memory", {r.mem_string}); }),
              r.failure);
    // No refused write reaches the driver.
    EXPECT_TRUE(new_calls().empty()) << r.failure;
  }
  device.close_daq_device();
}

class Calibration : public DriverTest {
 protected:
  // Opens the first device uncalibrated and writes text to its memory.
  void write_memory(DAQDevice& device, const std::string& text) {
    // Reuses an open handle, so several writes can share one session.
    if (!device.daq_handle) device.open_uncal_daq_device();
    device.write_user_cal_memory(text);
  }
};

TEST_F(Calibration, MemoryReadsBackAsWrittenWithZerosAfter) {
  DAQDevice device;
  device.open_uncal_daq_device();
  const std::string h = std::to_string(*device.daq_handle);
  new_calls();
  // Reading back gives each memory byte as one character, so é's two bytes C3 and A9 return as two
  // characters, each UTF-8 encoded again.
  const struct {
    std::string written;
    std::string read;  // the 256 characters, UTF-8 encoded, NULs included
  } cases[] = {
      {"abc", "abc" + std::string(253, '\0')},
      {"", std::string(256, '\0')},
      {"\xc3\xa9", "\xc3\x83\xc2\xa9" + std::string(254, '\0')},  // U+00E9 is bytes C3 A9
      {std::string(256, 'z'), std::string(256, 'z')},
      {std::string("a\0b", 3), std::string("a\0b", 3) + std::string(253, '\0')},
  };
  for (const auto& c : cases) {
    invoke(device, "write_user_cal_memory", {Value(c.written)});
    // Each write sends the whole 256-byte buffer, the text's bytes then zeros, even after an
    // embedded NUL as in "a\0b".
    EXPECT_EQ(new_calls(),
              std::vector<std::string>{call("ePut", h + ", 1000, 402, 0.0, " +
                                                        byte_list(c.written, 256))});
    EXPECT_EQ(invoke(device, "get_user_cal_memory"), Value(c.read));
    // A read is a single eGet whose value arguments are null.
    EXPECT_EQ(new_calls(), std::vector<std::string>{call("eGet", h + ", 1001, 402, null, null")});
  }
  device.close_daq_device();
}

TEST_F(Calibration, OpenLoadsTheMemorysCalibration) {
  DAQDevice device;
  // Writes gains 1.5 to 8.5 and offsets 0.25 to 3.75 in steps of 0.5 for the calibrated open below
  // to load.
  write_memory(device, calibration_text(1.5, 0.25));
  device.close_daq_device();
  // Unlike open_uncal_daq_device, this open reads the memory and fills the calibration fields.
  device.open_daq_device();
  EXPECT_EQ(device.analog_input_cal_m,
            (std::vector<double>{1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5}));
  EXPECT_EQ(device.analog_input_cal_b,
            (std::vector<double>{0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 3.25, 3.75}));
  EXPECT_EQ(device.analog_output_cal_b, (std::array<double, 2>{-0.25, 0.125}));

  // A second calibrated open appends the inputs and replaces the outputs.
  device.write_user_cal_memory("10,0,11,0,12,0,13,0,14,0,15,0,16,0,17,0,0.5,0.75,x,y");
  device.open_daq_device();
  ASSERT_EQ(device.analog_input_cal_m.size(), 16u);
  EXPECT_EQ(device.analog_input_cal_m[0], 1.5);
  // Index 8 holds the first gain of the second memory text, after the 8 kept from the first open.
  EXPECT_EQ(device.analog_input_cal_m[8], 10.0);
  EXPECT_EQ(device.analog_input_cal_b.size(), 16u);
  EXPECT_EQ(device.analog_output_cal_b, (std::array<double, 2>{0.5, 0.75}));
  device.close_daq_device();
  // Closing clears the input calibration and leaves no output offsets.
  EXPECT_TRUE(device.analog_input_cal_m.empty());
  EXPECT_FALSE(device.analog_output_cal_b);
}

TEST_F(Calibration, FewerThanTwentyFieldsGiveTheDefault) {
  // An empty memory and 19 fields both fall short of 20, so set_calibration still returns true but
  // loads the defaults: gain 1.0 and offset 0.095 on all 8 inputs, 0 on both outputs.
  for (const std::string& memory :
       std::vector<std::string>{"", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19"}) {
    DAQDevice device;
    write_memory(device, memory);
    EXPECT_EQ(invoke(device, "set_calibration"), Value(true));
    EXPECT_EQ(device.analog_input_cal_m, std::vector<double>(8, 1.0)) << memory;
    EXPECT_EQ(device.analog_input_cal_b, std::vector<double>(8, 0.095)) << memory;
    EXPECT_EQ(device.analog_output_cal_b, (std::array<double, 2>{0.0, 0.0})) << memory;
    device.close_daq_device();
  }
}

TEST_F(Calibration, FieldThatIsNotANumberKeepsWhatCameBefore) {
  DAQDevice device;
  write_memory(device, "1.5, 0.25 ,bad,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  device.close_daq_device();
  // The ValueError escapes from open_daq_device only after the handle was obtained.
  EXPECT_EQ(failure_of([&] { device.open_daq_device(); }),
            "ValueError: could not convert string to float: 'bad'");
  EXPECT_TRUE(device.daq_handle);  // the open itself succeeded
  // Parsing stops at the first field that is not a number: gain 1.5 is kept, and no offset, 0.25
  // included, is stored.
  EXPECT_EQ(device.analog_input_cal_m, std::vector<double>{1.5});
  EXPECT_TRUE(device.analog_input_cal_b.empty());
  device.close_daq_device();
}

class DriverFaults : public DriverTest {
 protected:
  void SetUp() override {
    // Skips before taking a trace mark unless the process runs with kFaultRules; tests in this
    // class expect those exact faults.
    if (!testing::faults_injected()) GTEST_SKIP() << "runs with --inject-faults (daq_fault_tests)";
    DriverTest::SetUp();
  }
};

TEST_F(DriverFaults, InjectedCodesGiveTheSentenceAndTheErrorText) {
  DAQDevice device;
  // ListAll=1012 in kFaultRules makes listing fail even with no device open.
  EXPECT_EQ(failure_of([&] { device.list_all_daqs(); }),
            "DAQException: Failed to list all connected daq devices. Error 1012: "
            "DAQE_USB_DRIVER_NOT_FOUND");
  device.open_uncal_daq_device();
  const std::string bootloader =
      "DAQException: Failed to read the Bootloader Version. Error 1004: DAQE_DEVICE_NOT_OPEN";
  EXPECT_EQ(failure_of([&] { device.get_bootloader_version(); }), bootloader);
  // The combined read includes the bootloader version, so it fails with that sentence; only
  // channel 15 of eGet 1001 is faulted.
  EXPECT_EQ(failure_of([&] { device.get_all_version_info(); }), bootloader);
  EXPECT_EQ(failure_of([&] { device.write_user_cal_memory("abc"); }),
            "DAQException: Failed to write device USER CAL memory. Error 24: DAQE_FLASH_ERROR");
  EXPECT_EQ(failure_of([&] { device.reset_hardware_and_close_daq(); }),
            "DAQException: Failed to re-set the daq hardware. Error 1001: Internal DAQ firmware "
            "error. The DAQ may not have been properly closed using close_daq_device() last time "
            "it was run. Disconnect and reconnect the DAQ USB cable.");
  EXPECT_TRUE(device.daq_handle);  // a failed reset leaves the device open
  // CloseDAQDevice is not in the fault rules, so this close succeeds.
  EXPECT_EQ(failure_of([&] { device.close_daq_device(); }), "");
}

}  // namespace
}  // namespace tessel::daq
