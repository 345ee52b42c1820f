// Turning a connected socket into TLS: from the first byte, or after the
// command that asks for it (POP3's STLS, SMTP's STARTTLS).
#pragma once

#include "connection/connection.h"
#include "connection/settings.h"

namespace velkox {

// Starts TLS on the connected socket, verifying the server as host. A
// failure leaves its message and the plain socket in place.
bool start_tls(Connection& conn, const char* host, const Settings& settings);

// Starts TLS once the server has accepted the command that asks for it
// (STLS, STARTTLS). Any byte after that reply before the handshake fails
// the connect: it would be read as the TLS server's, though anyone on the
// path could have put it there. Every failure closes the socket.
bool start_tls_after_reply(Connection& conn, const char* host, const Settings& settings, const char* command);

}  // namespace velkox
