// Filling a script's stems from what an operation read.
#pragma once

#include <string_view>

#include "connection/connection.h"
#include "platform/rexx_api.h"

namespace velkox {

// A script's multi-line command: drops the stem, reads the reply and sets
// stem.1 ... stem.n to its lines and stem.0 to n (0 after a refusal, the
// lines received so far after a failure).
bool run_command_into_stem(Connection& conn, platform::VariablePool& variables,
                           std::string_view command, std::string_view stem);

}  // namespace velkox
