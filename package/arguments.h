// Reading the scripts' arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkox {

// Reads a port the way C's atoi reads a number (leading blanks, one sign,
// digits up to the first other character); only the low 16 bits count.
std::uint16_t parse_port(const char* text);

// A stem name as REXX writes it: a symbol whose only period ends it, such as
// "lines." (any case). Handed back in upper case, as the variable pool
// names it; nothing for anything else.
std::optional<std::string> stem_name(std::string_view text);

}  // namespace velkox
