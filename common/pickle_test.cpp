/*
 * Checks the pickle reader and writer against the bytes CPython's pickler writes, against round
 * trips through every protocol the writer supports, and against the refusals the reader promises
 * for hostile, truncated or unsupported input. Identical compares loaded values strictly. load_all
 * reads a single pickle and requires that all of it be consumed. dump and with_protocol build or
 * adjust the expected bytes. Table-driven cases loop under SCOPED_TRACE, so a failure names its
 * case. Refusals are checked by error kind, by a fragment of the message, and by the caller's
 * position staying where it was.
 */
#include "common/pickle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessel {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Strict equality: same kinds all the way down, floats bit for bit, dict entries in order.
// (Value's own == follows Python and would take 1, 1.0 and true for one another.)
::testing::AssertionResult Identical(const Value& a, const Value& b) {
  // Kinds are compared first, so the per-kind accessors below are only called on two values of the
  // same kind.
  if (a.kind() != b.kind())
    return ::testing::AssertionFailure() << a.kind_name() << " != " << b.kind_name();
  switch (a.kind()) {
    case Value::Kind::None:
      return ::testing::AssertionSuccess();
    // Bool shares Int's branch and is compared through as_int. Two bools of different kinds are
    // already rejected above, so true never matches 1 here.
    case Value::Kind::Bool:
    case Value::Kind::Int:
      if (a.as_int() == b.as_int()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << a.as_int() << " != " << b.as_int();
    // Comparing the bit patterns tells -0.0 from 0.0, and lets a NaN match a NaN with the same
    // bits, which == on doubles would never do.
    case Value::Kind::Float:
      if (std::bit_cast<uint64_t>(a.as_double()) == std::bit_cast<uint64_t>(b.as_double()))
        return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << a.as_double() << " != " << b.as_double();
    case Value::Kind::Text:
      if (a.as_text() == b.as_text()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure()
             << "text '" << a.as_text() << "' != '" << b.as_text() << "'";
    case Value::Kind::List:
    case Value::Kind::Tuple:
      if (a.items().size() != b.items().size())
        return ::testing::AssertionFailure()
               << "lengths " << a.items().size() << " != " << b.items().size();
      // The recursion adds the failing index to the inner message, so a deep mismatch reads as a
      // path such as "at item 0 at item 2".
      for (std::size_t i = 0; i < a.items().size(); ++i)
        if (auto r = Identical(a.items()[i], b.items()[i]); !r) return r << " at item " << i;
      return ::testing::AssertionSuccess();
    case Value::Kind::Dict:
      if (a.entries().size() != b.entries().size())
        return ::testing::AssertionFailure()
               << "sizes " << a.entries().size() << " != " << b.entries().size();
      // Entries are compared by position, so two dicts with the same pairs in another order are
      // reported as different. This is what lets the tests check that a repeated key keeps its
      // first place.
      for (std::size_t i = 0; i < a.entries().size(); ++i) {
        if (a.entries()[i].first != b.entries()[i].first)
          return ::testing::AssertionFailure()
                 << "key " << a.entries()[i].first << " != " << b.entries()[i].first;
        if (auto r = Identical(a.entries()[i].second, b.entries()[i].second); !r)
          return r << " under key " << a.entries()[i].first;
      }
      return ::testing::AssertionSuccess();
  }
  // Reached only if kind() returns a value outside the cases listed above.
  return ::testing::AssertionFailure();
}

// A fresh position of 0 is used, so only a single pickle that fills the whole buffer passes.
// Trailing bytes after STOP show up as a failed expectation rather than being ignored.
Value load_all(std::string_view data) {
  std::size_t pos = 0;
  Value v = pickle_load(data, &pos);
  EXPECT_EQ(pos, data.size()) << "the whole pickle should be read";
  return v;
}

// Wraps the appending API so each call starts from an empty string.
std::string dump(const Value& v, int protocol) {
  std::string out;
  pickle_dump(v, protocol, &out);
  return out;
}

// Index 1 is the byte right after the first opcode, which the goldens use for the protocol number.
// Protocol 3 and 5 expectations are therefore derived from the 2 and 4 goldens. The input must
// hold at least two bytes.
std::string with_protocol(std::string_view pickle, char protocol) {
  std::string s(pickle);
  s[1] = protocol;
  return s;
}

// The bytes CPython's pickler writes for each value with protocols 2 and 4; protocol 3 differs
// from 2, and 5 from 4, only in the protocol byte.
struct Golden {
  const char* name;
  Value value;
  std::string_view p2, p4;
};

// The sv literals keep their full length even with embedded NUL bytes, which a plain const char*
// would cut short. Literals are split after a hex escape, as in "\x03" "abc", because otherwise
// the following hex-looking letters would be swallowed into the escape.
const Golden kGoldens[] = {
    {"None", Value(), "\x80\x02N."sv, "\x80\x04N."sv},
    {"True", true, "\x80\x02\x88."sv, "\x80\x04\x88."sv},
    {"False", false, "\x80\x02\x89."sv, "\x80\x04\x89."sv},
    {"0", 0, "\x80\x02K\x00."sv, "\x80\x04K\x00."sv},
    {"255", 255, "\x80\x02K\xff."sv, "\x80\x04K\xff."sv},
    {"256", 256, "\x80\x02M\x00\x01."sv,
     "\x80\x04\x95\x04\x00\x00\x00\x00\x00\x00\x00M\x00\x01."sv},
    {"65535", 65535, "\x80\x02M\xff\xff."sv,
     "\x80\x04\x95\x04\x00\x00\x00\x00\x00\x00\x00M\xff\xff."sv},
    {"65536", 65536, "\x80\x02J\x00\x00\x01\x00."sv,
     "\x80\x04\x95\x06\x00\x00\x00\x00\x00\x00\x00J\x00\x00\x01\x00."sv},
    {"-1", -1, "\x80\x02J\xff\xff\xff\xff."sv,
     "\x80\x04\x95\x06\x00\x00\x00\x00\x00\x00\x00J\xff\xff\xff\xff."sv},
    {"INT32_MAX", INT32_MAX, "\x80\x02J\xff\xff\xff\x7f."sv,
     "\x80\x04\x95\x06\x00\x00\x00\x00\x00\x00\x00J\xff\xff\xff\x7f."sv},
    {"INT32_MIN", INT32_MIN, "\x80\x02J\x00\x00\x00\x80."sv,
     "\x80\x04\x95\x06\x00\x00\x00\x00\x00\x00\x00J\x00\x00\x00\x80."sv},
    {"2**31", int64_t{1} << 31, "\x80\x02\x8a\x05\x00\x00\x00\x80\x00."sv,
     "\x80\x04\x95\x08\x00\x00\x00\x00\x00\x00\x00\x8a\x05\x00\x00\x00\x80\x00."sv},
    {"-2**31-1", -(int64_t{1} << 31) - 1, "\x80\x02\x8a\x05\xff\xff\xff\x7f\xff."sv,
     "\x80\x04\x95\x08\x00\x00\x00\x00\x00\x00\x00\x8a\x05\xff\xff\xff\x7f\xff."sv},
    {"INT64_MAX", INT64_MAX, "\x80\x02\x8a\x08\xff\xff\xff\xff\xff\xff\xff\x7f."sv,
     "\x80\x04\x95\x0b\x00\x00\x00\x00\x00\x00\x00\x8a\x08\xff\xff\xff\xff\xff\xff\xff\x7f."sv},
    {"INT64_MIN", INT64_MIN, "\x80\x02\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x80."sv,
     "\x80\x04\x95\x0b\x00\x00\x00\x00\x00\x00\x00\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x80."sv},
    {"1.5", 1.5, "\x80\x02G?\xf8\x00\x00\x00\x00\x00\x00."sv,
     "\x80\x04\x95\x0a\x00\x00\x00\x00\x00\x00\x00G?\xf8\x00\x00\x00\x00\x00\x00."sv},
    {"-0.0", -0.0, "\x80\x02G\x80\x00\x00\x00\x00\x00\x00\x00."sv,
     "\x80\x04\x95\x0a\x00\x00\x00\x00\x00\x00\x00G\x80\x00\x00\x00\x00\x00\x00\x00."sv},
    {"inf", std::numeric_limits<double>::infinity(), "\x80\x02G\x7f\xf0\x00\x00\x00\x00\x00\x00."sv,
     "\x80\x04\x95\x0a\x00\x00\x00\x00\x00\x00\x00G\x7f\xf0\x00\x00\x00\x00\x00\x00."sv},
    {"nan", std::numeric_limits<double>::quiet_NaN(),
     "\x80\x02G\x7f\xf8\x00\x00\x00\x00\x00\x00."sv,
     "\x80\x04\x95\x0a\x00\x00\x00\x00\x00\x00\x00G\x7f\xf8\x00\x00\x00\x00\x00\x00."sv},
    {"empty text", "", "\x80\x02X\x00\x00\x00\x00q\x00."sv,
     "\x80\x04\x95\x04\x00\x00\x00\x00\x00\x00\x00\x8c\x00\x94."sv},
    {"abc", "abc",
     "\x80\x02X\x03\x00\x00\x00"
     "abcq\x00."sv,
     "\x80\x04\x95\x07\x00\x00\x00\x00\x00\x00\x00\x8c\x03"
     "abc\x94."sv},
    {"()", Value::tuple(), "\x80\x02)."sv, "\x80\x04)."sv},
    {"(1,)", Value::tuple({1}), "\x80\x02K\x01\x85q\x00."sv,
     "\x80\x04\x95\x05\x00\x00\x00\x00\x00\x00\x00K\x01\x85\x94."sv},
    {"(1,2,3)", Value::tuple({1, 2, 3}), "\x80\x02K\x01K\x02K\x03\x87q\x00."sv,
     "\x80\x04\x95\x09\x00\x00\x00\x00\x00\x00\x00K\x01K\x02K\x03\x87\x94."sv},
    {"(1,2,3,4)", Value::tuple({1, 2, 3, 4}), "\x80\x02(K\x01K\x02K\x03K\x04tq\x00."sv,
     "\x80\x04\x95\x0c\x00\x00\x00\x00\x00\x00\x00(K\x01K\x02K\x03K\x04t\x94."sv},
    {"[None]", Value::list({Value()}), "\x80\x02]q\x00Na."sv,
     "\x80\x04\x95\x05\x00\x00\x00\x00\x00\x00\x00]\x94Na."sv},
    {"[1,2]", Value::list({1, 2}),
     "\x80\x02]q\x00(K\x01K\x02"
     "e."sv,
     "\x80\x04\x95\x09\x00\x00\x00\x00\x00\x00\x00]\x94(K\x01K\x02"
     "e."sv},
    {"{a:1}", Value::dict({{"a", 1}}),
     "\x80\x02}q\x00X\x01\x00\x00\x00"
     "aq\x01K\x01s."sv,
     "\x80\x04\x95\x0a\x00\x00\x00\x00\x00\x00\x00}\x94\x8c\x01"
     "a\x94K\x01s."sv},
    {"{a:1,b:[]}", Value::dict({{"a", 1}, {"b", Value::list()}}),
     "\x80\x02}q\x00(X\x01\x00\x00\x00"
     "aq\x01K\x01X\x01\x00\x00\x00"
     "bq\x02]q\x03u."sv,
     "\x80\x04\x95\x11\x00\x00\x00\x00\x00\x00\x00}\x94(\x8c\x01"
     "a\x94K\x01\x8c\x01"
     "b\x94]\x94u."sv},
    {"nested",
     Value::list(
         {Value::tuple({"\xc3\xa9", Value::dict({{"k", Value::list({1.5, Value()})}})}), true}),
     "\x80\x02]q\x00(X\x02\x00\x00\x00\xc3\xa9q\x01}q\x02X\x01\x00\x00\x00kq\x03]q\x04(G?\xf8\x00"
     "\x00\x00\x00\x00\x00Nes\x86q\x05\x88"
     "e."sv,
     "\x80\x04\x95\"\x00\x00\x00\x00\x00\x00\x00]\x94(\x8c\x02\xc3\xa9\x94}\x94\x8c\x01k\x94]\x94("
     "G?"
     "\xf8\x00\x00\x00\x00\x00\x00Nes\x86\x94\x88"
     "e."sv},
};

// Each golden is written with all four writable protocols. Protocols 3 and 5 reuse the 2 and 4
// bytes with only the protocol byte changed.
TEST(PickleDump, WritesWhatCPythonWrites) {
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(dump(g.value, 2), g.p2);
    EXPECT_EQ(dump(g.value, 3), with_protocol(g.p2, 3));
    EXPECT_EQ(dump(g.value, 4), g.p4);
    EXPECT_EQ(dump(g.value, 5), with_protocol(g.p4, 5));
  }
}

// Every golden is read from both forms and must come back of the same kind with the same bits.
// Ints, floats and bools are therefore not merely equal in Python's loose sense.
TEST(PickleLoad, ReadsWhatCPythonWrites) {
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.name);
    EXPECT_TRUE(Identical(load_all(g.p2), g.value));
    EXPECT_TRUE(Identical(load_all(g.p4), g.value));
  }
}

// Protocols 0 and 1 as CPython writes them: text opcodes, PUT/GET by decimal index, bools as
// INT "01"/"00", big ints as LONG with a trailing L, text in raw-unicode-escape.
TEST(PickleLoad, ReadsProtocolsZeroAndOne) {
  // Each value is paired with a protocol 0 pickle and a protocol 1 pickle in the cases below.
  const Value mixed = Value::list({1, Value::tuple({2}), Value::dict({{"a", Value()}})});
  // 1099511627776 needs more than 32 bits, so protocol 0 writes it as a LONG line and protocol 1
  // uses LONG as well. -7 fits the 4-byte binary int form.
  const Value numbers = Value::list({1.5, true, false, int64_t{1099511627776}, -7});
  const Value text = "a\\\xe1\x88\xb4\xf0\x9f\x98\x80\n";
  // The value is held by reference, so the array points at the locals above instead of copying
  // them. The locals outlive the loop.
  const struct {
    std::string_view pickle;
    const Value& value;
  } cases[] = {
      {"(lp0\nI1\na(I2\ntp1\na(dp2\nVa\np3\nNsa."sv, mixed},
      {"]q\x00(K\x01(K\x02tq\x01}q\x02X\x01\x00\x00\x00"
       "aq\x03Nse."sv,
       mixed},
      {"(lp0\nF1.5\naI01\naI00\naL1099511627776L\naI-7\na."sv, numbers},
      {"]q\x00(G?\xf8\x00\x00\x00\x00\x00\x00I01\nI00\nL1099511627776L\nJ\xf9\xff\xff\xff"
       "e."sv,
       numbers},
      {"Va\\u005c\\u1234\\U0001f600\\u000a\np0\n."sv, text},
      {"X\x0a\x00\x00\x00"
       "a\\\xe1\x88\xb4\xf0\x9f\x98\x80\nq\x00."sv,
       text},
  };
  // Streaming the pickle itself into the failure message shows which of the cases failed.
  for (const auto& c : cases) EXPECT_TRUE(Identical(load_all(c.pickle), c.value)) << c.pickle;
}

TEST(PickleRoundTrip, EveryProtocolKeepsEveryKind) {
  // The s suffix keeps the embedded NUL. The last three bytes are a surrogate in its 3-byte form,
  // which the reader keeps as it is.
  const std::string astral_and_nul =
      "\xf0\x9f\x98\x80 \0 \xc3\xa9 \xed\xa0\x80"s;  // and a lone surrogate
  // 2500 items span three batches of at most 1000, the last one partial. Floats and texts
  // alternate, so both kinds cross batch boundaries.
  Value::Items many;
  for (int i = 0; i < 2500; ++i)
    many.push_back(i % 3 == 0 ? Value(i * 1.25) : Value(std::to_string(i)));
  Value::Entries thousand;  // CPython ends a dict of exactly 1000 entries with an empty batch
  for (int i = 0; i < 1000; ++i) thousand.emplace_back("k" + std::to_string(i), i);
  // Together these cover every kind, the extreme ints, signed zero and infinities, empty
  // containers, texts long enough to leave a frame, and dict order differing from key order.
  const Value values[] = {
      Value(),
      Value::list({true, false, 0, -1, INT64_MAX, INT64_MIN, 3.25, -0.0,
                   std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}),
      std::numeric_limits<double>::quiet_NaN(),
      astral_and_nul,
      std::string(70000, 'x'),  // written outside any frame with protocol 4 and 5
      Value::list({"ab", std::string(70000, 'y'), "c"}),
      Value::list(many),
      Value::dict(thousand),
      Value::tuple({Value::list(), Value::tuple(), Value::dict(), ""}),
      Value::dict({{"z", 1},
                   {"a", Value::dict({{"inner", Value::list({Value::tuple({1, "x"})})}})},
                   {"m", Value()}}),
  };
  // Protocols 2 to 5 only, since those are the ones the writer accepts.
  for (int protocol = 2; protocol <= 5; ++protocol)
    for (const Value& v : values) {
      SCOPED_TRACE("protocol " + std::to_string(protocol) + ", " + v.kind_name());
      EXPECT_TRUE(Identical(load_all(dump(v, protocol)), v));
    }
}

// The expected bytes here pin down where frame headers start and stop, not just that the value
// survives a round trip.
TEST(PickleDump, FramesLikeCPython) {
  // A frame under 4 bytes gets no header; a text of 64 KiB or more stands between two frames.
  EXPECT_EQ(dump(1, 4), "\x80\x04K\x01."sv);
  // 70000 bytes is at least 64 KiB, so this text is written between two frames instead of inside
  // one.
  const std::string big(70000, 'a');
  std::string expected =
      "\x80\x04\x95\x08\x00\x00\x00\x00\x00\x00\x00]\x94(\x8c\x02"
      "ab\x94X\x70\x11\x01\x00"s;
  expected += big;
  expected +=
      "\x95\x07\x00\x00\x00\x00\x00\x00\x00\x94\x8c\x01"
      "c\x94"
      "e."sv;
  EXPECT_EQ(dump(Value::list({"ab", big, "c"}), 4), expected);
  // Batches of 1000 items; a dict of 1000 entries gets a trailing empty batch.
  Value::Entries thousand;
  for (int i = 0; i < 1000; ++i) thousand.emplace_back("k" + std::to_string(i), i);
  // 1000 entries fill one batch exactly. CPython still starts and ends one more, empty, batch, and
  // the writer has to copy that to match byte for byte.
  EXPECT_TRUE(dump(Value::dict(thousand), 2).ends_with("u(u."));
  // 1001 items make one full batch and one batch of a single item. The tail shows that the last
  // item is still written inside its own marked batch.
  Value::Items items(1001, Value(0));
  const std::string list = dump(Value::list(items), 2);
  EXPECT_TRUE(
      list.ends_with("(K\x00"
                     "e."sv));
  // With protocol 2 there is no frame header, and no other byte of this pickle is 'e', so the
  // count equals the number of batches.
  EXPECT_EQ(std::count(list.begin(), list.end(), 'e'), 2);
}

// pickle_dump appends and never clears, so the two pickles follow "keep" back to back.
TEST(PickleDump, AppendsToTheCallersString) {
  std::string out = "keep";
  pickle_dump(Value::tuple({1}), 4, &out);
  pickle_dump(Value::dict({{"k", "v"}}), 4, &out);
  ASSERT_TRUE(out.starts_with("keep"));
  // Reading starts past the 4 prefix bytes, and each load moves pos to the start of the next
  // pickle.
  std::size_t pos = 4;
  EXPECT_TRUE(Identical(pickle_load(out, &pos), Value::tuple({1})));
  EXPECT_TRUE(Identical(pickle_load(out, &pos), Value::dict({{"k", "v"}})));
  EXPECT_EQ(pos, out.size());
}

TEST(PickleDump, RefusesProtocolsItCannotWrite) {
  // 0 and 1 are refused even though the reader accepts them. Only 2 to 5 can be written.
  for (int protocol : {-1, 0, 1, 6, 256}) {
    std::string out;
    try {
      pickle_dump(Value(), protocol, &out);
      ADD_FAILURE() << "protocol " << protocol << " accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError");
      EXPECT_NE(e.message().find("protocol"), std::string::npos) << e.message();
    }
  }
}

// Memo references and stack operations a hand-written or older pickler may use.
TEST(PickleLoad, FollowsMemoAndStackSemantics) {
  // The keys are "ka" to "kq", with i as the one-byte value. The final pair repeats "kd", whose i
  // is 3, with the byte 'c', which is 99. The expected dict therefore keeps "kd" fourth with 99.
  Value::Entries seventeen;  // more than the small-dict comparison handles
  std::string dup_keys = "\x80\x02}(";
  for (int i = 0; i < 17; ++i) {
    const std::string key = "k" + std::string(1, static_cast<char>('a' + i));
    dup_keys += "X\x02\x00\x00\x00"s + key + "K" + std::string(1, static_cast<char>(i));
    seventeen.emplace_back(key, i == 3 ? 99 : i);
  }
  dup_keys += "X\x02\x00\x00\x00kdKcu."sv;
  // In the MEMOIZE case the explicit PUT uses index 5 while the memo holds one entry, so the next
  // MEMOIZE takes index 1. GET 1 then yields 2 and GET 5 yields 1, which gives [1, 2, 2, 1].
  const struct {
    const char* name;
    std::string pickle;
    Value value;
  } cases[] = {
      {"one list referenced twice",
       "\x80\x02]q\x00(]q\x01K\x01"
       "ah\x01"
       "e."s,
       Value::list({Value::list({1}), Value::list({1})})},
      {"memoized text reused",
       "\x80\x04\x95\x0f\x00\x00\x00\x00\x00\x00\x00\x8c\x02kk\x94}\x94h\x00K\x01s\x86\x94."s,
       Value::tuple({"kk", Value::dict({{"kk", 1}})})},
      {"MEMOIZE counts distinct indices",
       "\x80\x04](K\x01q\x05K\x02\x94h\x01h\x05"
       "e."s,
       Value::list({1, 2, 2, 1})},
      {"a repeated key keeps its place",
       "\x80\x02}(X\x01\x00\x00\x00"
       "aK\x01X\x01\x00\x00\x00"
       "bK\x03X\x01\x00\x00\x00"
       "aK\x02u."s,
       Value::dict({{"a", 2}, {"b", 3}})},
      {"repeated key in a larger dict", dup_keys, Value::dict(seventeen)},
      {"DUP",
       "\x80\x02K\x01"
       "2\x86."s,
       Value::tuple({1, 1})},
      {"POP right after MARK drops the mark", "\x80\x02(0N."s, Value()},
      {"POP_MARK", "\x80\x02(NN1K\x07."s, 7},
      {"DICT from marked pairs", "(Va\nI1\nVb\nI2\nd."s, Value::dict({{"a", 1}, {"b", 2}})},
      {"LONG1 of zero bytes and of nine",
       "\x80\x02\x8a\x00\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x80\xff\x86."s,
       Value::tuple({0, INT64_MIN})},
      {"LONG4", "\x80\x02\x8b\x02\x00\x00\x00\xff\x7f."s, 32767},
  };
  // Every case must also consume its whole pickle, which load_all checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Identical(load_all(c.pickle), c.value));
  }
}

// Builds "depth" nested lists around None with protocol 4 opcodes.
std::string nested_lists(int depth) {
  // For depth 2 this gives "\x80\x04]]Naa.". Each APPEND puts the innermost value into the list
  // below it, so the nesting unwinds back into a single outer list.
  return "\x80\x04" + std::string(static_cast<std::size_t>(depth), ']') + "N" +
         std::string(static_cast<std::size_t>(depth), 'a') + ".";
}

TEST(PickleLoad, NestingIsCapped) {
  // Exactly kMaxPickleDepth levels is accepted, one more is refused, and a far deeper input is
  // refused too, not only the first level past the limit.
  EXPECT_NO_THROW(load_all(nested_lists(kMaxPickleDepth)));
  EXPECT_THROW(load_all(nested_lists(kMaxPickleDepth + 1)), Error);
  EXPECT_THROW(load_all(nested_lists(200000)), Error);
}

// Each entry is a named malformed or refused pickle with a fragment that its error message must
// contain.
struct Refusal {
  const char* name;
  std::string pickle;
  std::string_view message;  // a part of the expected message
};

// Groups cover foreign object kinds, ints outside 64 bits, lengths that claim more than the data
// holds, malformed stacks and memos, invalid UTF-8 and non-text keys, and self-references.
const Refusal kRefusals[] = {
    // Everything that is not one of Value's kinds, each named.
    {"class instance",
     "\x80\x04\x95\x15\x00\x00\x00\x00\x00\x00\x00\x8c\x08__main__\x94\x8c\x01"
     "C\x94\x93\x94)\x81\x94."s,
     "STACK_GLOBAL"},
    {"os.system call",
     "\x80\x02"
     "cposix\nsystem\nq\x00X\x04\x00\x00\x00true\x85R."s,
     "GLOBAL"},
    {"REDUCE alone", "\x80\x02NNR."s, "REDUCE"},
    {"BUILD", "\x80\x02}}b."s, "BUILD"},
    {"INST", "(i__main__\nC\n."s, "INST"},
    {"OBJ", "(o."s, "OBJ"},
    {"NEWOBJ_EX", "\x80\x04\x92."s, "NEWOBJ_EX"},
    {"PERSID", "Pid\n."s, "PERSID"},
    {"BINPERSID",
     "\x80\x02N"
     "Q."s,
     "BINPERSID"},
    {"EXT1", "\x80\x02\x82\x01."s, "EXT1"},
    {"bytes",
     "\x80\x03"
     "C\x02"
     "abq\x00."s,
     "SHORT_BINBYTES (bytes)"},
    {"BINBYTES8", "\x80\x04\x8e\x01\x00\x00\x00\x00\x00\x00\x00x."s, "BINBYTES8"},
    {"Python 2 str", "S'a'\n."s, "STRING"},
    {"bytearray", "\x80\x05\x96\x00\x00\x00\x00\x00\x00\x00\x00."s, "BYTEARRAY8"},
    {"set", "\x80\x04\x8f\x94(K\x01\x90."s, "EMPTY_SET (a set)"},
    {"frozenset", "\x80\x04(K\x01\x91."s, "FROZENSET"},
    {"out-of-band buffer", "\x80\x05\x97."s, "NEXT_BUFFER"},
    {"readonly buffer", "\x80\x05N\x98."s, "READONLY_BUFFER"},
    // Ints beyond 64 bits.
    {"2**63", "\x80\x02\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x80\x00."s, "64-bit"},
    {"2**64", "\x80\x04\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x00\x01."s, "64-bit"},
    {"-2**63-1", "\x80\x02\x8a\x09\xff\xff\xff\xff\xff\xff\xff\x7f\xff."s, "64-bit"},
    {"LONG text", "L9223372036854775808L\n."s, "64-bit"},
    {"INT text", "I-9223372036854775809\n."s, "64-bit"},
    {"LONG4 of a huge int", "\x80\x02\x8b\x10\x00\x00\x00"s + std::string(15, '\0') + "\x01."s,
     "64-bit"},
    // Lengths that claim more than there is: nothing is allocated for them.
    {"BINUNICODE 4 GiB",
     "\x80\x04X\xff\xff\xff\xff"
     "abc"s,
     "truncated"},
    {"BINUNICODE8 huge",
     "\x80\x04\x8d\xff\xff\xff\xff\xff\xff\xff\x7f"
     "abc"s,
     "truncated"},
    {"LONG4 2 GiB", "\x80\x04\x8b\xff\xff\xff\x7f\x00"s, "truncated"},
    {"LONG4 negative", "\x80\x04\x8b\xff\xff\xff\xff\x00"s, "negative byte count"},
    {"FRAME huge", "\x80\x04\x95\xff\xff\xff\xff\xff\xff\xff\xffN."s, "truncated"},
    {"no STOP", "\x80\x04N"s, "truncated"},
    {"empty", ""s, "truncated"},
    {"text line without end", "Vabc"s, "truncated"},
    // Malformed structure.
    {"unknown opcode", "\x80\x04\xff"s, "invalid load key, '\\xff'"},
    {"printable unknown opcode", "\x80\x04Z"s, "invalid load key, 'Z'"},
    {"protocol 6", "\x80\x06N."s, "unsupported pickle protocol: 6"},
    {"STOP on empty stack", "\x80\x02."s, "stack underflow"},
    {"APPEND without list",
     "\x80\x02N"
     "a."s,
     "stack underflow"},
    {"APPEND across a MARK",
     "\x80\x02](K\x01"
     "a."s,
     "stack underflow"},
    {"APPEND to a tuple",
     "\x80\x02)K\x01"
     "a."s,
     "APPEND needs a list"},
    {"APPENDS without MARK",
     "\x80\x02]K\x01"
     "e."s,
     "could not find MARK"},
    {"SETITEMS odd",
     "\x80\x02}(X\x01\x00\x00\x00"
     "au."s,
     "odd number of items"},
    {"SETITEM to a list",
     "\x80\x02]X\x01\x00\x00\x00"
     "aNs."s,
     "SETITEM needs a dict"},
    {"TUPLE3 short", "\x80\x02NN\x87."s, "stack underflow"},
    {"values left at STOP", "\x80\x02NN."s, "left on the stack"},
    {"mark left at STOP", "\x80\x02(N."s, "left on the stack"},
    {"GET of nothing", "\x80\x02h\x03."s, "Memo value not found at index 3"},
    {"GET of a later PUT", "\x80\x02h\x00Nq\x00."s, "Memo value not found at index 0"},
    {"PUT on empty stack", "\x80\x02q\x00."s, "stack underflow"},
    {"bad text index", "Ngx\n."s, "invalid memo index"},
    {"bad INT", "I12a\n."s, "invalid literal for int()"},
    {"bad FLOAT", "F1.5x\n."s, "could not convert string to float"},
    {"bad escape", "V\\u12\n."s, "truncated \\uXXXX escape"},
    {"escape out of range", "V\\U00110000\n."s, "out of range"},
    // Texts: valid UTF-8 (lone surrogates allowed) and text keys only.
    {"invalid byte", "\x80\x04\x8c\x01\xff."s, "not valid UTF-8"},
    {"overlong", "\x80\x04\x8c\x02\xc0\x80."s, "not valid UTF-8"},
    {"cut sequence", "\x80\x04\x8c\x02\xe2\x82."s, "not valid UTF-8"},
    {"beyond U+10FFFF", "\x80\x04\x8c\x04\xf4\x90\x80\x80."s, "not valid UTF-8"},
    {"stray continuation", "\x80\x04\x8c\x01\x80."s, "not valid UTF-8"},
    {"int key", "\x80\x02}K\x01K\x02s."s, "refused dict key of type int"},
    {"tuple key", "\x80\x02})K\x02s."s, "refused dict key of type tuple"},
    // Structures that refer to themselves cannot be held by Value.
    {"list containing itself",
     "\x80\x04]\x94h\x00"
     "a."s,
     "recursive"},
    {"dict containing itself",
     "\x80\x02}q\x00X\x01\x00\x00\x00"
     "ah\x00s."s,
     "recursive"},
    {"tuple through a list",
     "\x80\x04]\x94h\x00\x85\x94"
     "a."s,
     "recursive"},
    {"change through a copy",
     "\x80\x02]q\x00h\x00K\x01"
     "a."s,
     "recursive"},
    {"change after DUP",
     "\x80\x02]2K\x01"
     "a."s,
     "recursive"},
};

// Each refusal must raise UnpicklingError, contain the expected fragment, and leave pos at 0, as
// pickle_load promises for any failure.
TEST(PickleLoad, RefusesCleanly) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    std::size_t pos = 0;
    try {
      pickle_load(r.pickle, &pos);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "UnpicklingError");
      EXPECT_NE(e.message().find(r.message), std::string::npos) << e.message();
      EXPECT_EQ(pos, 0u) << "the position moves only past a value that was read";
    }
  }
}

// A pickle that references one memo entry many times in nested lists would expand exponentially
// if every copy were built; the reader stops once the copies pass the allowance.
TEST(PickleLoad, RefusesMemoExpansion) {
  // Each level marks, fetches the previous level's list three times, and memoizes the new list
  // under the next index. Building every copy would need 3 to the 40th power copies of the
  // innermost list, so the reader must stop at its allowance.
  std::string pickle = "\x80\x04]\x94";  // memo 0: []
  for (int level = 0; level < 40; ++level) {
    const char idx = static_cast<char>(level);
    pickle += "(h" + std::string(1, idx) + "h" + std::string(1, idx) + "h" + std::string(1, idx) +
              "l\x94";
  }
  pickle += ".";
  std::size_t pos = 0;
  try {
    pickle_load(pickle, &pos);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "UnpicklingError");
    EXPECT_NE(e.message().find("size limit"), std::string::npos) << e.message();
  }
  // 1000 Nones form one list, and 100000 DUPs would then make 100000 copies of it, 10^8 items in
  // all, which is refused as well.
  const std::string many_dups =
      "\x80\x04](" + std::string(1000, 'N') + "e" + std::string(100000, '2') + ".";
  EXPECT_THROW(load_all(many_dups), Error);
}

// Every cut of a valid pickle is refused cleanly, never read as a shorter value.
TEST(PickleLoad, EveryTruncationIsRefused) {
  // The value mixes a tuple, a 2-byte UTF-8 character, a float, a dict, INT64_MIN and None, so the
  // cuts land inside many kinds of opcode.
  const Value v = Value::list({Value::tuple({1, "t\xc3\xa9xt", 2.5}),
                               Value::dict({{"k", Value::list({INT64_MIN, Value()})}}), true});
  for (int protocol = 2; protocol <= 5; ++protocol) {
    const std::string whole = dump(v, protocol);
    // n stops one byte short of the whole, so every prefix is tried, from the empty one to one
    // that lacks only STOP.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      std::size_t pos = 0;
      EXPECT_THROW(pickle_load(std::string_view(whole).substr(0, n), &pos), Error)
          << "protocol " << protocol << ", " << n << " bytes";
    }
  }
}

TEST(PickleLoad, ReadsValuesBackToBack) {
  std::string file;
  // The two pickles are written with different protocols, and the reader must handle the switch
  // between them.
  pickle_dump(Value::tuple({"dev", 3}), 4, &file);
  pickle_dump(Value::dict({{"channel", 1}}), 2, &file);
  file += "trailing bytes are not read";
  std::size_t pos = 0;
  EXPECT_TRUE(Identical(pickle_load(file, &pos), Value::tuple({"dev", 3})));
  EXPECT_TRUE(Identical(pickle_load(file, &pos), Value::dict({{"channel", 1}})));
  // After the second load, pos points at the first trailing byte, and nothing beyond the second
  // STOP has been read.
  EXPECT_EQ(std::string_view(file).substr(pos), "trailing bytes are not read");
}

}  // namespace
}  // namespace tessel
