// Upgrading a POP3 connection with STLS (RFC 2595).
#pragma once

#include "connection/connection.h"
#include "connection/settings.h"

namespace velkox {

// Sends STLS after the greeting and starts TLS on its "+OK". A refusal, or
// any byte after that reply before the handshake (which would otherwise be
// read as a reply from the TLS server), fails the connect and closes the
// socket: nothing may go out in clear on a connection meant to be secure.
bool negotiate_stls(Connection& conn, const char* host, const Settings& settings);

}  // namespace velkox
