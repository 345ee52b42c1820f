// The entries of the list a script hands to the pipelined retrieval: a
// message number alone ("7"), or a line of a UIDL listing ("7 AbC123").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A whole list read once, before anything is sent: each entry's number and
// UID, the UIDs side by side in one string, so that a list of 100,000
// entries costs about as much as the text of its UIDs. An entry that names
// the same message as an earlier one (the same UID, or the same number
// without a UID) knows which: a message listed twice is fetched once.
class RetrievalEntries {
public:
    // Reads the next entry; nullptr, or the reason it is refused (nothing
    // is added then).
    const char* add(std::string_view text);
    std::size_t size() const { return entries_.size(); }
    // Entries are numbered from 1, as in the script's stem.
    std::uint32_t number(std::size_t index) const { return at(index).number; }
    std::string_view uid(std::size_t index) const;
    // The earlier entry (1-based) that names the same message, or 0.
    std::size_t same_as(std::size_t index) const { return at(index).same_as; }
    // Marks the repeats; called once every entry is added.
    void find_repeats();

private:
    struct Entry {
        std::uint32_t number;
        std::uint32_t uid_at;   // offset into uids_
        std::uint32_t uid_size;
        std::uint32_t same_as;  // 1-based, 0: the first of its message
    };
    const Entry& at(std::size_t index) const { return entries_[index - 1]; }
    std::vector<Entry> entries_;
    std::string uids_;
};

// The server's UIDL listing of the session, "n uid" a line, kept so that a
// list meant for a record can be checked against it without asking again.
class UidListing {
public:
    // Takes one line of the listing; lines that are not "n uid" are passed over.
    void take_line(std::string_view line);
    // The UID the server gave message number, if it listed one.
    std::optional<std::string_view> uid_of(std::uint32_t number) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::uint32_t number;
        std::uint32_t uid_at;
        std::uint32_t uid_size;
    };
    std::vector<Entry> entries_;
    std::string uids_;
    bool sorted_ = true;
};

}  // namespace velkox
