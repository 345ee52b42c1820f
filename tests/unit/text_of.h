// The script's text of a fault found before anything is sent, as the
// package words it: for tests that check the texts of the byte logic.
#pragma once

#include <string>

#include "connection/outcome.h"

namespace velkox::testing {

inline std::string text_of(const Fault& fault)
{
    if (!fault) return {};
    Outcome failed;
    failed.verdict = Verdict::failed;
    failed.failure = fault.kind;
    failed.details = fault.details;
    return compose_text(failed).text;
}

}  // namespace velkox::testing
