#include "connection/raw_receive.h"

#include "connection/receive_loop.h"

namespace velkox {

namespace {

// Takes one piece, as large as the buffer at most.
class RawConsumer final : public ReceiveConsumer {
public:
    explicit RawConsumer(Connection& conn) : conn_(conn) {}
    std::span<char> room() override { return {conn_.buffer, static_cast<std::size_t>(conn_.capacity())}; }
    Step take(std::size_t n) override
    {
        size = n;
        return Step::done;
    }
    std::size_t size = 0;

private:
    Connection& conn_;
};

}  // namespace

RawReceive receive_raw(Connection& conn)
{
    if (!conn.connect_called) return {RawReceive::failed};
    RawConsumer consumer(conn);
    switch (receive_until_done(conn, ReadKind::raw, consumer)) {
    case ReceiveEnd::done:
        return {RawReceive::data, consumer.size};
    case ReceiveEnd::timed_out:
    case ReceiveEnd::closed:
        return {RawReceive::nothing};
    case ReceiveEnd::interrupted:
    case ReceiveEnd::failed:
        break;
    }
    return {RawReceive::failed};
}

}  // namespace velkox
