// What a sign-in step or a token request came to: a kind and the details a
// text needs. package/hand_back_oauth turns it into the script's text; no
// secret (token, code, verifier, client secret) is ever put in here except
// the access token a successful VelkoOAuthToken hands back.
#pragma once

#include <string>

namespace velkox::oauth {

enum class ResultKind {
    // successes
    device_started,    // value: the address to open, detail: the code to enter
    browser_started,   // value: the address to open
    signed_in,         // number: seconds the access token lasts
    access_token,      // value: the token
    // failures
    unknown_provider,   // value: the name given
    incomplete_provider,  // value: the stem, detail: the endpoint it lacks
    file_unsafe,        // path; group or others may read it, or another user owns it
    file_unreadable,    // path, error
    file_unwritable,    // path, error
    file_malformed,     // path
    lock_failed,        // path, error
    nothing_begun,      // path: no VelkoOAuthStart pending in it
    not_signed_in,      // path: no tokens in it
    no_refresh_token,   // path
    endpoint_unreached,  // endpoint, detail: why (in curl's words)
    endpoint_unusable,   // endpoint, number: the HTTP status
    endpoint_error,      // endpoint, value: the error code, detail: its description
    user_declined,       // endpoint (access_denied)
    code_expired,        // endpoint (expired_token)
    grant_invalid,       // endpoint (invalid_grant)
    state_mismatch,      // the redirect does not belong to this sign-in
    redirect_refused,    // value: the error the redirect carried, detail: its description
    listen_failed,       // number: the port, error
    timed_out,           // number: the seconds waited
    interrupted,
};

struct Result {
    ResultKind kind = ResultKind::interrupted;
    std::string value;
    std::string detail;
    std::string path;
    std::string endpoint;
    long number = 0;
    int error = 0;  // the system's error number

    bool succeeded() const
    {
        return kind == ResultKind::device_started || kind == ResultKind::browser_started ||
               kind == ResultKind::signed_in || kind == ResultKind::access_token;
    }
};

}  // namespace velkox::oauth
