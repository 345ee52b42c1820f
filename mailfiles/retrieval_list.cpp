/*
 * Parses an entry by cutting fields off the front of a view that shrinks as it goes, copying no
 * text. Each check yields a constant reason string or nullptr for success, and results collect in
 * locals until the last check has passed.
 */
#include "mailfiles/retrieval_list.h"

namespace velkox {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view skip_blanks(std::string_view text)
{
    std::size_t n = 0;
    while (n < text.size() && is_blank(text[n])) ++n;
    return text.substr(n);
}

// The field up to the next blank or the end.
std::string_view take_field(std::string_view& text)
{
    std::size_t n = 0;
    while (n < text.size() && !is_blank(text[n])) ++n;
    std::string_view field = text.substr(0, n);
    // Blanks after the field go too, so an empty rest means the entry has ended: "7 " leaves
    // nothing, "7 AbC" leaves "AbC".
    text = skip_blanks(text.substr(n));
    return field;
}

const char* parse_number(std::string_view field, std::uint32_t& number)
{
    std::uint64_t value = 0;
    for (char c : field) {
        if (!is_digit(c)) return "message number is not a whole number";
        // value is at most 2147483647 before this step, so the result stays below 21474836480 and
        // fits 64 bits; "007" gives 7.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Stop before the value can overflow: every later digit only grows it.
        if (value > kMaxMessageNumber) return "message number is out of range 1 to 2147483647";
    }
    if (value == 0) return "message number is out of range 1 to 2147483647";
    number = static_cast<std::uint32_t>(value);
    return nullptr;
}

}  // namespace

bool is_valid_uid(std::string_view uid)
{
    if (uid.empty() || uid.size() > kMaxUidLength) return false;
    for (char c : uid) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

const char* parse_list_entry(std::string_view text, ListEntry& entry)
{
    text = skip_blanks(text);
    if (text.empty()) return "entry is empty";
    std::uint32_t number = 0;
    if (const char* reason = parse_number(take_field(text), number)) return reason;
    std::string_view uid;
    if (!text.empty()) {
        uid = take_field(text);
        if (uid.size() > kMaxUidLength) return "UID is longer than 70 characters";
        // Length and emptiness are ruled out by now, so a false here can only mean a bad
        // character.
        if (!is_valid_uid(uid)) return "UID has a character outside 0x21 to 0x7E";
        if (!text.empty()) return "entry has more than a number and a UID";
    }
    entry.number = number;
    entry.uid = uid;
    return nullptr;
}

}  // namespace velkox
