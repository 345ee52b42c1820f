// The authorization servers velkox knows by name, and what a provider is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "oauth/encoding.h"

namespace velkox::oauth {

struct Provider {
    std::string name;
    std::string token_endpoint;
    // The device flow (RFC 8628) when there is a device endpoint, else the
    // browser flow with a loopback redirect (RFC 8252).
    std::string device_endpoint;
    std::string authorize_endpoint;
    std::string scope;  // the default scope
    FormFields authorize_extras;  // more fields of the browser's address
};

// "google", "microsoft", "microsoft:TENANT" (any case); nothing for others.
std::optional<Provider> known_provider(std::string_view name);

}  // namespace velkox::oauth
