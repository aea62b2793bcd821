// Reading the system's connection listing (netstat -an) for a port. Pure functions, kept apart
// from running netstat so that the rule can be tested on its own.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// bytes decoded as UTF-8 with every byte that does not belong to a valid sequence dropped.
std::string utf8_drop_invalid(std::string_view bytes);

// True when the first occurrence of ":{port} " in listing lies at a position greater than 0.
// Any line counts (any protocol or state, local or remote address); the host plays no part.
bool listing_shows_port(std::string_view listing, int port);

}  // namespace tessel
