/*
 * Builds the endpoint addresses and the default scope of the providers known by name.
 * known_provider matches the name without regard to case and checks a Microsoft tenant before it
 * becomes part of an address. An empty device endpoint in the result makes start_sign_in take the
 * browser flow.
 */
#include "oauth/providers.h"

#include <algorithm>
#include <cctype>

namespace velkox::oauth {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Google's device endpoint (https://oauth2.googleapis.com/device/code)
// answers invalid_scope for the mail scope: Google signs in in the browser.
Provider google()
{
    return {"google",
            "https://oauth2.googleapis.com/token",
            "",
            "https://accounts.google.com/o/oauth2/v2/auth",
            "https://mail.google.com/",
            {{"access_type", "offline"}}};
}

// A tenant is a directory's name or id, or common, organizations, consumers.
bool tenant_name(std::string_view tenant)
{
    // The tenant becomes a path segment, so a slash or a question mark must not get in:
    // "my-org.example" passes, "a/b" and an empty name do not.
    return !tenant.empty() && tenant.size() <= 100 && std::all_of(tenant.begin(), tenant.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

Provider microsoft(std::string_view tenant)
{
    const std::string base = "https://login.microsoftonline.com/" + std::string(tenant) + "/oauth2/v2.0/";
    return {"microsoft:" + std::string(tenant),
            base + "token",
            base + "devicecode",
            base + "authorize",
            "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send offline_access",
            {}};
}

}  // namespace

std::optional<Provider> known_provider(std::string_view name)
{
    const std::string wanted = lower(name);
    if (wanted == "google") return google();
    if (wanted == "microsoft") return microsoft("common");
    constexpr std::string_view kMicrosoft = "microsoft:";
    // The prefix is matched in lower case, but the tenant is cut from the name as given and keeps
    // its case; lower() preserves the length, so the offset of 10 fits both.
    if (wanted.starts_with(kMicrosoft) && tenant_name(name.substr(kMicrosoft.size())))
        return microsoft(name.substr(kMicrosoft.size()));
    return std::nullopt;
}

}  // namespace velkox::oauth
