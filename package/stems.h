// Filling a script's stems from what an operation read.
#pragma once

#include <functional>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "connection/connection.h"
#include "mailfiles/retrieval_list.h"
#include "pop3/reply_lines.h"
#include "platform/rexx_api.h"

namespace velkox {

// A script's multi-line command: drops the stem, reads the reply and sets
// stem.1 ... stem.n to its lines and stem.0 to n (0 after a refusal, the
// lines received so far after a failure).
// seen, when given, gets the lines of a reply read whole.
bool run_command_into_stem(Connection& conn, platform::VariablePool& variables,
                           std::string_view command, std::string_view stem,
                           const std::function<void(const ReplyLines&)>& seen = {});

// Reads stem.1 ... stem.<count> once, as the entries of a retrieval list,
// their repeats marked. False with the connection's message set when an
// entry is missing or not an entry.
// stem.0 as a script sets it: digits only, at most nine of them (a billion
// entries, far beyond what a server or memory takes); nothing when it is
// not such a count.
std::optional<std::size_t> stem_count(const std::optional<std::string>& text);

bool read_list_entries(Connection& conn, platform::VariablePool& variables, std::string_view stem,
                       std::size_t count, RetrievalEntries& entries);

}  // namespace velkox
