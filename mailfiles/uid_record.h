// The record of the messages a retrieval has stored, by UID: a text file
// with one UID a line, each line ending in LF. UIDs are added once their
// messages are durable in the store, so that a run killed (or a system
// that lost power) and started again skips what the earlier run already
// has, and never what it has not. A run holds an advisory lock on the
// record for as long as it uses it, so that two runs on one record do not
// fetch the same messages side by side.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mailfiles/message_store.h"
#include "platform/file_descriptor.h"

namespace velkox {

class UidRecord {
public:
    explicit UidRecord(SyncCall sync = nullptr);

    // Asked while another process's run holds the record: false gives up
    // (the wait is over), true tries again.
    using WaitForLock = std::function<bool()>;

    // Opens the record, making it when missing (an empty record), locks it
    // and reads it. A last line without its LF is a whole UID (an editor may
    // leave one so, and a line is only ever appended whole); the next
    // append ends it first. Lines that are not UIDs are ignored. A FIFO or
    // anything else that is not a regular file is refused at once. While
    // another process holds the lock, wait is asked (none: refused at once).
    bool open(const char* path, const WaitForLock& wait = {});

    bool contains(std::string_view uid) const;
    // Appends "uid\n" in one write: once it returns true the kernel has the
    // whole line, which a kill of this process cannot undo. Refuses what is
    // not a UID (1 to 70 characters from 0x21 to 0x7E).
    bool add(std::string_view uid);
    // Appends every UID of a batch, a line each, in one write, with the
    // same guarantees; all are refused when one is not a UID.
    bool add(const std::vector<std::string_view>& uids);
    // Makes the lines added so far survive a crash of the system.
    bool make_durable();

    std::size_t size() const { return uids_.size(); }
    const std::string& failure() const { return failure_; }

private:
    bool set_failure(const char* what, int error);
    bool read_lines(bool& ends_in_lf);
    bool lock(const WaitForLock& wait);
    bool append(const std::string& lines);
    void take_line(std::string_view line);

    SyncCall sync_;
    std::string path_;
    platform::FileDescriptor fd_;
    std::unordered_set<std::string> uids_;
    bool needs_lf_ = false;  // the last line has no LF yet
    std::string failure_;
};

}  // namespace velkox
