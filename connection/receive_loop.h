// The one receive loop of the line engine: every read from the server
// offers the bytes received ahead first, then receives more under the read's
// deadline, until the consumer has what it needs. Bytes the consumer does
// not use stay ahead for the next read of the same operation.
#pragma once

#include <cstddef>
#include <string_view>

#include "connection/connection.h"
#include "connection/line_splitter.h"

namespace velkox {

enum class ReadKind {
    reply_line,    // one reply line; its limit is a budget for the whole line
    mail_verdict,  // the verdict on a submitted mail, under its own limit
    retrieval,     // a multi-line reply; its limit counts silence
    raw,           // whatever arrives, for a script
};

// What a receive loop feeds.
class ReceiveConsumer {
public:
    enum class Step { more, done, failed };
    virtual ~ReceiveConsumer() = default;
    // Takes what it needs of bytes and says how many it used (all of them
    // unless it is done). failed means the consumer composed the message.
    virtual Step take(std::string_view bytes, std::size_t& used) = 0;
};

enum class ReceiveEnd { done, timed_out, closed, interrupted, failed };

// The limit of a kind of read, in ms (kNoLimit: none).
int limit_of(const Connection& conn, ReadKind kind);

// Runs the loop. Every end but done leaves a message; a consumer's failure
// leaves the consumer's.
ReceiveEnd receive_until_done(Connection& conn, ReadKind kind, ReceiveConsumer& consumer);

// What a protocol makes of the lines of a reply, one after another: the
// rule that says which line ends the reply.
class ReplyEnd {
public:
    enum class Step { more, done, failed };
    virtual ~ReplyEnd() = default;
    // Takes one whole line, without its line end. failed means the rule
    // composed the message.
    virtual Step line(std::string_view line) = 0;
};

// How a protocol's lines are split and how long one may be.
struct LineShape {
    std::size_t capacity;      // the most characters kept of a line
    LineSplitter::Ends ends;
    bool read_on_when_too_long;  // false: a line too long fails at once
    Failure too_long;            // the failure of a line too long
};

// Reads lines through the one splitter until the rule has its reply; the
// bytes after it stay ahead for the next read. A line too long fails with
// the shape's text, once it is read to its end when the shape says so.
ReceiveEnd receive_lines(Connection& conn, ReadKind kind, const LineShape& shape, ReplyEnd& rule);

// Bytes that have arrived and wait to be read, taken into the read-ahead
// without waiting: what a server sent beyond what was asked of it.
bool bytes_waiting(Connection& conn);

}  // namespace velkox
