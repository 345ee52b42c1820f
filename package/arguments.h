// Reading the scripts' arguments.
#pragma once

#include <cstdint>

namespace velkox {

// Reads a port the way C's atoi reads a number (leading blanks, one sign,
// digits up to the first other character); only the low 16 bits count.
std::uint16_t parse_port(const char* text);

}  // namespace velkox
