// Downloading a multi-line reply (a retrieved message) into a mailbox file.
#pragma once

#include "connection/connection.h"

namespace velkox {

enum class MailboxMode { create, append };

// Reads the reply that a command sent without waiting left in the socket,
// skips its status line, undoes the dot-stuffing and writes each message
// line with CR LF into the file, up to the terminating "." line. Appending
// writes a separator line of twenty 0x01 first. True only when the whole
// message has reached the file.
bool retrieve_into_mailbox(Connection& conn, const char* path, MailboxMode mode);

}  // namespace velkox
