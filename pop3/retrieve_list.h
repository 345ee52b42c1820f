// The pipelined retrieval of a list of messages into a mailbox file or a
// Maildir: commands go out ahead of their replies within a window of bytes,
// each message is stored as its reply arrives, and in batches the stored
// messages are made durable, then recorded by UID, then deleted on the
// server, in that order, so that neither a kill nor a power loss can leave
// a UID recorded or a message deleted that is not on disk.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "connection/connection.h"
#include "pop3/session.h"
#include "connection/settings.h"
#include "mailfiles/message_store.h"
#include "mailfiles/retrieval_list.h"
#include "pop3/reply_lines.h"

namespace velkox {

enum class RetrieveMode { keep, remove };

struct RetrieveRequest {
    // The entries, read once by the caller, their repeats marked.
    const RetrievalEntries* entries = nullptr;
    const char* target = "";
    RetrieveMode mode = RetrieveMode::keep;
    const char* record = nullptr;  // null: no record
    Pipelining pipelining = Pipelining::automatic;
    // The session's last UIDL listing, when it has one: a list meant for a
    // record is checked against it; without one, UIDL is asked.
    const UidListing* uid_listing = nullptr;
    // What the connection's CAPA said, asked once and kept (null: ask).
    Pop3Session* session = nullptr;
    // When set, the headers of each message (TOP n 0) are handed here, with
    // the index of their entry, instead of messages going to a target.
    std::function<bool(std::size_t, const ReplyLines&)> headers;
    // How files reach the disk: fsync, or a test's stand-in.
    SyncCall sync = nullptr;
};

// Returns the number of entries handled in order: stored for good (or
// skipped as recorded, or a repeat of an earlier entry), and with
// RetrieveMode::remove deleted (the server accepted its DELE). When that is
// less than the count, the outcome says why.
std::size_t retrieve_list(Connection& conn, const RetrieveRequest& request);

}  // namespace velkox
