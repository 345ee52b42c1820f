// Reading one-line replies, and the commands that are answered by one.
#pragma once

#include <string_view>

#include "connection/receive_loop.h"

namespace velkox {

// Reads one reply line into the connection buffer: the message becomes the
// line without its line end and the length its character count. The kind
// of read (reply_line or mail_verdict) sets the limit of the silence. With
// bytes_after, the count of bytes received after the reply's line end.
bool read_reply_line(Connection& conn, ReadKind kind = ReadKind::reply_line,
                     std::size_t* bytes_after = nullptr);

// Sends command CR LF and reads the reply; false also when the reply is a
// refusal (begins with "-").
bool send_command(Connection& conn, std::string_view command);

// Sends command SP argument CR LF and reads the reply.
bool send_command_arg(Connection& conn, std::string_view command, std::string_view argument);

}  // namespace velkox
