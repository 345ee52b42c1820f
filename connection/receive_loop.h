// The one receive loop: every read from the server waits for data, receives
// what is ready into a consumer's room and hands it over, until the consumer
// has what it needs. The wait's limit, and what each way of failing says,
// depend on the kind of read.
#pragma once

#include <cstddef>
#include <span>

#include "connection/connection.h"

namespace velkox {

enum class ReadKind {
    reply_line,    // one reply line; gives up at the reply-line limit
    mail_verdict,  // the verdict on a submitted mail, under its own limit
    retrieval,     // a multi-line reply; asks once more when its limit is reached
    raw,           // whatever arrives, for a script
};

enum class LimitCheck {
    give_up_at_limit,   // a limit reached ends the wait without asking again
    ask_at_limit,       // the socket is asked once more when the limit is reached
};

enum class WaitStatus { data, timed_out, closed, interrupted, query_failed };

struct WaitResult {
    WaitStatus status;
    long count = 0;  // bytes ready when status is data
    int error = 0;   // the system's error number when the query failed
};

// Asks the socket how many bytes are ready and, while none are, lets it wait
// one step before asking again, until limit_ms have passed (kNoLimit: no
// limit). The transport decides when the stream has ended.
WaitResult wait_for_data(Connection& conn, int limit_ms, LimitCheck check);

// What a receive loop feeds.
class ReceiveConsumer {
public:
    enum class Step { more, done, failed };
    virtual ~ReceiveConsumer() = default;
    // Where the next bytes go.
    virtual std::span<char> room() = 0;
    // Takes n bytes just received into room(); failed means the consumer
    // composed the message.
    virtual Step take(std::size_t n) = 0;
};

enum class ReceiveEnd { done, timed_out, closed, interrupted, failed };

// Runs the loop. Every end but done leaves a message; a consumer's failure
// leaves the consumer's.
ReceiveEnd receive_until_done(Connection& conn, ReadKind kind, ReceiveConsumer& consumer);

}  // namespace velkox
