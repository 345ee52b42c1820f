// Composing command lines and sending them under the send limit.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "connection/connection.h"

namespace velkox {

// Sends bytes before the send deadline; a failure leaves its message.
bool send_bytes(Connection& conn, std::string_view bytes);

// Sends the parts joined and ended by CR LF, as one command line. Refuses,
// with a message and before sending anything, a line that would not fit or
// holds a CR or LF of its own.
bool send_line(Connection& conn, std::initializer_list<std::string_view> parts);
// The same, of which a trace shows only the first shown characters (the
// rest is a secret: a password, an AUTH response, an APOP digest).
bool send_secret_line(Connection& conn, std::initializer_list<std::string_view> parts, std::size_t shown);
// The same checks and trace, the line added to a flight that goes out with
// one send_bytes: commands that may travel together (POP3 PIPELINING).
bool add_secret_line(Connection& conn, std::string& flight, std::initializer_list<std::string_view> parts,
                     std::size_t shown);
bool send_command_line(Connection& conn, std::string_view command);
bool send_command_line_with_argument(Connection& conn, std::string_view command, std::string_view argument);

}  // namespace velkox
