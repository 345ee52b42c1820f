// Composing command lines in the connection buffer and sending them.
#pragma once

#include <string_view>

#include "connection/connection.h"

namespace velkox {

// Sends the first count bytes of the connection buffer.
bool send_raw(Connection& conn, long count);

// Composes command CR LF into the buffer; returns its length, or -1 with a
// message when it would not fit or holds a CR or LF of its own.
long compose_command(Connection& conn, std::string_view command);
// The same for command SP argument CR LF.
long compose_command_with_argument(Connection& conn, std::string_view command,
                                   std::string_view argument);

}  // namespace velkox
