#include "connection/connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace velkox {

namespace {
platform::NoSocket no_socket;
}

platform::Transport& Connection::socket()
{
    return transport ? *transport : no_socket;
}

platform::Platform& Connection::system()
{
    return platform ? *platform : platform::system_platform();
}

std::string_view Connection::quoted_message() const
{
    return {buffer, strnlen(buffer, kQuotedMax)};
}

void Connection::vcompose(MessageLength rule, const char* format, va_list args)
{
    // Format into a text of its own first: the arguments may point into the buffer.
    va_list measure;
    va_copy(measure, args);
    int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(static_cast<std::size_t>(std::max(needed, 0)), '\0');
    if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    std::size_t kept = std::min(text.size(), static_cast<std::size_t>(kBufferCapacity - 1));
    std::memcpy(buffer, text.data(), kept);
    buffer[kept] = '\0';
    length = static_cast<int>(kept) + (rule == MessageLength::with_nul ? 1 : 0);
    length_rule = rule;
}

void Connection::compose(MessageLength rule, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vcompose(rule, format, args);
    va_end(args);
}

void Connection::set_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vcompose(MessageLength::with_nul, format, args);
    va_end(args);
}

void Connection::set_reply_line(std::size_t line_length)
{
    length = static_cast<int>(line_length);
    length_rule = MessageLength::without_nul;
}

void Connection::set_reply_line(std::string_view line)
{
    std::size_t kept = std::min(line.size(), static_cast<std::size_t>(kBufferCapacity - 1));
    std::memcpy(buffer, line.data(), kept);
    buffer[kept] = '\0';
    set_reply_line(kept);
}

Connection& process_connection()
{
    // Zero-initialised static storage: costs nothing until first touched.
    constinit static Connection connection;
    return connection;
}

void quote_message(Connection& conn, const char* label)
{
    std::string_view quoted = conn.quoted_message();
    conn.set_message("%s: %.*s", label, static_cast<int>(quoted.size()), quoted.data());
}

void set_ioctl_failed(Connection& conn, int error)
{
    conn.set_message("-err ioctl failed (error code %d, socket %x)", error,
                     static_cast<unsigned>(conn.socket_number()));
}

void set_close_failed(Connection& conn, int error, int socket_number)
{
    conn.set_message("-err soclose failed (error code %d, socket %x)", error,
                     static_cast<unsigned>(socket_number));
}

}  // namespace velkox
