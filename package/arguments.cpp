#include "package/arguments.h"

#include <cctype>

namespace velkox {

std::uint16_t parse_port(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    std::uint16_t value = 0;
    for (; std::isdigit(*p); ++p) value = static_cast<std::uint16_t>(value * 10 + (*p - '0'));
    return negative ? static_cast<std::uint16_t>(-value) : value;
}

}  // namespace velkox
