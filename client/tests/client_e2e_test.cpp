// Client64 from C++, end to end with the real 32-bit server running recorder32.py.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "client/client64.h"
#include "common/constants.h"

namespace tessel {
namespace {

using Lines = std::vector<std::pair<Channel, std::string>>;

// A caller's own client class, as a C++ program writes one. Its lines go to *lines, which must
// outlive it.
class Math32 : public Client64 {
 public:
  // The reporter is placed in the options before the base constructor runs, so lines reported
  // while the server starts are captured too.
  explicit Math32(Lines* lines, Client64Options options = {})
      : Client64(TESSEL_CLIENT_TEST_DIR "/recorder32.py", reporting_to(lines, std::move(options))) {}
  // Sends the metadata request through request32, for comparison with what metadata() returns.
  Value metadata_again() { return request32(kMetadata); }

 private:
  static Client64Options reporting_to(Lines* lines, Client64Options options) {
    // The lambda holds the pointer, so every reported line lands in the caller's vector for as
    // long as the client lives.
    options.reporter = [lines](Channel c, const std::string& line) { lines->emplace_back(c, line); };
    return options;
  }
};

// The server reports its own process id under "pid" in its metadata.
int64_t server_pid(const Client64& client) { return client.metadata().find("pid")->as_int(); }

bool alive(int64_t pid) {
  struct stat st{};
  // On Linux /proc/<pid> exists while that process exists, so stat succeeding means the server is
  // still there.
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

TEST(Client64EndToEnd, LifecycleOfADerivedClient) {
  Lines lines;
  Math32 client(&lines);
  const int64_t pid = server_pid(client);
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.host(), "127.0.0.1");
  // Only the file name is compared, since the directory holding libm differs between systems.
  EXPECT_EQ(client.lib32_path().substr(client.lib32_path().rfind('/') + 1), "libm.so.6");
  EXPECT_EQ(client.metadata_again(), client.metadata());
  // repr shows the derived class name, the library file name and host:port.
  EXPECT_EQ(client.repr(), "<Math32 lib=libm.so.6 address=127.0.0.1:" +
                               std::to_string(client.port()) + ">");

  client.shutdown_server32();
  // A second shutdown must be harmless.
  client.shutdown_server32();
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.repr(), "<Math32 lib=None address=None>");
  try {
    client.request32(kMetadata);
    FAIL() << "a request after shutdown succeeded";
  } catch (const Server32Error& e) {
    EXPECT_EQ(e.value(), "The 32-bit server is not active");
  }
  EXPECT_THROW(client.port(), Server32Error);
  // A normal start and shutdown report no line at all.
  EXPECT_TRUE(lines.empty());
}

TEST(Client64EndToEnd, ServerFailureCarriesTheErrorBody) {
  Lines lines;
  Math32 client(&lines);
  try {
    // Sent with no arguments at all.
    client.request32("instantiate_daq_object");  // no device id: fails on the server
    FAIL() << "the request succeeded";
  } catch (const Server32Error& e) {
    ASSERT_TRUE(e.name() && e.traceback());
    EXPECT_FALSE(e.name()->empty());
    // rfind with start 0 finds a match only at the beginning, so this is a starts-with test.
    EXPECT_EQ(e.traceback()->rfind("  File ", 0), 0u);
    // The message is a newline, the traceback, a newline, then "name: value".
    EXPECT_EQ(std::string(e.what()), "\n" + *e.traceback() + "\n" + *e.name() + ": " + e.value());
  }
  // The failed request also reports exactly one warning line on the Output channel.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, Channel::Output);
  EXPECT_EQ(lines[0].second,
            "WARNING: the Kolvane API sent back an ERROR after attempting to process request: "
            "instantiate_daq_object");
}

TEST(Client64EndToEnd, ResponseTimeOutThenKillTimeOut) {
  Client64Options options;
  // Each request waits at most 0.5 s for its response, which is the figure in the expected
  // message.
  options.rpc_timeout = 0.5;
  Lines lines;
  Math32 client(&lines, options);
  const int64_t pid = server_pid(client);
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  try {
    client.request32("read_it", {1});
    FAIL() << "no time-out";
  } catch (const ResponseTimeoutError& e) {
    EXPECT_STREQ(e.what(),
                 "Waiting for the response from the 'read_it' request timed out after 0.5 seconds");
  }
  try {
    // The connection still waits for the first answer, so this request is refused before anything
    // is sent.
    client.request32("read_it", {2});
    FAIL() << "a request was sent on a connection still waiting for an answer";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), "CannotSendRequest");
  }
  // The server never resumes: shutdown gets no further than the kill time-out.
  client.shutdown_server32(0.5);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(client.connected());
  // The expected lines are compared in order: first the kill time-out on Output, then the
  // brute-force kill on Warning.
  const Lines expected = {
      {Channel::Output, "Process kill timeout exceeded.. performing hard shutdown"},
      {Channel::Warning, "killed the 32-bit server using brute force"}};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace tessel
