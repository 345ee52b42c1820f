#include "connection/reply_reader.h"

#include <algorithm>
#include <cstring>

#include "connection/reply_scanner.h"

namespace velkox {

bool send_raw(Connection& conn, long count)
{
    if (count <= 0) return true;
    if (conn.socket().send_all(conn.buffer, static_cast<std::size_t>(count)).ok()) return true;
    std::strcpy(conn.buffer, "-err Send failed");
    conn.length = 17;
    return false;
}

bool read_reply_line(Connection& conn, bool unlimited)
{
    ReplyLineScanner scanner(conn.buffer, static_cast<std::size_t>(conn.capacity));
    while (!scanner.complete()) {
        if (scanner.room() == 0) {
            conn.set_message("-err Reply line too long");
            return false;
        }
        WaitResult wait = wait_for_data(conn, unlimited ? -1 : kReplyLimitMs, false);
        switch (wait.status) {
        case WaitStatus::timed_out:
            conn.set_message("-err Recv timed out (%d)", kReplyLimitMs);
            return false;
        case WaitStatus::query_failed:
            set_ioctl_failed(conn, wait.error);
            return false;
        case WaitStatus::closed:
            set_closed_by_server(conn);
            return false;
        case WaitStatus::data:
            break;
        }
        std::size_t size = std::min(static_cast<std::size_t>(wait.count), scanner.room());
        platform::IoResult got = conn.socket().receive(scanner.free_space(), size);
        if (!got.ok()) {
            set_recv_failed(conn, got.value, got.error);
            return false;
        }
        scanner.commit(static_cast<std::size_t>(got.value));
    }
    conn.length = static_cast<int>(scanner.line_length());
    return true;
}

long compose_command(Connection& conn, std::string_view command, std::string_view argument,
                     bool with_argument)
{
    std::size_t size = command.size() + (with_argument ? 1 + argument.size() : 0);
    if (!Connection::fits(size)) {
        conn.set_message("-err command too long");
        return -1;
    }
    char* out = conn.buffer;
    out = std::copy(command.begin(), command.end(), out);
    if (with_argument) {
        *out++ = ' ';
        out = std::copy(argument.begin(), argument.end(), out);
    }
    *out++ = '\r';
    *out++ = '\n';
    *out = '\0';
    return static_cast<long>(out - conn.buffer);
}

namespace {

bool send_line_and_read_reply(Connection& conn, long line_length)
{
    if (line_length < 0) return false;
    if (!send_raw(conn, line_length)) return false;
    if (!read_reply_line(conn, false)) return false;
    return conn.buffer[0] != '-';
}

}  // namespace

bool send_command(Connection& conn, std::string_view command)
{
    return send_line_and_read_reply(conn, compose_command(conn, command));
}

bool send_command_arg(Connection& conn, std::string_view command, std::string_view argument)
{
    return send_line_and_read_reply(conn, compose_command(conn, command, argument, true));
}

}  // namespace velkox
