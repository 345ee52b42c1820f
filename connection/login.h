// Connecting to the server and logging in.
#pragma once

#include <cstdint>
#include <string_view>

#include "connection/connection.h"
#include "connection/settings.h"

namespace velkox {

// What VelkoConnect was given.
struct Account {
    const char* host;
    std::uint16_t port;
    std::string_view user;
    std::string_view secret;  // the password, or the access token
};

// Takes the settings, connects (with TLS as they ask), reads the greeting
// and logs in. The outcome is then the server's final login reply, or what
// went wrong; after a failure on a connection meant to be secure, the
// socket is closed.
bool connect_and_login(Connection& conn, const Settings& settings, const Account& account);

}  // namespace velkox
