#include "mailfiles/retrieval_list.h"

#include <algorithm>
#include <numeric>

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

const char* RetrievalEntries::add(std::string_view text)
{
    ListEntry entry;
    if (const char* why = parse_list_entry(text, entry)) return why;
    entries_.push_back({entry.number, static_cast<std::uint32_t>(uids_.size()),
                        static_cast<std::uint32_t>(entry.uid.size()), 0});
    uids_.append(entry.uid);
    return nullptr;
}

std::string_view RetrievalEntries::uid(std::size_t index) const
{
    const Entry& e = at(index);
    return std::string_view(uids_).substr(e.uid_at, e.uid_size);
}

void RetrievalEntries::find_repeats()
{
    // The entries in order of what they name (a UID, else a number), the
    // earlier first among equals: every later one of a run repeats it.
    std::vector<std::uint32_t> order(entries_.size());
    std::iota(order.begin(), order.end(), 0u);
    auto key_less = [&](std::uint32_t a, std::uint32_t b) {
        const std::string_view ua = uid(a + 1), ub = uid(b + 1);
        if (ua.empty() != ub.empty()) return ua.empty();
        if (ua.empty()) return entries_[a].number < entries_[b].number;
        return ua < ub;
    };
    std::stable_sort(order.begin(), order.end(), key_less);
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::uint32_t first = order[i - 1], next = order[i];
        if (key_less(first, next)) continue;
        const std::uint32_t earliest = entries_[first].same_as != 0 ? entries_[first].same_as : first + 1;
        entries_[next].same_as = earliest;
    }
}

void UidListing::take_line(std::string_view line)
{
    ListEntry entry;
    if (parse_list_entry(line, entry) != nullptr || entry.uid.empty()) return;
    if (!entries_.empty() && entries_.back().number >= entry.number) sorted_ = false;
    entries_.push_back({entry.number, static_cast<std::uint32_t>(uids_.size()),
                        static_cast<std::uint32_t>(entry.uid.size())});
    uids_.append(entry.uid);
}

std::optional<std::string_view> UidListing::uid_of(std::uint32_t number) const
{
    auto matches = [&](const Entry& e) { return e.number == number; };
    const Entry* found = nullptr;
    if (sorted_) {
        auto at = std::lower_bound(entries_.begin(), entries_.end(), number,
                                   [](const Entry& e, std::uint32_t n) { return e.number < n; });
        if (at != entries_.end() && matches(*at)) found = &*at;
    } else {
        auto at = std::find_if(entries_.begin(), entries_.end(), matches);
        if (at != entries_.end()) found = &*at;
    }
    if (!found) return std::nullopt;
    return std::string_view(uids_).substr(found->uid_at, found->uid_size);
}

}  // namespace velkox
