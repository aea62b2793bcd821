// Quoting a text for the POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// text unchanged when it is non-empty and made only of ASCII letters, digits and @%+=:,./-_;
// otherwise between single quotes, with each single quote inside written as '"'"'.
std::string shell_quote(std::string_view text);

}  // namespace tessel
