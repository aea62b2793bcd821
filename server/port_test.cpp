/*
 * Tests parse_port. Decimal text with an optional sign and surrounding white space is accepted;
 * any other text raises ValueError with the int() wording.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "server/server32.h"

namespace tessel::server {
namespace {

TEST(ParsePort, AcceptsDecimalTextWithSurroundingWhiteSpace) {
  const struct {
    const char* text;
    int64_t port;
  } cases[] = {
      {"8080", 8080}, {"08080", 8080}, {" 8080\t\n", 8080}, {"+80", 80}, {"-1", -1}, {"0", 0},
  };
  // Signed and out-of-range values such as -1 come back unchanged, because range checking is done
  // at binding.
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
  // Far too many digits: no overflow, just a number no port can have.
  EXPECT_GT(parse_port(std::string(400, '9')), 65535);
}

TEST(ParsePort, RefusesOtherText) {
  // These texts are empty, blank, spaced inside, hex, fractional, wordy, a bare sign, or use an
  // underscore separator.
  for (const char* text : {"", " ", "80 80", "0x50", "8080.0", "eighty", "+", "8_080"}) {
    try {
      parse_port(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError") << text;
      EXPECT_NE(e.message().find("invalid literal for int() with base 10: '"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tessel::server
