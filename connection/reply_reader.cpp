#include "connection/reply_reader.h"

#include <cstring>

#include "connection/reply_scanner.h"
#include "connection/sending.h"

namespace velkox {

namespace {

constexpr char kTooLong[] = "-err Reply line too long";
// Where the rest of a line too long is received to be dropped: past the message.
constexpr std::size_t kDropFrom = 64;

class ReplyLineConsumer final : public ReceiveConsumer {
public:
    explicit ReplyLineConsumer(Connection& conn)
        : conn_(conn), scanner_(conn.buffer, static_cast<std::size_t>(conn.capacity()))
    {
    }

    std::span<char> room() override
    {
        if (too_long_) return {conn_.buffer + kDropFrom, static_cast<std::size_t>(conn_.capacity()) - kDropFrom};
        return {scanner_.free_space(), scanner_.room()};
    }

    // A line too long for the buffer is read on to its end and dropped, so
    // that the next command reads its own reply.
    Step take(std::size_t n) override
    {
        if (too_long_) return std::memchr(conn_.buffer + kDropFrom, '\n', n) ? Step::failed : Step::more;
        scanner_.commit(n);
        if (scanner_.complete()) return Step::done;
        if (scanner_.room() > 0) return Step::more;
        too_long_ = true;
        conn_.set_message(kTooLong);
        return Step::more;
    }

    bool too_long() const { return too_long_; }

    std::size_t line_length() const { return scanner_.line_length(); }
    std::size_t bytes_after_reply() const { return scanner_.received() - scanner_.reply_end(); }

private:
    Connection& conn_;
    ReplyLineScanner scanner_;
    bool too_long_ = false;
};

bool send_line_and_read_reply(Connection& conn, long line_length)
{
    if (line_length < 0) return false;
    if (!send_raw(conn, line_length)) return false;
    if (!read_reply_line(conn)) return false;
    return conn.buffer[0] != '-';
}

}  // namespace

bool read_reply_line(Connection& conn, ReadKind kind, std::size_t* bytes_after)
{
    ReplyLineConsumer consumer(conn);
    ReceiveEnd end = receive_until_done(conn, kind, consumer);
    if (consumer.too_long()) conn.set_message(kTooLong);  // however the drop ended
    if (end != ReceiveEnd::done) return false;
    conn.set_reply_line(consumer.line_length());
    if (bytes_after) *bytes_after = consumer.bytes_after_reply();
    return true;
}

bool send_command(Connection& conn, std::string_view command)
{
    return send_line_and_read_reply(conn, compose_command(conn, command));
}

bool send_command_arg(Connection& conn, std::string_view command, std::string_view argument)
{
    return send_line_and_read_reply(conn, compose_command_with_argument(conn, command, argument));
}

}  // namespace velkox
