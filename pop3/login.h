// Connecting to a POP3 server and logging in.
#pragma once

#include "connection/connect.h"
#include "connection/connection.h"
#include "connection/settings.h"
#include "pop3/session.h"

namespace velkox {

// Takes the settings, connects (with TLS as they ask), reads the greeting
// and logs in. The outcome is then the server's final login reply, or what
// went wrong; after a failure on a connection meant to be secure, the
// socket is closed.
// The session starts afresh and keeps what the server's CAPA said, when
// the login needed it.
bool connect_and_login(Connection& conn, Pop3Session& session, const Settings& settings, const Account& account);
bool connect_and_login(Connection& conn, const Settings& settings, const Account& account);

}  // namespace velkox
