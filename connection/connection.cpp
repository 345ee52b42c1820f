#include "connection/connection.h"

#include <cstdarg>
#include <cstdio>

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

void Connection::set_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) n = 0;
    if (n > kBufferCapacity - 1) n = kBufferCapacity - 1;
    length = n + 1;
}

Connection& process_connection()
{
    // Zero-initialised static storage: costs nothing until first touched.
    static Connection connection;
    return connection;
}

WaitResult wait_for_data(Connection& conn, int limit_ms, bool ask_at_limit)
{
    platform::Clock& clock = conn.clock();
    platform::Transport& socket = conn.socket();
    const std::int64_t start = clock.now_ms();
    auto limit_reached = [&] { return limit_ms >= 0 && clock.now_ms() - start >= limit_ms; };
    bool was_readable = false;
    for (;;) {
        if (!ask_at_limit && limit_reached()) return {WaitStatus::timed_out};
        platform::IoResult count = socket.readable_count();
        if (!count.ok()) return {WaitStatus::query_failed, 0, count.error};
        if (count.value > 0) return {WaitStatus::data, count.value};
        if (was_readable) return {WaitStatus::closed};
        if (ask_at_limit && limit_reached()) return {WaitStatus::timed_out};
        was_readable = socket.wait_readable(500);
    }
}

void set_ioctl_failed(Connection& conn, int error)
{
    conn.set_message("-err ioctl failed (error code %d, socket %x)", error,
                     static_cast<unsigned>(conn.socket_number()));
}

void set_recv_failed(Connection& conn, long rc, int error)
{
    conn.set_message("-err Recv failed (rc %ld, error code %d, socket %x)", rc, error,
                     static_cast<unsigned>(conn.socket_number()));
}

void set_closed_by_server(Connection& conn)
{
    conn.set_message("-err Connection closed by server");
}

}  // namespace velkox
