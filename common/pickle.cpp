#include "common/pickle.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"

namespace tessel {
namespace {

// The opcodes of the pickle format.
enum : unsigned char {
  kMark = '(', kStop = '.', kPop = '0', kPopMark = '1', kDup = '2', kFloat = 'F', kInt = 'I',
  kBinInt = 'J', kBinInt1 = 'K', kLong = 'L', kBinInt2 = 'M', kNone = 'N', kPersId = 'P',
  kBinPersId = 'Q', kReduce = 'R', kString = 'S', kBinString = 'T', kShortBinString = 'U',
  kUnicode = 'V', kBinUnicode = 'X', kAppend = 'a', kBuild = 'b', kGlobal = 'c', kDict = 'd',
  kEmptyDict = '}', kAppends = 'e', kGet = 'g', kBinGet = 'h', kInst = 'i', kLongBinGet = 'j',
  kList = 'l', kEmptyList = ']', kObj = 'o', kPut = 'p', kBinPut = 'q', kLongBinPut = 'r',
  kSetItem = 's', kTuple = 't', kEmptyTuple = ')', kSetItems = 'u', kBinFloat = 'G',
  kBinBytes = 'B', kShortBinBytes = 'C',
  kProto = 0x80, kNewObj = 0x81, kExt1 = 0x82, kExt2 = 0x83, kExt4 = 0x84, kTuple1 = 0x85,
  kTuple2 = 0x86, kTuple3 = 0x87, kNewTrue = 0x88, kNewFalse = 0x89, kLong1 = 0x8a,
  kLong4 = 0x8b, kShortBinUnicode = 0x8c, kBinUnicode8 = 0x8d, kBinBytes8 = 0x8e,
  kEmptySet = 0x8f, kAddItems = 0x90, kFrozenSet = 0x91, kNewObjEx = 0x92, kStackGlobal = 0x93,
  kMemoize = 0x94, kFrame = 0x95, kByteArray8 = 0x96, kNextBuffer = 0x97, kReadonlyBuffer = 0x98,
};

// ------------------------------------------------------------------------------------------------
// Reading

[[noreturn]] void fail(const std::string& message) { throw Error("UnpicklingError", message); }
[[noreturn]] void underflow() { fail("unpickling stack underflow"); }
[[noreturn]] void int_out_of_range() {
  fail("int out of the 64-bit range: only ints from -2**63 to 2**63-1 can be loaded");
}

// Opcodes that would build something other than the kinds of Value are refused on sight, naming
// what they stand for; any other unknown byte is an invalid opcode.
[[noreturn]] void refuse(unsigned char op) {
  struct Refused {
    unsigned char op;
    const char* name;
    const char* what;
  };
  static const Refused kRefused[] = {
      {kGlobal, "GLOBAL", "a global reference, which imports"},
      {kStackGlobal, "STACK_GLOBAL", "a global reference, which imports"},
      {kReduce, "REDUCE", "a call of an object"},
      {kBuild, "BUILD", "setting an object's state"},
      {kInst, "INST", "a class instance"},
      {kObj, "OBJ", "a class instance"},
      {kNewObj, "NEWOBJ", "a class instance"},
      {kNewObjEx, "NEWOBJ_EX", "a class instance"},
      {kPersId, "PERSID", "a persistent id"},
      {kBinPersId, "BINPERSID", "a persistent id"},
      {kExt1, "EXT1", "an extension registry reference"},
      {kExt2, "EXT2", "an extension registry reference"},
      {kExt4, "EXT4", "an extension registry reference"},
      {kBinBytes, "BINBYTES", "bytes"},
      {kShortBinBytes, "SHORT_BINBYTES", "bytes"},
      {kBinBytes8, "BINBYTES8", "bytes"},
      {kString, "STRING", "a Python 2 byte string"},
      {kBinString, "BINSTRING", "a Python 2 byte string"},
      {kShortBinString, "SHORT_BINSTRING", "a Python 2 byte string"},
      {kByteArray8, "BYTEARRAY8", "a bytearray"},
      {kEmptySet, "EMPTY_SET", "a set"},
      {kAddItems, "ADDITEMS", "a set"},
      {kFrozenSet, "FROZENSET", "a frozenset"},
      {kNextBuffer, "NEXT_BUFFER", "an out-of-band buffer"},
      {kReadonlyBuffer, "READONLY_BUFFER", "an out-of-band buffer"},
  };
  for (const Refused& r : kRefused)
    if (r.op == op)
      fail(std::string("refused pickle opcode ") + r.name + " (" + r.what +
           "): only None, bool, int, float, str, list, tuple and dict can be loaded");
  char key[32];
  if (op >= 0x20 && op < 0x7f)
    std::snprintf(key, sizeof key, "invalid load key, '%c'.", op);
  else
    std::snprintf(key, sizeof key, "invalid load key, '\\x%02x'.", op);
  fail(key);
}

// One opcode with its argument as it stands in the data.
struct Instr {
  unsigned char op = 0;
  uint64_t n = 0;         // the little-endian argument of a fixed-size opcode
  std::string_view data;  // the counted or line argument
};

// Splits the data into opcodes, checking every length against what is there.
class Reader {
 public:
  Reader(std::string_view data, std::size_t pos) : data_(data), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  Instr next();

 private:
  std::string_view take(uint64_t n) {
    if (n > data_.size() - pos_) fail("pickle data was truncated");
    const std::string_view s = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += s.size();
    return s;
  }
  uint64_t take_le(int n) {
    const std::string_view s = take(static_cast<uint64_t>(n));
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
    return v;
  }
  std::string_view take_line() {
    const std::size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos) fail("pickle data was truncated");
    const std::string_view s = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }

  std::string_view data_;
  std::size_t pos_;
};

Instr Reader::next() {
  Instr in;
  in.op = static_cast<unsigned char>(take(1)[0]);
  switch (in.op) {
    case kMark: case kStop: case kPop: case kPopMark: case kDup: case kNone: case kAppend:
    case kDict: case kEmptyDict: case kAppends: case kList: case kEmptyList: case kSetItem:
    case kTuple: case kEmptyTuple: case kSetItems: case kTuple1: case kTuple2: case kTuple3:
    case kNewTrue: case kNewFalse: case kMemoize:
      break;
    case kBinInt1: case kBinGet: case kBinPut:
      in.n = take_le(1);
      break;
    case kProto:
      in.n = take_le(1);
      if (in.n > static_cast<uint64_t>(kHighestPickleProtocol))
        fail("unsupported pickle protocol: " + std::to_string(in.n));
      break;
    case kBinInt2:
      in.n = take_le(2);
      break;
    case kBinInt: case kLongBinGet: case kLongBinPut:
      in.n = take_le(4);
      break;
    case kBinFloat:
      in.data = take(8);
      break;
    case kFrame: {
      // A frame only groups the opcodes that follow; its length must fit in the data.
      const uint64_t length = take_le(8);
      if (length > data_.size() - pos_) fail("pickle data was truncated");
      break;
    }
    case kInt: case kLong: case kFloat: case kUnicode: case kPut: case kGet:
      in.data = take_line();
      break;
    case kShortBinUnicode: case kLong1:
      in.data = take(take_le(1));
      break;
    case kBinUnicode:
      in.data = take(take_le(4));
      break;
    case kLong4: {
      const uint64_t length = take_le(4);
      if (length > 0x7fffffff) fail("LONG pickle has negative byte count");
      in.data = take(length);
      break;
    }
    case kBinUnicode8:
      in.data = take(take_le(8));
      break;
    default:
      refuse(in.op);
  }
  return in;
}

// The memo index of a PUT, GET or their binary forms.
uint64_t memo_index(const Instr& in) {
  if (in.op != kPut && in.op != kGet) return in.n;
  uint64_t idx = 0;
  const char* end = in.data.data() + in.data.size();
  const auto [p, ec] = std::from_chars(in.data.data(), end, idx);
  if (in.data.empty() || ec != std::errc() || p != end)
    fail(std::string("invalid memo index in a ") + (in.op == kPut ? "PUT" : "GET") + " opcode");
  return idx;
}

// What a pass over the opcodes learns: where the pickle ends and which memo entries are ever read.
// Only those need a copy kept, so the other PUTs cost no memo work at all.
struct Scan {
  std::size_t end = 0;
  std::unordered_set<uint64_t> wanted;
  bool explicit_put = false;
  bool memoize = false;
};

Scan scan(std::string_view data, std::size_t pos) {
  Scan s;
  Reader reader(data, pos);
  for (;;) {
    const Instr in = reader.next();
    switch (in.op) {
      case kStop:
        s.end = reader.pos();
        return s;
      case kGet: case kBinGet: case kLongBinGet:
        s.wanted.insert(memo_index(in));
        break;
      case kPut: case kBinPut: case kLongBinPut:
        s.explicit_put = true;
        break;
      case kMemoize:
        s.memoize = true;
        break;
      default:
        break;
    }
  }
}

// Checks UTF-8 as Python's "surrogatepass" decoder does: well-formed UTF-8, plus the 3-byte form
// of U+D800..U+DFFF, which CPython writes for a lone surrogate.
void check_utf8(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    bool ok = len != 0 && n - i >= len && b[i + 1] >= lo && b[i + 1] <= hi;
    for (std::size_t k = 2; ok && k < len; ++k) ok = (b[i + k] & 0xc0) == 0x80;
    if (!ok) {
      char msg[80];
      std::snprintf(msg, sizeof msg, "text is not valid UTF-8 (byte 0x%02x at offset %zu)", c, i);
      fail(msg);
    }
    i += len;
  }
}

void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The text of a protocol-0 UNICODE opcode: Latin-1 bytes with \uXXXX and \UXXXXXXXX escapes
// ("raw-unicode-escape"); a backslash before any other character stays as it is.
std::string decode_raw_unicode_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i++]);
    if (c != '\\' || i == s.size()) {
      append_utf8(&out, c);
      continue;
    }
    const auto e = static_cast<unsigned char>(s[i++]);
    const std::size_t count = e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (count == 0) {
      out.push_back('\\');
      append_utf8(&out, e);
      continue;
    }
    uint32_t cp = 0;
    const char* first = s.data() + i;
    const auto [p, ec] = std::from_chars(first, first + std::min(count, s.size() - i), cp, 16);
    if (ec != std::errc() || static_cast<std::size_t>(p - first) != count)
      fail(count == 4 ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape");
    if (cp > 0x10ffff) fail("\\Uxxxxxxxx out of range");
    append_utf8(&out, cp);
    i += count;
  }
  return out;
}

// A decimal int of a protocol-0 INT or LONG opcode: an optional sign, then digits.
int64_t parse_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  const char* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || s[0] == '+' || p != end) fail("invalid literal for int() in the pickle");
  if (ec == std::errc::result_out_of_range) int_out_of_range();
  if (ec != std::errc()) fail("invalid literal for int() in the pickle");
  return v;
}

// The little-endian two's complement bytes of LONG1 / LONG4 as a 64-bit int.
int64_t decode_long(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (n == 0) return 0;
  const bool negative = (b[n - 1] & 0x80) != 0;
  if (n > 8) {  // the bytes past the eighth may only repeat the sign
    const unsigned char fill = negative ? 0xff : 0x00;
    for (std::size_t i = 8; i < n; ++i)
      if (b[i] != fill) int_out_of_range();
    if (((b[7] & 0x80) != 0) != negative) int_out_of_range();
  }
  const std::size_t used = std::min<std::size_t>(n, 8);
  uint64_t v = 0;
  for (std::size_t i = used; i-- > 0;) v = (v << 8) | b[i];
  if (used < 8 && negative) v |= ~uint64_t{0} << (8 * used);
  return static_cast<int64_t>(v);
}

double parse_float(std::string_view s) {
  double d = 0;
  const char* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, d);
  if (s.empty() || ec != std::errc() || p != end)
    fail("could not convert string to float in the pickle");
  return d;
}

double decode_binfloat(std::string_view big_endian) {
  uint64_t bits = 0;
  for (char c : big_endian) bits = (bits << 8) | static_cast<unsigned char>(c);
  return std::bit_cast<double>(bits);
}

// Python keeps a repeated dict key at its first position with its last value.
void merge_duplicate_keys(Value::Entries& entries) {
  const std::size_t n = entries.size();
  if (n < 2) return;
  if (n <= 16) {  // small dicts: a plain comparison is cheaper than hashing
    bool repeated = false;
    for (std::size_t i = 1; i < n && !repeated; ++i)
      for (std::size_t j = 0; j < i && !repeated; ++j)
        repeated = entries[i].first == entries[j].first;
    if (!repeated) return;
  }
  std::vector<bool> dropped;
  {
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto [at, fresh] = first.emplace(entries[i].first, i);
      if (fresh) continue;
      entries[at->second].second = std::move(entries[i].second);
      if (dropped.empty()) dropped.resize(n);
      dropped[i] = true;
    }
  }
  if (dropped.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!dropped[i]) {
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
}

// Copies made for memo references may add at most this much (in bytes of Value and text) plus
// kCopyPerByte for each byte of the pickle.
constexpr uint64_t kCopyAllowance = uint64_t{64} << 20;
constexpr uint64_t kCopyPerByte = 16;

// The pickle machine: a stack of values with marks and a memo, building Values directly.
//
// Without a scan the builder takes it that no memo entry is read: PUTs are ignored and run()
// gives up (nullopt) at the first GET, for the caller to scan and build again. With a scan,
// the memo keeps only the entries that some GET reads. While the
// object is on the stack its entry points at the stack slot; when it leaves the stack (moved into
// a container, popped), a copy is kept. A GET of an object still on the stack marks it shared:
// in Python both would be one object, so a later change to it (how recursive structures are
// written) cannot be represented by copies and is refused.
class Builder {
 public:
  // pickle_size bounds the size of the pickle (its exact size when scan is given).
  Builder(const Scan* scan, std::size_t pickle_size)
      : scan_(scan),
        track_memo_len_(scan && scan->explicit_put && scan->memoize),
        budget_(kCopyAllowance + kCopyPerByte * pickle_size) {}

  std::optional<Value> run(Reader& reader);

 private:
  struct Slot {
    Slot(Value&& v, uint32_t d, bool s) : value(std::move(v)), depth(d), shared(s) {}
    Value value;
    uint32_t depth = 0;               // 0 for a scalar or text, 1 + deepest item for a container
    bool shared = false;              // another copy stands for the same Python object
    std::vector<uint64_t> memo_refs;  // wanted memo entries naming this object
  };
  struct MemoEntry {
    bool live = false;      // the object is still on the stack at slot
    std::size_t slot = 0;
    Value value;            // the kept copy when not live
    uint32_t depth = 0;
  };

  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  std::size_t pop_mark();
  void push(Value&& v, uint32_t depth = 0, bool shared = false);
  Value take(std::size_t i, uint32_t* depth);
  Slot& target(std::size_t i, Value::Kind kind, const char* op);
  static uint32_t nest(uint32_t depth);
  void spend(uint64_t bytes);
  Value copy(const Value& v);
  Value copy_contents(const Value& v);

  void pop();
  void pop_mark_items();
  void dup();
  void build_sequence(std::size_t first, Value::Kind kind);
  void build_dict(std::size_t first);
  void append();
  void appends(std::size_t first);
  void add_items(Value::Entries* entries, uint32_t* depth, std::size_t first);
  void set_items(std::size_t first, const char* op);
  void memo_put(uint64_t idx);
  void memo_get(uint64_t idx);
  Value stop();

  std::vector<Slot> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<uint64_t, MemoEntry> memo_;
  const Scan* scan_;
  // The index MEMOIZE uses is the number of distinct indices stored so far; they are counted one
  // by one only when a pickle mixes explicit PUTs with MEMOIZE.
  uint64_t memo_len_ = 0;
  bool track_memo_len_;
  std::unordered_set<uint64_t> memo_used_;
  uint64_t budget_;
};

std::size_t Builder::pop_mark() {
  if (marks_.empty()) fail("could not find MARK");
  const std::size_t k = marks_.back();
  marks_.pop_back();
  return k;
}

void Builder::push(Value&& v, uint32_t depth, bool shared) {
  stack_.emplace_back(std::move(v), depth, shared);
}

// Moves the value out of slot i as it leaves the stack, keeping a copy for each memo entry that
// still names it.
Value Builder::take(std::size_t i, uint32_t* depth) {
  Slot& s = stack_[i];
  if (s.value.is_dict()) merge_duplicate_keys(s.value.entries());
  for (const uint64_t idx : s.memo_refs) {
    MemoEntry& e = memo_[idx];
    if (!e.live || e.slot != i) continue;
    e.value = copy(s.value);
    e.depth = s.depth;
    e.live = false;
  }
  *depth = s.depth;
  return std::move(s.value);
}

Builder::Slot& Builder::target(std::size_t i, Value::Kind kind, const char* op) {
  Slot& s = stack_[i];
  if (s.value.kind() != kind)
    fail(std::string(op) + " needs a " + Value::kind_name(kind) + " to add to, found " +
         s.value.kind_name());
  if (s.shared)
    fail(std::string("refused ") + op + ": the " + Value::kind_name(kind) +
         " changes after another reference to it was taken (a recursive structure?)");
  return s;
}

uint32_t Builder::nest(uint32_t depth) {
  if (depth >= static_cast<uint32_t>(kMaxPickleDepth))
    fail("containers nest deeper than " + std::to_string(kMaxPickleDepth) + " levels");
  return depth + 1;
}

void Builder::spend(uint64_t bytes) {
  if (bytes > budget_)
    fail("memo references expand the pickle beyond the size limit (a value copied too often)");
  budget_ -= bytes;
}

Value Builder::copy(const Value& v) {
  spend(sizeof(Value));
  return copy_contents(v);
}

// A copy of v whose own Value has been paid for; its items are paid for before being reserved.
Value Builder::copy_contents(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
      spend(v.as_text().size());
      return v;
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      const Value::Items& from = v.items();
      spend(from.size() * uint64_t{sizeof(Value)});
      Value::Items items;
      items.reserve(from.size());
      for (const Value& item : from) items.push_back(copy_contents(item));
      return v.is_list() ? Value::list(std::move(items)) : Value::tuple(std::move(items));
    }
    case Value::Kind::Dict: {
      const Value::Entries& from = v.entries();
      spend(from.size() * uint64_t{sizeof(Value::Entry)});
      Value::Entries entries;
      entries.reserve(from.size());
      for (const auto& [key, item] : from) {
        spend(key.size());
        entries.emplace_back(key, copy_contents(item));
      }
      return Value::dict(std::move(entries));
    }
    default:
      return v;
  }
}

void Builder::pop() {
  // POP right after MARK discards the mark, as Python does.
  if (!marks_.empty() && marks_.back() == stack_.size()) {
    marks_.pop_back();
    return;
  }
  if (stack_.size() <= fence()) underflow();
  uint32_t depth;
  take(stack_.size() - 1, &depth);
  stack_.pop_back();
}

void Builder::pop_mark_items() {
  const std::size_t k = pop_mark();
  uint32_t depth;
  for (std::size_t i = k; i < stack_.size(); ++i) take(i, &depth);
  stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k), stack_.end());
}

void Builder::dup() {
  if (stack_.size() <= fence()) underflow();
  stack_.back().shared = true;
  Value v = copy(stack_.back().value);
  push(std::move(v), stack_.back().depth, true);
}

void Builder::build_sequence(std::size_t first, Value::Kind kind) {
  Value::Items items;
  items.reserve(stack_.size() - first);
  uint32_t depth = 0;
  for (std::size_t i = first; i < stack_.size(); ++i) {
    uint32_t d;
    items.push_back(take(i, &d));
    depth = std::max(depth, d);
  }
  stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
  push(kind == Value::Kind::List ? Value::list(std::move(items)) : Value::tuple(std::move(items)),
       nest(depth));
}

void Builder::build_dict(std::size_t first) {
  if ((stack_.size() - first) % 2 != 0) fail("odd number of items for DICT");
  Value dict = Value::dict();
  uint32_t depth = 1;
  add_items(&dict.entries(), &depth, first);
  push(std::move(dict), depth);
}

void Builder::append() {
  if (stack_.size() < fence() + 2) underflow();
  Slot& list = target(stack_.size() - 2, Value::Kind::List, "APPEND");
  uint32_t depth;
  Value item = take(stack_.size() - 1, &depth);
  list.value.items().push_back(std::move(item));
  list.depth = std::max(list.depth, nest(depth));
  stack_.pop_back();
}

void Builder::appends(std::size_t first) {
  if (first <= fence()) underflow();
  Slot& list = target(first - 1, Value::Kind::List, "APPENDS");
  Value::Items& items = list.value.items();
  const std::size_t needed = items.size() + (stack_.size() - first);
  if (needed > items.capacity()) items.reserve(std::max(needed, 2 * items.capacity()));
  for (std::size_t i = first; i < stack_.size(); ++i) {
    uint32_t depth;
    items.push_back(take(i, &depth));
    list.depth = std::max(list.depth, nest(depth));
  }
  stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
}

// Moves the key/value pairs from slot first to the top of the stack into a dict's entries.
void Builder::add_items(Value::Entries* entries, uint32_t* depth, std::size_t first) {
  const std::size_t needed = entries->size() + (stack_.size() - first) / 2;
  if (needed > entries->capacity()) entries->reserve(std::max(needed, 2 * entries->capacity()));
  for (std::size_t i = first; i < stack_.size(); i += 2) {
    if (!stack_[i].value.is_text())
      fail(std::string("refused dict key of type ") + stack_[i].value.kind_name() +
           ": only str keys can be loaded");
    uint32_t key_depth, item_depth;
    Value key = take(i, &key_depth);
    Value item = take(i + 1, &item_depth);
    entries->emplace_back(key.as_text(), std::move(item));
    *depth = std::max(*depth, nest(item_depth));
  }
  stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
}

// SETITEM and SETITEMS: the dict sits just below slot first.
void Builder::set_items(std::size_t first, const char* op) {
  Slot& dict = target(first - 1, Value::Kind::Dict, op);
  add_items(&dict.value.entries(), &dict.depth, first);
}

void Builder::memo_put(uint64_t idx) {
  if (stack_.size() <= fence()) underflow();
  if (!scan_) return;
  if (!track_memo_len_ || memo_used_.insert(idx).second) ++memo_len_;
  if (scan_->wanted.empty() || !scan_->wanted.contains(idx)) return;
  MemoEntry& e = memo_[idx];
  e.live = true;
  e.slot = stack_.size() - 1;
  e.value = Value();
  stack_.back().memo_refs.push_back(idx);
}

void Builder::memo_get(uint64_t idx) {
  const auto it = memo_.find(idx);
  if (it == memo_.end()) fail("Memo value not found at index " + std::to_string(idx));
  MemoEntry& e = it->second;
  if (e.live) {  // keep a copy now and forbid the original to change from here on
    Slot& s = stack_[e.slot];
    e.value = copy(s.value);
    e.depth = s.depth;
    e.live = false;
    s.shared = true;
  }
  push(copy(e.value), e.depth, true);
}

Value Builder::stop() {
  if (stack_.size() <= fence()) underflow();
  uint32_t depth;
  Value v = take(stack_.size() - 1, &depth);
  stack_.pop_back();
  if (!stack_.empty() || !marks_.empty())
    fail("malformed pickle: " + std::to_string(stack_.size()) + " value(s) and " +
         std::to_string(marks_.size()) + " mark(s) left on the stack at STOP");
  return v;
}

std::optional<Value> Builder::run(Reader& reader) {
  stack_.reserve(16);
  for (;;) {
    const Instr in = reader.next();
    switch (in.op) {
      case kStop: return stop();
      case kProto: case kFrame: break;
      case kMark: marks_.push_back(stack_.size()); break;
      case kPop: pop(); break;
      case kPopMark: pop_mark_items(); break;
      case kDup: dup(); break;
      case kNone: push(Value()); break;
      case kNewTrue: push(Value(true)); break;
      case kNewFalse: push(Value(false)); break;
      case kInt:  // protocols 0 and 1 write the bools as INT "01" and "00"
        if (in.data == "00" || in.data == "01")
          push(Value(in.data[1] == '1'));
        else
          push(Value(parse_decimal(in.data)));
        break;
      case kLong:  // decimal digits and a trailing L
        push(Value(parse_decimal(in.data.substr(0, in.data.size() - in.data.ends_with('L')))));
        break;
      case kBinInt:
        push(Value(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(in.n)))));
        break;
      case kBinInt1: case kBinInt2: push(Value(static_cast<int64_t>(in.n))); break;
      case kLong1: case kLong4: push(Value(decode_long(in.data))); break;
      case kFloat: push(Value(parse_float(in.data))); break;
      case kBinFloat: push(Value(decode_binfloat(in.data))); break;
      case kUnicode: push(Value(decode_raw_unicode_escape(in.data))); break;
      case kBinUnicode: case kShortBinUnicode: case kBinUnicode8:
        check_utf8(in.data);
        push(Value(in.data));
        break;
      case kEmptyList: push(Value::list(), 1); break;
      case kEmptyTuple: push(Value::tuple(), 1); break;
      case kEmptyDict: push(Value::dict(), 1); break;
      case kList: build_sequence(pop_mark(), Value::Kind::List); break;
      case kTuple: build_sequence(pop_mark(), Value::Kind::Tuple); break;
      case kTuple1: case kTuple2: case kTuple3: {
        const std::size_t n = in.op - kTuple1 + 1u;
        if (stack_.size() < fence() + n) underflow();
        build_sequence(stack_.size() - n, Value::Kind::Tuple);
        break;
      }
      case kDict: build_dict(pop_mark()); break;
      case kAppend: append(); break;
      case kAppends: appends(pop_mark()); break;
      case kSetItem:
        if (stack_.size() < fence() + 3) underflow();
        set_items(stack_.size() - 2, "SETITEM");
        break;
      case kSetItems: {
        const std::size_t first = pop_mark();
        if (first <= fence()) underflow();
        if ((stack_.size() - first) % 2 != 0) fail("odd number of items for SETITEMS");
        set_items(first, "SETITEMS");
        break;
      }
      case kPut: case kBinPut: case kLongBinPut: memo_put(memo_index(in)); break;
      case kMemoize: memo_put(memo_len_); break;
      case kGet: case kBinGet: case kLongBinGet:
        if (!scan_) return std::nullopt;
        memo_get(memo_index(in));
        break;
      default: refuse(in.op);  // the reader lets only the opcodes above through
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Writing

constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::size_t kFrameSizeMin = 4;
constexpr std::size_t kFrameSizeTarget = 64 * 1024;
constexpr std::size_t kBatchSize = 1000;
constexpr std::size_t kNoFrame = static_cast<std::size_t>(-1);

// Writes as CPython's C pickler does: protocol 4 and 5 group opcodes in frames, closed once they
// reach 64 KiB at the start of the next value; a frame under 4 bytes gets no header; a text of
// 64 KiB or more stands outside any frame. Texts, lists, tuples and dicts are memoized.
class Pickler {
 public:
  Pickler(int protocol, std::string* out) : protocol_(protocol), out_(out) {}

  void dump(const Value& v) {
    const char header[] = {static_cast<char>(kProto), static_cast<char>(protocol_)};
    write(header, 2);
    framing_ = protocol_ >= 4;
    save(v);
    put(kStop);
    commit_frame();
  }

 private:
  void open_frame_if_needed() {
    if (framing_ && frame_start_ == kNoFrame) {
      frame_start_ = out_->size();
      out_->append(kFrameHeaderSize, '\0');
    }
  }
  void put(unsigned char op) {
    open_frame_if_needed();
    out_->push_back(static_cast<char>(op));
  }
  void write(const char* data, std::size_t n) {
    open_frame_if_needed();
    out_->append(data, n);
  }
  void commit_frame() {
    if (frame_start_ == kNoFrame) return;
    const std::size_t length = out_->size() - frame_start_ - kFrameHeaderSize;
    if (length >= kFrameSizeMin) {
      char* header = out_->data() + frame_start_;
      header[0] = static_cast<char>(kFrame);
      store_le(header + 1, length, 8);
    } else {
      out_->erase(frame_start_, kFrameHeaderSize);
    }
    frame_start_ = kNoFrame;
  }
  // Called before each value: a frame that has reached the target size is closed there.
  void end_full_frame() {
    if (frame_start_ != kNoFrame &&
        out_->size() - frame_start_ - kFrameHeaderSize >= kFrameSizeTarget)
      commit_frame();
  }
  static void store_le(char* p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }

  void save(const Value& v);
  void save_int(int64_t i);
  void save_float(double d);
  void save_text(const std::string& s);
  void save_list(const Value::Items& items);
  void save_tuple(const Value::Items& items);
  void save_dict(const Value::Entries& entries);
  void memoize();

  int protocol_;
  std::string* out_;
  bool framing_ = false;
  std::size_t frame_start_ = kNoFrame;
  uint64_t memo_len_ = 0;
};

void Pickler::save(const Value& v) {
  end_full_frame();
  switch (v.kind()) {
    case Value::Kind::None: put(kNone); break;
    case Value::Kind::Bool: put(v.as_bool() ? kNewTrue : kNewFalse); break;
    case Value::Kind::Int: save_int(v.as_int()); break;
    case Value::Kind::Float: save_float(v.as_double()); break;
    case Value::Kind::Text: save_text(v.as_text()); break;
    case Value::Kind::List: save_list(v.items()); break;
    case Value::Kind::Tuple: save_tuple(v.items()); break;
    case Value::Kind::Dict: save_dict(v.entries()); break;
  }
}

void Pickler::save_int(int64_t i) {
  char buf[11];  // LONG1, its length and up to 9 bytes
  if (i >= 0 && i <= 0xff) {
    buf[0] = static_cast<char>(kBinInt1);
    store_le(buf + 1, static_cast<uint64_t>(i), 1);
    write(buf, 2);
  } else if (i >= 0 && i <= 0xffff) {
    buf[0] = static_cast<char>(kBinInt2);
    store_le(buf + 1, static_cast<uint64_t>(i), 2);
    write(buf, 3);
  } else if (i >= INT32_MIN && i <= INT32_MAX) {
    buf[0] = static_cast<char>(kBinInt);
    store_le(buf + 1, static_cast<uint64_t>(i), 4);
    write(buf, 5);
  } else {
    // LONG1: the shortest little-endian two's complement, as CPython sizes it: one byte more
    // than the magnitude's bits need, minus a redundant leading 0xff of a negative number.
    const uint64_t bits = static_cast<uint64_t>(i);
    const uint64_t magnitude = i < 0 ? 0 - bits : bits;
    int n = (64 - std::countl_zero(magnitude)) / 8 + 1;
    auto byte = [&](int k) { return k < 8 ? (bits >> (8 * k)) & 0xff : (i < 0 ? 0xff : 0); };
    if (i < 0 && n > 1 && byte(n - 1) == 0xff && (byte(n - 2) & 0x80) != 0) --n;
    buf[0] = static_cast<char>(kLong1);
    buf[1] = static_cast<char>(n);
    for (int k = 0; k < n; ++k) buf[2 + k] = static_cast<char>(byte(k));
    write(buf, 2 + static_cast<std::size_t>(n));
  }
}

void Pickler::save_float(double d) {
  char buf[9];
  buf[0] = static_cast<char>(kBinFloat);
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  for (int k = 0; k < 8; ++k) buf[1 + k] = static_cast<char>((bits >> (8 * (7 - k))) & 0xff);
  write(buf, 9);
}

void Pickler::save_text(const std::string& s) {
  const uint64_t size = s.size();
  char header[9];
  std::size_t header_size;
  if (size <= 0xff && protocol_ >= 4) {
    header[0] = static_cast<char>(kShortBinUnicode);
    header[1] = static_cast<char>(size);
    header_size = 2;
  } else if (size <= 0xffffffffu) {
    header[0] = static_cast<char>(kBinUnicode);
    store_le(header + 1, size, 4);
    header_size = 5;
  } else if (protocol_ >= 4) {
    header[0] = static_cast<char>(kBinUnicode8);
    store_le(header + 1, size, 8);
    header_size = 9;
  } else {
    throw Error("OverflowError",
                "serializing a string larger than 4 GiB requires pickle protocol 4 or higher");
  }
  if (size >= kFrameSizeTarget && framing_) {
    commit_frame();
    framing_ = false;
    write(header, header_size);
    write(s.data(), s.size());
    framing_ = true;
  } else {
    write(header, header_size);
    write(s.data(), s.size());
  }
  memoize();
}

void Pickler::save_list(const Value::Items& items) {
  put(kEmptyList);
  memoize();
  if (items.size() == 1) {
    save(items[0]);
    put(kAppend);
    return;
  }
  for (std::size_t i = 0; i < items.size();) {
    put(kMark);
    const std::size_t end = std::min(items.size(), i + kBatchSize);
    for (; i < end; ++i) save(items[i]);
    put(kAppends);
  }
}

void Pickler::save_tuple(const Value::Items& items) {
  if (items.empty()) {
    put(kEmptyTuple);
    return;
  }
  if (items.size() <= 3) {
    for (const Value& item : items) save(item);
    put(static_cast<unsigned char>(kTuple1 + items.size() - 1));
  } else {
    put(kMark);
    for (const Value& item : items) save(item);
    put(kTuple);
  }
  memoize();
}

void Pickler::save_dict(const Value::Entries& entries) {
  put(kEmptyDict);
  memoize();
  auto save_entry = [this](const Value::Entry& e) {
    end_full_frame();  // the key is a value of its own
    save_text(e.first);
    save(e.second);
  };
  if (entries.size() == 1) {
    save_entry(entries[0]);
    put(kSetItem);
    return;
  }
  if (entries.empty()) return;
  // Batches of 1000; like CPython, a dict of an exact multiple of 1000 ends with an empty batch.
  std::size_t i = 0, in_batch;
  do {
    put(kMark);
    for (in_batch = 0; i < entries.size() && in_batch < kBatchSize; ++i, ++in_batch)
      save_entry(entries[i]);
    put(kSetItems);
  } while (in_batch == kBatchSize);
}

void Pickler::memoize() {
  if (protocol_ >= 4) {
    put(kMemoize);
  } else if (memo_len_ < 256) {
    const char op[] = {static_cast<char>(kBinPut), static_cast<char>(memo_len_)};
    write(op, 2);
  } else {
    char op[5];
    op[0] = static_cast<char>(kLongBinPut);
    store_le(op + 1, memo_len_, 4);
    write(op, 5);
  }
  ++memo_len_;
}

}  // namespace

Value pickle_load(std::string_view data, std::size_t* pos) {
  if (*pos > data.size()) fail("pickle data was truncated");
  {  // most pickles read no memo entry and are built in one pass
    Reader reader(data, *pos);
    if (std::optional<Value> v = Builder(nullptr, data.size() - *pos).run(reader)) {
      *pos = reader.pos();
      return std::move(*v);
    }
  }
  const Scan s = scan(data, *pos);
  Reader reader(data, *pos);
  std::optional<Value> v = Builder(&s, s.end - *pos).run(reader);
  *pos = reader.pos();
  return std::move(*v);
}

void pickle_dump(const Value& v, int protocol, std::string* out) {
  if (protocol > kHighestPickleProtocol)
    throw Error("ValueError",
                "pickle protocol must be <= " + std::to_string(kHighestPickleProtocol));
  if (protocol < 2)
    throw Error("ValueError", "pickle protocol " + std::to_string(protocol) +
                                  " is not supported: the writer produces protocols 2 to 5");
  Pickler(protocol, out).dump(v);
}

}  // namespace tessel
