/*
 * Two pure text helpers: one keeps only the bytes of well-formed UTF-8 sequences, the other looks
 * for ":port " in a listing.
 */
#include "client/port_listing.h"

namespace tessel {

std::string utf8_drop_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // The lead byte fixes the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a stray
    // continuation byte or 0xF8 and up gets 0.
    const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3
                          : (b0 >> 3) == 30 ? 4 : 0;
    bool valid = len != 0 && i + len <= bytes.size();
    unsigned long cp = len <= 1 ? b0 : b0 & (0x7fu >> len);
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      valid = (b >> 6) == 2;
      cp = (cp << 6) | (b & 0x3f);
    }
    static const unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms such as C0 80, surrogates and values above U+10FFFF are refused; an invalid
    // start skips a single byte.
    valid = valid && cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (valid) out.append(bytes.substr(i, len));
    i += valid ? len : 1;
  }
  return out;
}

bool listing_shows_port(std::string_view listing, int port) {
  const std::size_t at = listing.find(":" + std::to_string(port) + " ");
  return at != std::string_view::npos && at > 0;
}

}  // namespace tessel
