// The entries of the list a script hands to the pipelined retrieval: a
// message number alone ("7"), or a line of a UIDL listing ("7 AbC123").
#pragma once

#include <cstdint>
#include <string_view>

namespace velkox {

// POP3 message numbers are positive; a REXX script may pass any text.
inline constexpr std::uint32_t kMaxMessageNumber = 2'147'483'647;
// A unique-id is 1 to 70 characters from 0x21 to 0x7E.
inline constexpr std::size_t kMaxUidLength = 70;

bool is_valid_uid(std::string_view uid);

struct ListEntry {
    std::uint32_t number = 0;
    std::string_view uid;  // empty when the entry gives none; points into the text
};

// Reads one entry: blanks (spaces, tabs) around and between the fields are
// allowed, nothing else. Returns nullptr and fills entry, or the reason the
// text is refused (entry then untouched).
const char* parse_list_entry(std::string_view text, ListEntry& entry);

}  // namespace velkox
