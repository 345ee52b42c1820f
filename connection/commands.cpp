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
    platform::IoResult closed = conn.socket().close();
    conn.transport.reset();
    if (closed.ok()) return true;
    set_close_failed(conn, closed.error, number);
    return false;
}

}  // namespace

bool close_connection(Connection& conn)
{
    if (!conn.connect_called) return false;
    conn.clear_message();
    return close_socket(conn);
}

bool run_command(Connection& conn, std::string_view command)
{
    return conn.connect_called && send_command(conn, command);
}

bool send_command_nowait(Connection& conn, std::string_view command)
{
    if (!conn.connect_called) return false;
    long line_length = compose_command(conn, command);
    return line_length >= 0 && send_raw(conn, line_length);
}

bool disconnect(Connection& conn)
{
    if (!conn.connect_called) return false;
    conn.clear_message();
    bool quit_accepted = send_command(conn, "QUIT");
    // QUIT's failure stays the message unless the close fails as well.
    close_socket(conn);
    return quit_accepted;
}

}  // namespace velkox
