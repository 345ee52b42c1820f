#include "pop3/reply_reader.h"

#include "connection/sending.h"

namespace velkox {

namespace {

// A POP3 reply is its status line: the first line ends it.
class StatusLine final : public ReplyEnd {
public:
    Step line(std::string_view line) override
    {
        text.assign(line);
        return Step::done;
    }
    std::string text;
};

// The line and its CR LF fit the buffer's capacity with a NUL; a line too
// long is read on to its end and dropped, so that the next command reads
// its own reply.
constexpr LineShape kStatusLine{kBufferCapacity - 3, LineSplitter::Ends::pop3_status, true,
                                Failure::reply_line_too_long};

}  // namespace

bool reply_accepts(std::string_view line, ReplyRule rule)
{
    if (rule == ReplyRule::acceptance_begins_with_plus) return line.starts_with('+');
    return !line.starts_with('-');
}

bool read_reply_line(Connection& conn, ReadKind kind, ReplyRule rule)
{
    StatusLine status;
    if (receive_lines(conn, kind, kStatusLine, status) != ReceiveEnd::done) return false;
    const std::string& line = status.text;
    const bool challenge = line == "+" || line.starts_with("+ ");
    if (conn.trace) conn.trace->received(line, conn.secrets_in_flight() && challenge);
    // A script's AUTH ends with the server's final reply.
    if (!challenge) conn.script_auth = false;
    const bool accepted = reply_accepts(line, rule);
    conn.last_refusal = accepted ? std::string() : line.substr(0, kQuotedMax);
    conn.set_reply_line(line, accepted ? Verdict::accepted : Verdict::refused);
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
