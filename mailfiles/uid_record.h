// The record of the messages a retrieval has stored, by UID: a text file
// with one UID a line, each line ending in LF. A UID is added right after
// its message is stored, so that a run killed and started again skips what
// the earlier run already has.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "mailfiles/message_store.h"
#include "platform/file_descriptor.h"

namespace velkox {

class UidRecord {
public:
    explicit UidRecord(SyncCall sync = nullptr);

    // Opens the record, making it when missing (an empty record), and reads
    // it. A last line without its LF is what a kill left while it was being
    // written: it counts for nothing and is cut off, so that the next UID
    // starts a line of its own. Lines that are not UIDs are ignored. A FIFO
    // or anything else that is not a regular file is refused at once.
    bool open(const char* path);

    bool contains(std::string_view uid) const;
    // Appends "uid\n" in one write: once it returns true the kernel has the
    // whole line, which a kill of this process cannot undo. Refuses what is
    // not a UID (1 to 70 characters from 0x21 to 0x7E).
    bool add(std::string_view uid);
    // Makes the lines added so far survive a crash of the system.
    bool make_durable();

    std::size_t size() const { return uids_.size(); }
    const std::string& failure() const { return failure_; }

private:
    bool set_failure(const char* what, int error);
    bool read_lines(off_t& complete_end);
    void take_line(std::string_view line);

    SyncCall sync_;
    std::string path_;
    platform::FileDescriptor fd_;
    std::unordered_set<std::string> uids_;
    std::string failure_;
};

}  // namespace velkox
