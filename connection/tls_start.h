// Turning a connected socket into TLS: from the first byte, or after STLS.
#pragma once

#include "connection/connection.h"
#include "connection/settings.h"

namespace velkox {

// Starts TLS on the connected socket, verifying the server as host. A
// failure leaves its message and the plain socket in place.
bool start_tls(Connection& conn, const char* host, const Settings& settings);

// Sends STLS after the greeting and starts TLS on its "+OK". A refusal, or
// any byte after that reply before the handshake (which would otherwise be
// read as a reply from the TLS server), fails the connect.
bool negotiate_stls(Connection& conn, const char* host, const Settings& settings);

}  // namespace velkox
