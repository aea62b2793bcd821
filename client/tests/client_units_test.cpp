// Units of the client that need no server: the netstat rule, the Server32Error message and
// error-body rules, the text form of keyword options and shell quoting.
#include <gtest/gtest.h>

#include "client/exceptions.h"
#include "client/port_listing.h"
#include "client/shell_quote.h"

namespace tessel {
namespace {

// Together the cases expect ":port" to be found after the first character, with only its first
// occurrence examined; a following digit (80801) or newline (the unix socket path) does not count.
TEST(PortListing, FirstOccurrenceAfterTheStartCounts) {
  struct Case {
    const char* listing;
    int port;
    bool shown;
  };
  const Case cases[] = {
      {"tcp        0      0 127.0.0.1:8080          0.0.0.0:*               LISTEN\n", 8080, true},
      // The remote address column counts as well.
      {"tcp        0      0 10.0.0.2:51234          10.0.0.9:8080           ESTABLISHED\n", 8080,
       true},
      {"tcp        0      0 127.0.0.1:80801         0.0.0.0:*               LISTEN\n", 8080, false},
      {"udp6       0      0 :::8080                 :::*\n", 8080, true},
      {":8080 at the very start\n", 8080, false},
      {":8080 at the start and again x:8080 later\n", 8080, false},  // only the first counts
      {"", 8080, false},
      {"unix  2      [ ACC ]     STREAM     LISTENING     12345    /run/x:8080\n", 8080, false},
      {"tcp 0 0 0.0.0.0:22 0.0.0.0:* LISTEN\ntcp 0 0 0.0.0.0:2222 0.0.0.0:* LISTEN\n", 2222, true},
  };
  for (const Case& c : cases) {
    // Prints the listing next to any failure, so the failing case can be identified.
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(listing_shows_port(c.listing, c.port), c.shown);
  }
}

TEST(PortListing, Utf8DecodingDropsBadBytes) {
  struct Case {
    std::string bytes, text;
  };
  // Each case is raw bytes and the text left once invalid UTF-8 is dropped; a truncated, overlong
  // or surrogate sequence vanishes whole.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "ab"},
      {"\xe2\x82" "x", "x"},                  // truncated sequence
      {"\xc0\xaf", ""},                      // overlong form
      {"\xed\xa0\x80", ""},                  // surrogate
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_drop_invalid(c.bytes), c.text);
  // A dropped byte can move the first occurrence to the start of the text.
  EXPECT_FALSE(listing_shows_port(utf8_drop_invalid("\xff:8080 x"), 8080));
}

// A present, non-empty name gives "\ntraceback\nname: value", with a missing traceback shown as
// None; an absent or empty name gives the value alone.
TEST(Server32ErrorMessage, NameDecidesTheForm) {
  struct Case {
    std::string value;
    std::optional<std::string> name, traceback;
    std::string message;
  };
  const Case cases[] = {
      {"V", "N", "T", "\nT\nN: V"},
      {"V", std::nullopt, "T", "V"},
      {"V", "", "T", "V"},
      {"V", std::nullopt, std::nullopt, "V"},
      {"V", "N", std::nullopt, "\nNone\nN: V"},
      {"", "DAQException", "  File 'x.cpp', line 3, in f", "\n  File 'x.cpp', line 3, in f\nDAQException: "},
  };
  for (const Case& c : cases) {
    const Server32Error e(c.value, c.name, c.traceback);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.value(), c.value);
    EXPECT_EQ(e.name(), c.name);
    EXPECT_EQ(e.traceback(), c.traceback);
    // The kind stays "Server32Error" whatever name the server sent.
    EXPECT_EQ(e.kind(), "Server32Error");
  }
}

TEST(Server32ErrorFromBody, ReadsTheThreeMembers) {
  const Server32Error e = server32_error_from_body(
      R"({"name": "DAQException", "value": "caf\u00e9", "traceback": "  File 'a', line 1, in f"})");
  EXPECT_EQ(e.name(), "DAQException");
  EXPECT_EQ(e.value(), "caf\xc3\xa9");
  EXPECT_EQ(e.traceback(), "  File 'a', line 1, in f");
  // A null name reads as nullopt, so the message is the value alone.
  const Server32Error only_value = server32_error_from_body(R"({"value": "v", "name": null})");
  EXPECT_EQ(only_value.name(), std::nullopt);
  EXPECT_EQ(std::string(only_value.what()), "v");
}

TEST(Server32ErrorFromBody, RefusesOtherShapes) {
  try {
    server32_error_from_body("<html>oops</html>");
    FAIL() << "no failure";
  } catch (const JsonDecodeError& e) {
    EXPECT_EQ(e.document(), "<html>oops</html>");
    // A body that is not JSON at all raises JsonDecodeError with the whole body and the offset
    // where decoding stopped, here 0.
    EXPECT_EQ(e.position(), 0u);
  }
  // Valid JSON that is not an object with a text "value" and only known members is a ValueError
  // naming the error answer.
  const char* malformed[] = {
      R"({"name": "N", "traceback": "T"})",               // no value
      R"({"value": "v", "extra": 1})",                    // unknown member
      R"({"value": 5})",                                  // value not text
      R"(["value", "v"])",                                // not an object
  };
  for (const char* body : malformed) {
    SCOPED_TRACE(body);
    try {
      server32_error_from_body(body);
      FAIL() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError");
      EXPECT_NE(std::string(e.what()).find("error answer of the 32-bit server"), std::string::npos);
    }
  }
}

TEST(ShellQuote, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string text, quoted;
  };
  // "$(reboot)" must be quoted, or a shell would run it as a command substitution; an empty text
  // becomes '' so it still counts as one argument.
  const Case cases[] = {
      {"/opt/ovra/server32-linux", "/opt/ovra/server32-linux"},
      {"/opt/my dir/server32-linux", "'/opt/my dir/server32-linux'"},
      {"/tmp/$(reboot)/x", "'/tmp/$(reboot)/x'"},
      {"/tmp/it's", "'/tmp/it'\"'\"'s'"},
      {"", "''"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.text), c.quoted);
}

}  // namespace
}  // namespace tessel
