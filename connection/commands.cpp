#include "connection/commands.h"

#include "connection/reply_reader.h"
#include "connection/sending.h"

namespace velkox {

namespace {

// Closes the socket and forgets it whatever the outcome; a failure leaves
// its message.
bool close_socket(Connection& conn)
{
    int number = conn.socket_number();
    bool had_socket = conn.transport != nullptr;
    platform::Io closed = conn.socket().close(conn.deadline_after(conn.limits.send_ms));
    conn.drop_socket();
    if (closed.ok()) return true;
    set_close_failed(conn, closed.error, number);
    if (!had_socket)
        conn.outcome.readable = "-err no socket to close: the last connect failed, or the socket is closed already";
    return false;
}

}  // namespace

bool close_connection(Connection& conn)
{
    conn.clear_message();
    return close_socket(conn);
}

bool run_command(Connection& conn, std::string_view command)
{
    return send_command(conn, command);
}

bool send_command_nowait(Connection& conn, std::string_view command)
{
    return send_command_line(conn, command);
}

bool disconnect(Connection& conn)
{
    conn.clear_message();
    bool quit_accepted = send_command(conn, "QUIT");
    // QUIT's failure stays the message unless the close fails as well.
    Outcome quit = conn.outcome;
    if (close_socket(conn) || quit_accepted) conn.outcome = quit;
    return quit_accepted;
}

}  // namespace velkox
