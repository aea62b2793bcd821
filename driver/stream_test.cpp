// The request list (AddRequest, GoOne, results) and the analog-input stream.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/constants.h"
#include "driver/driver_loader.h"

namespace kolvane_test {
namespace {

using namespace kolvane;
using namespace std::chrono_literals;

// One row read back from GetFirstResult or GetNextResult: the call's own return code, then the
// five values it writes out.
struct Result {
  int32_t code, io_type, channel;
  double value;
  int32_t extra;
  double extra2;
};

// Each test gets a fresh driver instance and one open handle h, so settings changed by one test
// never reach another.
class StreamTest : public ::testing::Test {
 protected:
  Kolvane k{Env{}};
  int32_t h = k.open(nullptr);

  // Runs the request list and drains every result.
  std::vector<Result> run_requests() {
    EXPECT_EQ(k.GoOne(h), 0);
    std::vector<Result> results;
    for (bool first = true;; first = false) {
      Result r{};
      // The first pass must call GetFirstResult and each later pass GetNextResult.
      // DAQE_NO_MORE_DATA_AVAILABLE ends the list and is not kept as a result.
      r.code = (first ? k.GetFirstResult : k.GetNextResult)(h, &r.io_type, &r.channel, &r.value,
                                                          &r.extra, &r.extra2);
      if (r.code == DAQE_NO_MORE_DATA_AVAILABLE) return results;
      results.push_back(r);
    }
  }

  // Sets the stream up as the DAQ layer does; returns the requests' codes.
  std::vector<int32_t> configure(double scan_frequency, const std::vector<int32_t>& channels,
                                 double buffer_size = 48000.0) {
    // The requests go in a fixed order so the returned codes line up: frequency, buffer size, wait
    // mode, clear, then one add per channel. Three channels give 4 + 3 = 7 codes, one channel
    // gives 5, and none gives 4.
    EXPECT_EQ(k.AddRequest(h, DAQ_ioPUT_CONFIG, DAQ_chSTREAM_SCAN_FREQUENCY, scan_frequency, 0, 0.0), 0);
    EXPECT_EQ(k.AddRequest(h, DAQ_ioPUT_CONFIG, DAQ_chSTREAM_BUFFER_SIZE, buffer_size, 0, 0.0), 0);
    EXPECT_EQ(k.AddRequest(h, DAQ_ioPUT_CONFIG, DAQ_chSTREAM_WAIT_MODE, DAQ_swSLEEP, 0, 0.0), 0);
    EXPECT_EQ(k.AddRequest(h, DAQ_ioCLEAR_STREAM_CHANNELS, 0, 0.0, 0, 0.0), 0);
    for (const int32_t channel : channels)
      EXPECT_EQ(k.AddRequest(h, DAQ_ioADD_STREAM_CHANNEL_DIFF, channel, 0.0, kSingleEnded, 0.0), 0);
    std::vector<int32_t> codes;
    for (const Result& r : run_requests()) codes.push_back(r.code);
    return codes;
  }

  // When the caller wants no value, a local scratch double receives it, so start and stop can be
  // called without an output.
  int32_t stream_call(int32_t io_type, double* value = nullptr) {
    double scratch = 0.0;
    return k.eGet(h, io_type, 0, value == nullptr ? &scratch : value, 0);
  }

  // The block is prefilled with -99.0 so slots the driver did not write stand out. The buffer's
  // address travels in the integer x1 argument. `wanted` goes in as the count asked for and comes
  // back as the count delivered, and only on success is the block cut to it: 60 asked and 7
  // delivered leaves 7 values.
  int32_t read_block(std::vector<double>& block, double count = 60.0) {
    double wanted = count;
    block.assign(static_cast<size_t>(count), -99.0);
    const int32_t code = k.eGet(h, DAQ_ioGET_STREAM_DATA, DAQ_chALL_CHANNELS, &wanted,
                                reinterpret_cast<intptr_t>(block.data()));
    if (code == 0) block.resize(static_cast<size_t>(wanted));
    return code;
  }
};

TEST_F(StreamTest, ResultsComeBackInRequestOrderWithTheirCodes) {
  double unused = 0.0;
  // Null output pointers make GetFirstResult fail with DAQE_INVALID_PARAMETER, even before any
  // list has run.
  EXPECT_EQ(k.GetFirstResult(h, nullptr, nullptr, &unused, nullptr, nullptr), DAQE_INVALID_PARAMETER);
  EXPECT_TRUE(run_requests().empty()) << "an empty list gives no result";

  ASSERT_EQ(k.AddRequest(h, DAQ_ioGET_CONFIG, DAQ_chSERIAL_NUMBER, 0.0, 0, 0.0), 0);
  // 48001 is one above the highest scan frequency, so this request fails in its result while the
  // requests on either side still succeed.
  ASSERT_EQ(k.AddRequest(h, DAQ_ioPUT_CONFIG, DAQ_chSTREAM_SCAN_FREQUENCY, 48001.0, 0, 0.0), 0);
  ASSERT_EQ(k.AddRequest(h, DAQ_ioADD_STREAM_CHANNEL_DIFF, 3, 0.0, kSingleEnded, 2.5), 0);
  const std::vector<Result> results = run_requests();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].code, 0);
  EXPECT_EQ(results[0].io_type, DAQ_ioGET_CONFIG);
  EXPECT_EQ(results[0].value, 439041101.0);
  EXPECT_EQ(results[1].code, DAQE_INVALID_STREAM_FREQUENCY);
  // Each result echoes its request's io type, channel, extra and extra2, so results can be matched
  // to requests.
  EXPECT_EQ(results[1].channel, DAQ_chSTREAM_SCAN_FREQUENCY);
  EXPECT_EQ(results[2].code, 0);
  EXPECT_EQ(results[2].channel, 3);
  EXPECT_EQ(results[2].extra, kSingleEnded);
  EXPECT_EQ(results[2].extra2, 2.5);
  // GoOne empties the list, so a second run with no new requests yields no results.
  EXPECT_TRUE(run_requests().empty()) << "a list runs once";
}

TEST_F(StreamTest, StreamSettingsAreChecked) {
  struct Case {
    const char* name;
    int32_t io_type, channel;
    double value;
    int32_t extra;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"scan frequency 0", DAQ_ioPUT_CONFIG, DAQ_chSTREAM_SCAN_FREQUENCY, 0.0, 0, DAQE_INVALID_STREAM_FREQUENCY},
      {"scan frequency 48000", DAQ_ioPUT_CONFIG, DAQ_chSTREAM_SCAN_FREQUENCY, 48000.0, 0, 0},
      {"buffer size 0", DAQ_ioPUT_CONFIG, DAQ_chSTREAM_BUFFER_SIZE, 0.0, 0, DAQE_INVALID_PARAMETER},
      {"wait mode 13", DAQ_ioPUT_CONFIG, DAQ_chSTREAM_WAIT_MODE, 13.0, 0, DAQE_INVALID_PARAMETER},
      {"unknown setting", DAQ_ioPUT_CONFIG, 4999, 1.0, 0, DAQE_INVALID_PARAMETER},
      {"channel 8", DAQ_ioADD_STREAM_CHANNEL_DIFF, 8, 0.0, kSingleEnded, DAQE_INVALID_CHANNEL_NUMBER},
      {"negative channel 30", DAQ_ioADD_STREAM_CHANNEL_DIFF, 0, 0.0, 30, DAQE_INVALID_DIFFERENTIAL_CHANNEL},
      {"differential pair", DAQ_ioADD_STREAM_CHANNEL_DIFF, 0, 0.0, 1, 0},
      {"stream data in a list", DAQ_ioGET_STREAM_DATA, DAQ_chALL_CHANNELS, 60.0, 0, DAQE_INVALID_PARAMETER},
  };
  // The cases share one handle, so a setting that succeeds stays in force for later cases. The
  // configure call below clears the channels they added.
  for (const Case& c : cases) {
    const int32_t added = k.AddRequest(h, c.io_type, c.channel, c.value, c.extra, 0.0);
    // AddRequest may refuse a request itself; then there is no result to read, and its return code
    // is the one checked.
    if (added != 0) {  // refused on the spot
      EXPECT_EQ(added, c.code) << c.name;
      continue;
    }
    const std::vector<Result> results = run_requests();
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].code, c.code) << c.name;
  }
  // Eight channels at most.
  const std::vector<int32_t> codes = configure(1000, {0, 1, 2, 3, 4, 5, 6, 7, 0});
  // Nine adds follow the clear: the first eight fill the eight channels, and the ninth, the last
  // code, is refused.
  EXPECT_EQ(codes.back(), DAQE_STREAM_CONFIG_INVALID);
}

TEST_F(StreamTest, AStartedStreamDeliversItsChannelsInterleaved) {
  ASSERT_EQ(k.eDAC(h, 0, 4.0, 0, 0, 0), 0);
  const std::vector<int32_t> codes = configure(6000, {2, 5, 0});
  EXPECT_EQ(codes, std::vector<int32_t>(7, 0));
  double rate = 0.0;
  ASSERT_EQ(stream_call(DAQ_ioSTART_STREAM, &rate), 0);
  EXPECT_EQ(rate, 6000.0);

  // Each block of 60 holds 20 whole scans of the three channels, so every block starts again with
  // channel 2.
  for (int block_number = 0; block_number < 3; ++block_number) {
    std::vector<double> block;
    ASSERT_EQ(read_block(block), 0);
    ASSERT_EQ(block.size(), 60u);
    // Value i belongs to the channel at i % 3 in add order (2, 5, 0). For example, value 4 gives 4
    // % 3 = 1, which is channel 5, expected 2.5.
    for (size_t i = 0; i < block.size(); ++i)
      EXPECT_EQ(block[i], (std::vector<double>{1.0, 2.5, 4.0})[i % 3]) << "value " << i;
  }
  double backlog = -1.0;
  ASSERT_EQ(k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chSTREAM_BACKLOG_COMM, &backlog, 0), 0);
  EXPECT_GE(backlog, 0.0);

  EXPECT_EQ(stream_call(DAQ_ioSTART_STREAM), DAQE_STREAM_IS_ACTIVE);
  // Four setting requests plus one add make five codes. Every one is refused while the stream
  // runs, and nothing changes.
  EXPECT_EQ(configure(1000, {1}), std::vector<int32_t>(5, DAQE_STREAM_IS_ACTIVE))
      << "the settings of a running stream cannot change";
  ASSERT_EQ(stream_call(DAQ_ioSTOP_STREAM), 0);
  std::vector<double> block;
  EXPECT_EQ(read_block(block), DAQE_STREAM_NOT_RUNNING);
  EXPECT_EQ(stream_call(DAQ_ioSTOP_STREAM), 0) << "stopping a stopped stream is harmless";

  // Start, stop, start: the stream runs again.
  ASSERT_EQ(stream_call(DAQ_ioSTART_STREAM), 0);
  // The restart uses the channels 2, 5, 0 kept from the first configure, because the refused
  // configure changed nothing. The new run begins with channel 2, which reads 1.0.
  EXPECT_EQ(read_block(block), 0);
  EXPECT_EQ(block[0], 1.0);
}

TEST_F(StreamTest, ReadArgumentsAreChecked) {
  std::vector<double> block;
  EXPECT_EQ(read_block(block), DAQE_STREAM_NOT_RUNNING);
  // With no channel adds, only the four setting codes come back, and start then has nothing to
  // stream.
  ASSERT_EQ(configure(1000, {}), std::vector<int32_t>(4, 0));
  EXPECT_EQ(stream_call(DAQ_ioSTART_STREAM), DAQE_NOTHING_TO_STREAM);

  // A buffer of 100 values caps a single read at 100, so counts of 0 and 101 are both refused.
  configure(1000, {1}, 100.0);
  ASSERT_EQ(stream_call(DAQ_ioSTART_STREAM), 0);
  EXPECT_EQ(read_block(block, 0.0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(read_block(block, 101.0), DAQE_INVALID_PARAMETER) << "more than the buffer holds";
  double count = 60.0;
  EXPECT_EQ(k.eGet(h, DAQ_ioGET_STREAM_DATA, DAQ_chALL_CHANNELS, &count, 0), DAQE_INVALID_PARAMETER);
  EXPECT_EQ(k.eGet(h, DAQ_ioGET_STREAM_DATA, DAQ_chALL_CHANNELS, nullptr,
                   reinterpret_cast<intptr_t>(block.data())),
            DAQE_INVALID_PARAMETER);
  // Stream data is read for all channels at once, so channel 0 is refused.
  EXPECT_EQ(k.eGet(h, DAQ_ioGET_STREAM_DATA, 0, &count, reinterpret_cast<intptr_t>(block.data())),
            DAQE_INVALID_CHANNEL_NUMBER);
}

TEST_F(StreamTest, WaitModeNoneReturnsWhatIsThere) {
  // This list never clears the channels; the power-on list is empty, so channel 6 becomes the only
  // channel.
  ASSERT_EQ(k.AddRequest(h, DAQ_ioPUT_CONFIG, DAQ_chSTREAM_WAIT_MODE, DAQ_swNONE, 0, 0.0), 0);
  ASSERT_EQ(k.AddRequest(h, DAQ_ioPUT_CONFIG, DAQ_chSTREAM_SCAN_FREQUENCY, 1.0, 0, 0.0), 0);
  ASSERT_EQ(k.AddRequest(h, DAQ_ioADD_STREAM_CHANNEL_DIFF, 6, 0.0, kSingleEnded, 0.0), 0);
  for (const Result& r : run_requests()) ASSERT_EQ(r.code, 0);
  EXPECT_EQ(k.get_config(h, DAQ_chSTREAM_WAIT_MODE), DAQ_swNONE);
  ASSERT_EQ(stream_call(DAQ_ioSTART_STREAM), 0);
  std::vector<double> block;
  // With DAQ_swNONE the read returns at once with what is pending. Right after start at one value
  // a second, that may be none, and the block shrinks to match.
  ASSERT_EQ(read_block(block), 0);  // one value a second: far fewer than 60 so far
  EXPECT_LT(block.size(), 60u);
  for (const double v : block) EXPECT_EQ(v, 3.0);
}

TEST_F(StreamTest, AWaitingReadEndsWhenTheStreamStops) {
  // With one channel at 100 values a second, 60 values take 0.6 s and 100 values take one second.
  configure(100, {3});  // 60 values take 0.6 s
  ASSERT_EQ(stream_call(DAQ_ioSTART_STREAM), 0);
  std::vector<double> block(60);
  std::vector<double> first;
  ASSERT_EQ(read_block(first), 0);  // a read that waits for its values
  EXPECT_EQ(first, std::vector<double>(60, 1.5));

  // The reader blocks waiting for a second's worth of values. The stop 50 ms later must wake it
  // with DAQE_STREAM_NOT_RUNNING, and the 30 s bound turns a hang into a failure.
  auto reader = std::async(std::launch::async, [&] {
    double count = 100.0;  // a second's worth
    return k.eGet(h, DAQ_ioGET_STREAM_DATA, DAQ_chALL_CHANNELS, &count,
                  reinterpret_cast<intptr_t>(block.data()));
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(stream_call(DAQ_ioSTOP_STREAM), 0);
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reader.get(), DAQE_STREAM_NOT_RUNNING);
}

TEST_F(StreamTest, ClosingTheHandleThatStartedTheStreamStopsIt) {
  const int32_t other = k.open(nullptr);
  configure(100, {3});
  ASSERT_EQ(stream_call(DAQ_ioSTART_STREAM), 0);
  std::vector<double> block(100);
  auto reader = std::async(std::launch::async, [&] {
    double count = 100.0;
    return k.eGet(h, DAQ_ioGET_STREAM_DATA, DAQ_chALL_CHANNELS, &count,
                  reinterpret_cast<intptr_t>(block.data()));
  });
  std::this_thread::sleep_for(50ms);
  // Closing h while its read waits must end that read, which reports DAQE_INVALID_HANDLE.
  ASSERT_EQ(k.CloseDAQDevice(h), 0);
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reader.get(), DAQE_INVALID_HANDLE);
  double rate = 0.0;
  // Had the stream kept running, this start would give DAQE_STREAM_IS_ACTIVE.
  EXPECT_EQ(k.eGet(other, DAQ_ioSTART_STREAM, 0, &rate, 0), 0) << "the device stream had stopped";
}

TEST_F(StreamTest, AReaderThatFallsBehindSeesTheBacklogThenAnOverrun) {
  // At 48000 values a second into a buffer of 100, the buffer fills in about 2 ms and the rest
  // waits in the device.
  configure(48000, {4}, 100.0);
  ASSERT_EQ(stream_call(DAQ_ioSTART_STREAM), 0);
  std::this_thread::sleep_for(50ms);  // about 2400 values, far more than the buffer's 100
  double backlog = 0.0;
  ASSERT_EQ(k.eGet(h, DAQ_ioGET_CONFIG, DAQ_chSTREAM_BACKLOG_COMM, &backlog, 0), 0);
  EXPECT_GT(backlog, 0.0);

  // By then about 48000 × 0.55 = 26400 values are pending, far past 100 + 4096 = 4196.
  std::this_thread::sleep_for(500ms);  // past what the device can hold
  std::vector<double> block;
  // The first read reports the overrun and drops what was pending. The next read gets fresh
  // values, all 2.0 from channel 4.
  EXPECT_EQ(read_block(block), DAQE_BUFFER_OVERRUN);
  EXPECT_EQ(read_block(block), 0) << "the stream goes on after an overrun";
  EXPECT_EQ(block, std::vector<double>(60, 2.0));
}

TEST_F(StreamTest, ResetStopsTheStreamAndForgetsItsChannels) {
  configure(2000, {1});
  ASSERT_EQ(stream_call(DAQ_ioSTART_STREAM), 0);
  // Reset stops the stream, clears the channel list and restores the power-on scan frequency, as
  // the three checks below show.
  ASSERT_EQ(k.ResetDAQDevice(h), 0);
  std::vector<double> block;
  EXPECT_EQ(read_block(block), DAQE_STREAM_NOT_RUNNING);
  EXPECT_EQ(stream_call(DAQ_ioSTART_STREAM), DAQE_NOTHING_TO_STREAM);
  EXPECT_EQ(k.get_config(h, DAQ_chSTREAM_SCAN_FREQUENCY), 1000.0);
}

}  // namespace
}  // namespace kolvane_test
