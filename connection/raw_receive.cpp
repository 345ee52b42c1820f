/*
 * Runs the shared receive loop with a consumer satisfied by the first piece offered, and maps the
 * loop's end to a status.
 */
#include "connection/raw_receive.h"

#include <algorithm>

#include "connection/receive_loop.h"

namespace velkox {

namespace {

// Takes one piece, as large as the buffer at most.
class RawConsumer final : public ReceiveConsumer {
public:
    Step take(std::string_view bytes, std::size_t& used) override
    {
        // Bytes beyond the cap are not reported as used, so the loop leaves them in the read-ahead
        // for a later read.
        used = std::min(bytes.size(), static_cast<std::size_t>(kBufferCapacity));
        piece.assign(bytes.data(), used);
        return Step::done;
    }
    std::string piece;
};

}  // namespace

RawReceive receive_raw(Connection& conn)
{
    RawConsumer consumer;
    switch (receive_until_done(conn, ReadKind::raw, consumer)) {
    case ReceiveEnd::done:
        if (conn.trace) {
            BodyCount count;
            count.add(consumer.piece);
            conn.trace->body('S', "raw data", count);
        }
        return {RawReceive::data, std::move(consumer.piece)};
    case ReceiveEnd::timed_out:
    case ReceiveEnd::closed:
        // The loop has already recorded a failure on conn for both of these ends.
        return {RawReceive::nothing, {}};
    case ReceiveEnd::interrupted:
    case ReceiveEnd::failed:
        break;
    }
    return {RawReceive::failed, {}};
}

}  // namespace velkox
