// A script's POP3 commands, and QUIT.
#pragma once

#include <string_view>

#include "connection/connection.h"

namespace velkox {

// A script's command: sends command CR LF and reads the reply line; fails at
// once when the process never connected.
bool run_command(Connection& conn, std::string_view command);

// Sends command CR LF and reads nothing: the reply stays in the socket.
bool send_command_nowait(Connection& conn, std::string_view command);

// Sends QUIT, reads its reply and closes the socket whatever the reply. The
// outcome is QUIT's; when QUIT failed, its message is what stays behind,
// unless the close failed too.
bool disconnect(Connection& conn);

}  // namespace velkox
