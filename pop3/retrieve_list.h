// The pipelined retrieval of a list of messages into a mailbox file or a
// Maildir: commands go out ahead of their replies within a window, each
// message is stored as its reply arrives, recorded by UID, and deleted on
// the server only once it is stored for good.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "connection/connection.h"
#include "pop3/reply_lines.h"
#include "connection/settings.h"

namespace velkox {

enum class RetrieveMode { keep, remove };

struct RetrieveRequest {
    // The entries: count of them, and the text of entry i (1-based), read
    // only as the retrieval reaches it.
    std::size_t count = 0;
    std::function<std::optional<std::string>(std::size_t)> entry;
    const char* target = "";
    RetrieveMode mode = RetrieveMode::keep;
    const char* record = nullptr;  // null: no record
    Pipelining pipelining = Pipelining::automatic;
    // When set, the headers of each message (TOP n 0) are handed here, with
    // the index of their entry, instead of messages going to a target.
    std::function<bool(std::size_t, const ReplyLines&)> headers;
};

// Returns the number of entries handled in order (stored, or skipped as
// recorded). When that is less than the count, the outcome says why.
std::size_t retrieve_list(Connection& conn, const RetrieveRequest& request);

}  // namespace velkox
