/*
 * Reads and writes the device's user calibration memory as text, through the driver's config get
 * and put with a buffer address in the extra argument. A read fills a zeroed MAX_MEM_BUFF_SIZE
 * array and maps each byte to one character, so the text always has one character per byte of the
 * array. A write first checks the open-device guard, then the character count, UTF-8 form and byte
 * length, in that order. It then copies the text into a zeroed array, so the bytes after the text
 * are written as zeros.
 */
#include "daq/memorymethods.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/error.h"
#include "daq/arguments.h"
#include "daq/constants.h"
#include "daq/daqdevice.h"
#include "daq/driver_calls.h"

namespace tessel::daq {

namespace {

using Memory = std::array<unsigned char, MAX_MEM_BUFF_SIZE>;

// Byte k becomes the character with code k, UTF-8 encoded.
std::string memory_text(const Memory& memory) {
  std::string text;
  // Each byte becomes at most two UTF-8 bytes, so twice the memory size is enough and the string
  // never grows past this reserve.
  text.reserve(2 * memory.size());
  for (const unsigned char byte : memory) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      // A byte of 0x80 or more is a code point below U+0100 and needs two bytes: 0xC0 plus its top
      // two bits, then 0x80 plus its low six, so 0xFF gives 0xC3 0xBF.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

// Characters in UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t character_count(const std::string& text) {
  std::size_t n = 0;
  // Counts the bytes whose top two bits are not 10; it does not check that the text is well
  // formed, so the write also calls is_utf8.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// True when text is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before any continuation byte past the
    // end is read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The smallest code point each length may carry: a two-byte 0xC0 0x80 decodes to 0, which is
    // below 0x80, so the overlong form is refused.
    static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string MemoryMethods::get_user_cal_memory() {
  const int32_t handle = device().open_handle();
  // The driver gets this array's address as extra and no value pointer.
  Memory memory{};
  check_driver_code(driver::eGet(handle, DAQ_ioGET_CONFIG, DAQ_chUSER_CAL, nullptr,
                                 reinterpret_cast<intptr_t>(memory.data())),
                    "Failed to read device USER CAL memory.");
  return memory_text(memory);
}

void MemoryMethods::write_user_cal_memory(const std::string& mem_string) {
  const int32_t handle = device().open_handle();
  // Characters are checked first, so text with an invalid sequence and too many characters gets
  // this DAQException, not a ValueError; 200 two-byte characters pass here and fail the byte check
  // below.
  if (character_count(mem_string) > MAX_MEM_BUFF_SIZE)
    throw DAQException(
        "mem_string supplied to write_user_cal_memory must be 256 characters or less in length.");
  if (!is_utf8(mem_string))
    throw value_error("mem_string supplied to write_user_cal_memory is not valid UTF-8 text");
  if (mem_string.size() > MAX_MEM_BUFF_SIZE)
    throw value_error("mem_string supplied to write_user_cal_memory is " +
                      std::to_string(mem_string.size()) +
                      " bytes long in UTF-8, more than the 256 bytes of the calibration memory");
  Memory memory{};
  // The byte check above keeps the copy inside the array, and the zeroed rest clears the tail of
  // the memory.
  std::memcpy(memory.data(), mem_string.data(), mem_string.size());
  // The write's shape: the value's two stack slots hold zeros, the memory's address follows.
  check_driver_code(driver::ePut(handle, DAQ_ioPUT_CONFIG, DAQ_chUSER_CAL, 0.0,
                                 reinterpret_cast<intptr_t>(memory.data())),
                    "Failed to write device USER CAL memory.");
}

OperationList MemoryMethods::remote_operations() {
  using A = Arguments;
  // write_user_cal_memory's one parameter has no default, so a caller must supply it;
  // get_user_cal_memory takes none.
  return {
      remote("get_user_cal_memory", {},
             [](DAQDevice& d, A&) { return Value(d.get_user_cal_memory()); }),
      remote("write_user_cal_memory", {{"mem_string", std::nullopt}},
             [](DAQDevice& d, A& a) {
               d.open_handle();  // the guard comes before the argument's kind is looked at
               d.write_user_cal_memory(text_argument(a[0], "write_user_cal_memory", "mem_string"));
               return Value();
             }),
  };
}

}  // namespace tessel::daq
