#include "pop3/commands.h"

#include "connection/connect.h"

#include "pop3/reply_reader.h"
#include "connection/sending.h"

namespace velkox {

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
    if (close_connection_keeping(conn) || quit_accepted) conn.outcome = quit;
    return quit_accepted;
}

}  // namespace velkox
