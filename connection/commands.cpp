#include "connection/commands.h"

#include <cstring>
#include <string>

#include "connection/reply_reader.h"

namespace velkox {

bool close_connection(Connection& conn)
{
    if (!conn.buffer_allocated) return false;
    conn.clear_message();
    int number = conn.socket_number();
    platform::IoResult closed = conn.socket().close();
    conn.transport.reset();
    if (closed.ok()) return true;
    conn.set_message("-err soclose failed (error code %d, socket %x)", closed.error,
                     static_cast<unsigned>(number));
    return false;
}

bool run_command(Connection& conn, std::string_view command)
{
    return conn.buffer_allocated && send_command(conn, command);
}

bool send_command_nowait(Connection& conn, std::string_view command)
{
    if (!conn.buffer_allocated) return false;
    long line_length = compose_command(conn, command);
    return line_length >= 0 && send_raw(conn, line_length);
}

bool disconnect(Connection& conn)
{
    if (!conn.buffer_allocated) return false;
    conn.clear_message();
    if (send_command(conn, "QUIT")) {
        close_connection(conn);
        return true;
    }
    // The close clears the message: keep QUIT's failure to hand it back.
    std::string quit_failure(conn.buffer, static_cast<std::size_t>(conn.length));
    int quit_length = conn.length;
    if (close_connection(conn)) {
        std::memcpy(conn.buffer, quit_failure.data(), quit_failure.size());
        conn.buffer[quit_failure.size()] = '\0';
        conn.length = quit_length;
    }
    return false;
}

}  // namespace velkox
