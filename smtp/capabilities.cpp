/*
 * Turns the reply to EHLO into a Capabilities value. parse_capabilities passes each line after the
 * first to read_keyword_line, which sets a flag, a size limit or mechanisms, and ignores keywords
 * it does not know. Mechanism lists go through for_each_word into add_mechanisms, which uses
 * offers_auth to keep the names unique across several lines.
 */
#include "smtp/capabilities.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "platform/ascii.h"

namespace velkox::smtp {
namespace {

bool same_word(std::string_view a, std::string_view b)
{
    return equal_ignoring_case(a, b);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits text at blanks, calling take(word) for each word.
template <class Take>
void for_each_word(std::string_view text, Take take)
{
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        std::size_t end = i;
        while (end < text.size() && !is_blank(text[end])) ++end;
        // Trailing blanks leave i at the end of the text with no word behind them, so take never
        // sees an empty word.
        if (end > i) take(text.substr(i, end - i));
        i = end;
    }
}

// SIZE's parameter: digits, or nothing. Anything else, or a number too big
// to hold, is taken as no limit rather than guessed at.
std::uint64_t size_limit_of(std::string_view parameter)
{
    if (parameter.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : parameter) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which would otherwise wrap round to a small, false
        // limit. With value 1844674407370955161 a digit 5 still fits, giving the largest 64-bit
        // number, while a digit 6 returns 0.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

void add_mechanisms(Capabilities& caps, std::string_view list)
{
    for_each_word(list, [&caps](std::string_view word) {
        std::string name = ascii_upper(word);
        if (!caps.offers_auth(name)) caps.auth_mechanisms.push_back(std::move(name));
    });
}

void read_keyword_line(Capabilities& caps, std::string_view line)
{
    std::size_t start = 0;
    while (start < line.size() && is_blank(line[start])) ++start;
    line.remove_prefix(start);
    std::size_t end = 0;
    while (end < line.size() && !is_blank(line[end]) && line[end] != '=') ++end;
    const std::string_view keyword = line.substr(0, end);
    std::string_view parameters = line.substr(end);
    // The keyword scan stops at "=" as well as at a blank, so "AUTH=PLAIN LOGIN" arrives here as
    // AUTH and "=PLAIN LOGIN". Other keywords written this way are ignored: "SIZE=1000" sets
    // neither size nor size_limit.
    if (!parameters.empty() && parameters.front() == '=') {
        // "AUTH=PLAIN LOGIN": what servers from before AUTH was settled sent.
        if (same_word(keyword, "AUTH")) add_mechanisms(caps, parameters.substr(1));
        return;
    }
    while (!parameters.empty() && is_blank(parameters.front())) parameters.remove_prefix(1);
    while (!parameters.empty() && is_blank(parameters.back())) parameters.remove_suffix(1);

    if (same_word(keyword, "PIPELINING"))
        caps.pipelining = true;
    else if (same_word(keyword, "CHUNKING"))
        caps.chunking = true;
    else if (same_word(keyword, "8BITMIME"))
        caps.eightbitmime = true;
    else if (same_word(keyword, "SMTPUTF8"))
        caps.smtputf8 = true;
    else if (same_word(keyword, "STARTTLS"))
        caps.starttls = true;
    else if (same_word(keyword, "ENHANCEDSTATUSCODES"))
        caps.enhanced_status_codes = true;
    else if (same_word(keyword, "AUTH"))
        add_mechanisms(caps, parameters);
    else if (same_word(keyword, "SIZE")) {
        caps.size = true;
        // The flag and the limit are separate: "SIZE 1000" gives 1000, while a bare "SIZE" or
        // "SIZE 10 20" leaves size true with limit 0, which too_big treats as unlimited.
        caps.size_limit = size_limit_of(parameters);
    }
}

}  // namespace

bool Capabilities::offers_auth(std::string_view mechanism) const
{
    return std::any_of(auth_mechanisms.begin(), auth_mechanisms.end(),
                       [mechanism](const std::string& m) { return same_word(m, mechanism); });
}

Capabilities parse_capabilities(const Reply& ehlo_reply)
{
    Capabilities caps;
    if (ehlo_reply.code != 250) return caps;
    // Line 0 is the server's name and greeting, not a keyword.
    for (std::size_t i = 1; i < ehlo_reply.lines.size(); ++i)
        read_keyword_line(caps, ehlo_reply.line_text(i));
    return caps;
}

}  // namespace velkox::smtp
