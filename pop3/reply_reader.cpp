#include "pop3/reply_reader.h"

#include "connection/reply_scanner.h"
#include "connection/sending.h"

namespace velkox {

namespace {

class ReplyLineConsumer final : public ReceiveConsumer {
public:
    // The line and its CR LF fit the buffer's capacity with a NUL.
    ReplyLineConsumer() : scanner_(kBufferCapacity - 3) {}

    Step take(std::string_view bytes, std::size_t& used) override
    {
        used = scanner_.feed(bytes);
        return scanner_.complete() ? Step::done : Step::more;
    }
    const ReplyLineScanner& scanner() const { return scanner_; }

private:
    ReplyLineScanner scanner_;
};

}  // namespace

bool reply_accepts(std::string_view line, ReplyRule rule)
{
    if (rule == ReplyRule::acceptance_begins_with_plus) return line.starts_with('+');
    return !line.starts_with('-');
}

bool read_reply_line(Connection& conn, ReadKind kind, ReplyRule rule)
{
    ReplyLineConsumer consumer;
    ReceiveEnd end = receive_until_done(conn, kind, consumer);
    // A line too long is read on to its end and dropped, so that the next
    // command reads its own reply.
    if (consumer.scanner().too_long()) {
        conn.set_message("-err Reply line too long");
        return false;
    }
    if (end != ReceiveEnd::done) return false;
    const std::string& line = consumer.scanner().line();
    if (conn.trace) conn.trace->received(line, conn.secret_exchange && (line == "+" || line.starts_with("+ ")));
    conn.set_reply_line(line, reply_accepts(line, rule) ? Verdict::accepted : Verdict::refused);
    return true;
}

bool send_command(Connection& conn, std::string_view command, ReplyRule rule)
{
    return send_command_line(conn, command) && read_reply_line(conn, ReadKind::reply_line, rule) &&
           conn.outcome.succeeded();
}

bool send_command_arg(Connection& conn, std::string_view command, std::string_view argument, ReplyRule rule)
{
    return send_command_line_with_argument(conn, command, argument) &&
           read_reply_line(conn, ReadKind::reply_line, rule) && conn.outcome.succeeded();
}

}  // namespace velkox
