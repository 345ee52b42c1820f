#include "connection/receive_loop.h"

#include <algorithm>

namespace velkox {

namespace {

int limit_of(const Connection& conn, ReadKind kind)
{
    switch (kind) {
    case ReadKind::reply_line:
        return conn.limits.reply_line_ms;
    case ReadKind::mail_verdict:
        return conn.limits.mail_verdict_ms;
    case ReadKind::retrieval:
        return conn.limits.retrieval_ms;
    case ReadKind::raw:
        return conn.limits.raw_receive_ms;
    }
    return kNoLimit;
}

LimitCheck check_of(ReadKind kind)
{
    return kind == ReadKind::retrieval ? LimitCheck::ask_at_limit : LimitCheck::give_up_at_limit;
}

// The messages of a read that ended without the consumer being done.
void describe_timeout(Connection& conn, ReadKind kind)
{
    conn.set_message("-err Recv timed out (%d)", limit_of(conn, kind));
}

// A TLS stream names what went wrong above the socket (an alert, a bad record).
bool describe_tls_failure(Connection& conn)
{
    std::string_view reason = conn.socket().failure_reason();
    if (reason.empty()) return false;
    conn.set_message("-err TLS error: %.*s", static_cast<int>(reason.size()), reason.data());
    return true;
}

void describe_receive_failure(Connection& conn, ReadKind kind, const platform::IoResult& got)
{
    if (describe_tls_failure(conn)) return;
    if (kind == ReadKind::raw)
        conn.set_message("-err sRecvData failed (error code %d)", got.error);
    else
        conn.set_message("-err Recv failed (rc %ld, error code %d, socket %x)", got.value, got.error,
                         static_cast<unsigned>(conn.socket_number()));
}

ReceiveEnd end_of_wait(Connection& conn, ReadKind kind, const WaitResult& wait)
{
    switch (wait.status) {
    case WaitStatus::timed_out:
        describe_timeout(conn, kind);
        return ReceiveEnd::timed_out;
    case WaitStatus::closed:
        conn.set_message("-err Connection closed by server");
        return ReceiveEnd::closed;
    case WaitStatus::interrupted:
        // The reply may still come and would answer the next call: the
        // script should close the connection.
        conn.set_message("-err Recv interrupted by a signal");
        return ReceiveEnd::interrupted;
    case WaitStatus::query_failed:
        if (!describe_tls_failure(conn)) set_ioctl_failed(conn, wait.error);
        return ReceiveEnd::failed;
    case WaitStatus::data:
        break;
    }
    return ReceiveEnd::done;
}

}  // namespace

WaitResult wait_for_data(Connection& conn, int limit_ms, LimitCheck check)
{
    platform::Clock& clock = conn.clock();
    platform::Transport& socket = conn.socket();
    const std::int64_t start = clock.now_ms();
    auto limit_reached = [&] { return limit_ms != kNoLimit && clock.now_ms() - start >= limit_ms; };
    for (;;) {
        if (check == LimitCheck::give_up_at_limit && limit_reached()) return {WaitStatus::timed_out};
        platform::IoResult count = socket.readable_count();
        if (!count.ok()) return {WaitStatus::query_failed, 0, count.error};
        if (count.value > 0) return {WaitStatus::data, count.value};
        if (check == LimitCheck::ask_at_limit && limit_reached()) return {WaitStatus::timed_out};
        platform::WaitOutcome woke = socket.wait_readable(kWaitStepMs);
        switch (woke.readiness) {
        case platform::Readiness::readable:
            return {WaitStatus::data, woke.count};
        case platform::Readiness::closed:
            return {WaitStatus::closed};
        case platform::Readiness::interrupted:
            return {WaitStatus::interrupted};
        case platform::Readiness::failed:
            return {WaitStatus::query_failed, 0, woke.error};
        case platform::Readiness::quiet:
            break;
        }
    }
}

ReceiveEnd receive_until_done(Connection& conn, ReadKind kind, ReceiveConsumer& consumer)
{
    const int limit_ms = limit_of(conn, kind);
    for (;;) {
        WaitResult wait = wait_for_data(conn, limit_ms, check_of(kind));
        if (wait.status != WaitStatus::data) return end_of_wait(conn, kind, wait);
        std::span<char> room = consumer.room();
        std::size_t size = std::min(static_cast<std::size_t>(wait.count), room.size());
        platform::IoResult got = conn.socket().receive(room.data(), size);
        if (!got.ok()) {
            describe_receive_failure(conn, kind, got);
            return ReceiveEnd::failed;
        }
        // A transport hands over no bytes only at the end of the stream.
        if (got.value == 0) return end_of_wait(conn, kind, {WaitStatus::closed});
        switch (consumer.take(static_cast<std::size_t>(got.value))) {
        case ReceiveConsumer::Step::done:
            return ReceiveEnd::done;
        case ReceiveConsumer::Step::failed:
            return ReceiveEnd::failed;
        case ReceiveConsumer::Step::more:
            break;
        }
    }
}

}  // namespace velkox
