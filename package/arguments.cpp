#include "package/arguments.h"

#include <cctype>
#include <cstring>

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

namespace {
// Longest stem name taken: far beyond any a script writes, and it keeps the
// names of its variables short.
constexpr std::size_t kLongestStem = 250;
}

std::optional<std::string> stem_name(std::string_view text)
{
    if (text.size() < 2 || text.size() > kLongestStem || text.back() != '.') return std::nullopt;
    std::string_view symbol = text.substr(0, text.size() - 1);
    const unsigned char first = static_cast<unsigned char>(symbol.front());
    if (std::isdigit(first)) return std::nullopt;  // a constant symbol, not a variable
    std::string name;
    for (char c : symbol) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\0' || (!std::isalnum(u) && !std::strchr("_!?@#$", c))) return std::nullopt;
        name += static_cast<char>(std::toupper(u));
    }
    return name + '.';
}

}  // namespace velkox
