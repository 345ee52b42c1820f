// Sending from the connection buffer and reading one-line replies.
#pragma once

#include <string_view>

#include "connection/connection.h"

namespace velkox {

constexpr int kReplyLimitMs = 30'000;

// Sends the first count bytes of the connection buffer.
bool send_raw(Connection& conn, long count);

// Reads one reply line into the connection buffer: the message becomes the
// line without its line end and the length its character count. Waits at
// most 30 s of silence, or without limit when unlimited is set.
bool read_reply_line(Connection& conn, bool unlimited);

// Sends command CR LF and reads the reply; false also when the reply is a
// refusal (begins with "-").
bool send_command(Connection& conn, std::string_view command);

// Sends command SP argument CR LF and reads the reply.
bool send_command_arg(Connection& conn, std::string_view command, std::string_view argument);

// Composes command CR LF (or command SP argument CR LF) into the buffer;
// returns its length, or -1 with a message when it would not fit.
long compose_command(Connection& conn, std::string_view command, std::string_view argument = {},
                     bool with_argument = false);

}  // namespace velkox
