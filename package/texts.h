// The script's texts of velkox's own failures, composed from their kinds
// and details (connection/outcome.h declares compose_text).
#pragma once

#include <string_view>

#include "connection/outcome.h"

namespace velkox {

// Whether the table words this kind.
bool has_words(Failure kind);

// A stand-in name for a kind the table does not word.
std::string_view failure_name(Failure kind);

}  // namespace velkox
