// VelkoOption's names and values: reading, checking and showing them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "package/script_settings.h"

namespace velkox {

// Hands back the option's value in force, and sets it to value when one is
// given. Names and keyword values are taken in any case and shown in upper
// case; paths and numbers are kept as given. No result (nothing changed)
// for an unknown name or a value the option does not take.
std::optional<std::string> exchange_option(ScriptSettings& settings, std::string_view name,
                                           std::optional<std::string_view> value);

}  // namespace velkox
