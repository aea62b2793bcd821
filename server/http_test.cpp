/*
 * Checks parse_request_line and check_method against tables of request lines. The tables cover
 * targets taken verbatim, refusals with the status code and message a standard server layer gives,
 * and the case-sensitive method check.
 */
#include "server/http.h"

#include <gtest/gtest.h>

namespace tessel::server::http {
namespace {

TEST(ParseRequestLine, TakesTheTargetVerbatim) {
  const struct {
    const char* line;
    const char* method;
    const char* target;
  } cases[] = {
      {"GET -METADATA- HTTP/1.1", "GET", "-METADATA-"},
      {"POST protocol=4&path=/tmp/a b.pickle HTTP/1.0", nullptr, nullptr},  // four words
      {"POST protocol=04&path=a&b HTTP/1.0", "POST", "protocol=04&path=a&b"},
      {"GET /x%20y HTTP/1.1", "GET", "/x%20y"},
      {"GET  read_analog_input\tHTTP/1.1", "GET", "read_analog_input"},
      {"GET \xe9t\xe9 HTTP/1.0", "GET", "\xc3\xa9t\xc3\xa9"},  // ISO-8859-1 arrives as UTF-8
      {"GET old-style", "GET", "old-style"},
      {"PUT x HTTP/1.1", "PUT", "x"},  // the method is checked later
  };
  for (const auto& c : cases) {
    const RequestLine parsed = parse_request_line(c.line);
    // A null method marks a line that must be refused; here only the missing request is checked,
    // and the error itself is left to the refusal test.
    if (!c.method) {
      EXPECT_FALSE(parsed.request) << c.line;
      continue;
    }
    // ASSERT stops this case before the request is dereferenced when parsing failed.
    ASSERT_TRUE(parsed.request) << c.line;
    EXPECT_EQ(parsed.request->method, c.method);
    EXPECT_EQ(parsed.request->target, c.target);
  }
}

// "GET a b HTTP/1.1" reports bad syntax, not a bad version, because its version passes before the
// four words are counted. The eleven-digit major is refused as a bad version rather than compared.
// Blank or white-space-only lines give code 0 with an empty message.
TEST(ParseRequestLine, RefusesWhatAStandardLayerRefuses) {
  const struct {
    const char* line;
    int code;
    const char* message;
  } cases[] = {
      {"", 0, ""},
      {"  \t ", 0, ""},
      {"GARBAGE", 400, "Bad request syntax ('GARBAGE')"},
      {"GET a b HTTP/1.1", 400, "Bad request syntax ('GET a b HTTP/1.1')"},
      {"GET x FTP/1.0", 400, "Bad request version ('FTP/1.0')"},
      {"GET x HTTP/1", 400, "Bad request version ('HTTP/1')"},
      {"GET x HTTP/1.1.1", 400, "Bad request version ('HTTP/1.1.1')"},
      {"GET x HTTP/a.b", 400, "Bad request version ('HTTP/a.b')"},
      {"GET x HTTP/12345678901.0", 400, "Bad request version ('HTTP/12345678901.0')"},
      {"GET x HTTP/2.0", 505, "Invalid HTTP version (2.0)"},
      {"POST -SHUTDOWN-", 400, "Bad HTTP/0.9 request type ('POST')"},
  };
  for (const auto& c : cases) {
    const RequestLine parsed = parse_request_line(c.line);
    ASSERT_TRUE(parsed.error) << c.line;
    EXPECT_EQ(parsed.error->code, c.code) << c.line;
    EXPECT_EQ(parsed.error->message, c.message) << c.line;
  }
}

TEST(CheckMethod, OnlyGetAndPost) {
  EXPECT_FALSE(check_method("GET"));
  EXPECT_FALSE(check_method("POST"));
  // The lowercase "get" shows that method names are compared case-sensitively.
  for (const char* method : {"PUT", "get", "HEAD", "DELETE"}) {
    const auto error = check_method(method);
    ASSERT_TRUE(error) << method;
    EXPECT_EQ(error->code, 501);
    EXPECT_EQ(error->message, std::string("Unsupported method ('") + method + "')");
  }
}

}  // namespace
}  // namespace tessel::server::http
