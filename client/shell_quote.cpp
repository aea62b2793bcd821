/*
 * Quotes a text for a POSIX shell command line, leaving plain words as they are.
 */
#include "client/shell_quote.h"

namespace tessel {

std::string shell_quote(std::string_view text) {
  const bool safe = !text.empty() && text.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./-_") ==
      std::string_view::npos;
  if (safe) return std::string(text);
  std::string out = "'";
  // Inside single quotes only the quote is special, so it closes, adds a double-quoted quote and
  // reopens: it's becomes 'it'"'"'s'.
  for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

}  // namespace tessel
