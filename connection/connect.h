// The steps every connect takes, whatever the protocol spoken after them:
// the TCP connection with its failure texts, the trace the settings ask
// for, and closing a socket that failed before TLS was up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "connection/connection.h"
#include "connection/settings.h"

namespace velkox {

// What a connect was given: where, and who logs in.
struct Account {
    const char* host;
    std::uint16_t port;
    std::string_view user;
    std::string_view secret;  // the password, or the access token
};

// "host port N", as texts name where a connect went.
std::string where(const char* host, std::uint16_t port);

// Refuses (with its message) a host name too long for the texts that
// quote it.
bool host_name_fits(Connection& conn, const char* host);

// Refuses (with its message) plain text to a port that wants TLS from the
// first byte, POP3S's 995 and SMTPS's 465: such a server waits for a
// handshake and says nothing, and the connect would wait out the whole
// reply limit before failing without a word of why.
bool port_fits_security(Connection& conn, Security security, std::uint16_t port);

// Connects to host and port under the connect limit, closing a socket left
// from an earlier connect first: from the source address and through the
// SOCKS5 proxy the settings name, if any (the proxy's connect and its whole
// exchange under the one limit). A failure leaves its message.
bool open_connection(Connection& conn, const Settings& settings, const char* host, std::uint16_t port);

// Opens the trace the settings name (none when they name no file), from
// this connect on; false with a message when it cannot be opened.
bool open_trace(Connection& conn, const Settings& settings);
void trace_connected(Connection& conn, const char* host, std::uint16_t port);

// After a failed connect: traces why, and closes the socket when it was
// meant to be secure, so that nothing goes out in clear; only a socket
// with TLS up whose failure came in the login (past_greeting) is kept for
// the script to close.
void end_failed_connect(Connection& conn, const Settings& settings, bool past_greeting);

// Closes the socket; afterwards the connection has no socket (-1). A
// failure leaves its message; close_connection clears the message first,
// close_connection_keeping leaves the outcome before it in place when the
// close goes well.
bool close_connection(Connection& conn);
bool close_connection_keeping(Connection& conn);

}  // namespace velkox
