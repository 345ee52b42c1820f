#include "connection/receive_loop.h"

#include <algorithm>

namespace velkox {

namespace {

// A TLS stream names what went wrong above the socket (an alert, a bad record).
bool describe_tls_failure(Connection& conn)
{
    std::string_view reason = conn.socket().failure_reason();
    if (reason.empty()) return false;
    conn.fail(Failure::tls_error, {.reason = std::string(reason)});
    return true;
}

void describe_receive_failure(Connection& conn, ReadKind kind, int error)
{
    if (describe_tls_failure(conn)) return;
    // Without a socket the wait fails before anything is received: the
    // text scripts have always seen for that names the readiness query.
    if (!conn.transport) {
        conn.fail(Failure::recv_no_socket, {.error = error, .socket = conn.socket_number()});
        return;
    }
    if (kind == ReadKind::raw)
        conn.fail(Failure::recv_raw_failed, {.error = error});
    else
        conn.fail(Failure::recv_failed, {.error = error, .socket = conn.socket_number()});
}

ReceiveEnd end_of_receive(Connection& conn, ReadKind kind, const platform::Io& got)
{
    switch (got.status) {
    case platform::IoStatus::timed_out:
        conn.fail(Failure::recv_timed_out, {.limit_ms = limit_of(conn, kind)});
        return ReceiveEnd::timed_out;
    case platform::IoStatus::closed:
        // A server that refused and then closed has said why.
        if (!conn.last_refusal.empty())
            conn.fail(Failure::recv_closed_after_refusal, {.reason = conn.last_refusal});
        else
            conn.fail(Failure::recv_closed);
        return ReceiveEnd::closed;
    case platform::IoStatus::interrupted:
        // The reply may still come and would answer the next call: the
        // script should close the connection.
        conn.fail(Failure::recv_interrupted);
        return ReceiveEnd::interrupted;
    case platform::IoStatus::failed:
        describe_receive_failure(conn, kind, got.error);
        return ReceiveEnd::failed;
    case platform::IoStatus::done:
        break;
    }
    return ReceiveEnd::done;
}

// Silence counts afresh after every piece for a multi-line reply; every
// other read has one budget from its start.
bool limit_counts_silence(ReadKind kind)
{
    return kind == ReadKind::retrieval;
}

// Splits what arrives into lines and hands each whole one to the rule.
class LinesConsumer final : public ReceiveConsumer {
public:
    LinesConsumer(Connection& conn, const LineShape& shape, ReplyEnd& rule)
        : conn_(conn), shape_(shape), rule_(rule), splitter_(shape.capacity, shape.ends)
    {
    }

    Step take(std::string_view bytes, std::size_t& used) override
    {
        used = 0;
        while (used < bytes.size()) {
            used += splitter_.feed(bytes.substr(used));
            if (splitter_.too_long() && !shape_.read_on_when_too_long) return too_long();
            if (!splitter_.complete()) return Step::more;
            if (splitter_.too_long()) return too_long();
            ReplyEnd::Step step = rule_.line(splitter_.line());
            splitter_.next_line();
            if (step == ReplyEnd::Step::done) return Step::done;
            if (step == ReplyEnd::Step::failed) return Step::failed;
        }
        return Step::more;
    }

    bool too_long_seen() const { return splitter_.too_long(); }
    Step too_long()
    {
        conn_.fail(shape_.too_long);
        return Step::failed;
    }

private:
    Connection& conn_;
    const LineShape& shape_;
    ReplyEnd& rule_;
    LineSplitter splitter_;
};

}  // namespace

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

ReceiveEnd receive_lines(Connection& conn, ReadKind kind, const LineShape& shape, ReplyEnd& rule)
{
    LinesConsumer consumer(conn, shape, rule);
    ReceiveEnd end = receive_until_done(conn, kind, consumer);
    // A line too long is read on to its end and dropped, so that the next
    // command reads its own reply; cut off before its end, it is still the
    // reason.
    if (end != ReceiveEnd::done && consumer.too_long_seen()) {
        consumer.too_long();
        return ReceiveEnd::failed;
    }
    return end;
}

bool bytes_waiting(Connection& conn)
{
    ReadAhead& ahead = conn.read_ahead;
    if (!ahead.pending().empty()) return true;
    if (!conn.transport) return false;
    char* room = ahead.room();
    platform::Io got = conn.socket().receive(room, ahead.room_size(), conn.deadline_after(0));
    if (got.ok()) ahead.commit(got.bytes);
    return got.ok() && got.bytes > 0;
}

ReceiveEnd receive_until_done(Connection& conn, ReadKind kind, ReceiveConsumer& consumer)
{
    const int limit_ms = limit_of(conn, kind);
    platform::Deadline deadline = conn.deadline_after(limit_ms);
    ReadAhead& ahead = conn.read_ahead;
    for (;;) {
        std::string_view pending = ahead.pending();
        if (!pending.empty()) {
            std::size_t used = 0;
            ReceiveConsumer::Step step = consumer.take(pending, used);
            ahead.consume(std::min(used, pending.size()));
            if (step == ReceiveConsumer::Step::done) return ReceiveEnd::done;
            if (step == ReceiveConsumer::Step::failed) return ReceiveEnd::failed;
        }
        char* room = ahead.room();
        platform::Io got = conn.socket().receive(room, ahead.room_size(), deadline);
        if (!got.ok()) return end_of_receive(conn, kind, got);
        ahead.commit(got.bytes);
        if (limit_counts_silence(kind)) deadline = conn.deadline_after(limit_ms);
    }
}

}  // namespace velkox
