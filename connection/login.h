// Connecting to the server and logging in with USER and PASS.
#pragma once

#include <cstdint>

#include "connection/connection.h"
#include "connection/settings.h"

namespace velkox {

// Creates the connection buffer on first use, connects (with TLS as the
// settings ask), reads the greeting and logs in. The message is then the
// reply to PASS, or what went wrong.
bool connect_and_login(Connection& conn, const Settings& settings, const char* host,
                       std::uint16_t port, const char* user, const char* password);

}  // namespace velkox
