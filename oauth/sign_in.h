// The three OAuth 2.0 operations behind VelkoOAuthStart, VelkoOAuthFinish
// and VelkoOAuthToken: they read and write the token file, talk to the
// authorization server and hand back a Result.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "oauth/loopback.h"
#include "oauth/providers.h"
#include "oauth/result.h"
#include "platform/platform.h"

namespace velkox::oauth {

// What a browser sign-in keeps from VelkoOAuthStart to VelkoOAuthFinish in
// one process: the socket its redirect comes to, so that the port stays
// velkox's in between.
struct BrowserRedirect {
    std::string path;  // the token file it is for
    RedirectListener listener;
};

// What the script's settings and the process's state give the operations.
struct Context {
    platform::Clock& clock;
    std::string ca_file;     // VelkoOption OAUTHCAFILE; empty: the system's store
    int connect_limit_ms;    // CONNECTTIMEOUT
    int request_limit_ms;    // REPLYTIMEOUT: for each request as a whole, beyond the connect
    std::string trace_path;  // VelkoOption TRACE; empty: none
    std::unique_ptr<BrowserRedirect>& redirect;  // the process's, kept by the package
};

struct Client {
    std::string id;
    std::string secret;  // empty: a public client
    std::string scope;   // empty: the provider's
};

// Begins a sign-in: asks the device endpoint for a code, or makes the
// browser's address and listens for its redirect; what the rest needs goes
// into the file.
Result start_sign_in(const Context& context, const std::string& path, const Provider& provider,
                     const Client& client);

// Waits for the user (at most seconds, when given) and stores the tokens.
Result finish_sign_in(const Context& context, const std::string& path, std::optional<long> seconds);

// The access token, renewed with the refresh token when it has under five
// minutes left.
Result access_token(const Context& context, const std::string& path);

// How long VelkoOAuthFinish waits for the browser when not told.
constexpr long kBrowserWait_s = 300;

}  // namespace velkox::oauth
