// The secrets of the lines a script sends a POP3 server itself
// (VelkoSendCommand): what the trace may show of them.
#pragma once

#include <cstddef>
#include <string_view>

#include "connection/connection.h"

namespace velkox {

// How much of a line a script sends itself the trace may show: up to the
// password of PASS, the digest of APOP, the response of AUTH (npos: all).
std::size_t script_secret_shown(std::string_view line);
// Whether a script's line starts an AUTH exchange, whose lines are secret
// until the server's final reply.
bool starts_auth_exchange(std::string_view line);

// POP3's rule, as the connection applies it to a script's lines.
extern const ScriptSecrets kPop3ScriptSecrets;

}  // namespace velkox
