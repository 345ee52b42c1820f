// What the authorization server's JSON answers say (RFC 6749 section 5,
// RFC 8628 section 3.2), read apart from any I/O.
#pragma once

#include <string>
#include <string_view>

namespace velkox::oauth {

// What an answer is: the grant asked for, an error object, or neither.
enum class ReplyShape { grant, error, unusable };

struct ReplyError {
    std::string code;         // "invalid_grant", "authorization_pending", ...
    std::string description;  // error_description, when the server gave one
};

// A token endpoint's grant (RFC 6749 section 5.1).
struct TokenGrant {
    std::string access_token;
    std::string refresh_token;  // empty when the server sent none
    long expires_in = 0;        // seconds; 0 when the server did not say
};

struct TokenReply {
    ReplyShape shape = ReplyShape::unusable;
    TokenGrant grant;
    ReplyError error;
};

// A device authorization endpoint's grant (RFC 8628 section 3.2).
struct DeviceGrant {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;  // Google names it verification_url
    long expires_in = 0;
    long interval = 5;  // the RFC's default when the server names none
};

struct DeviceReply {
    ReplyShape shape = ReplyShape::unusable;
    DeviceGrant grant;
    ReplyError error;
};

TokenReply read_token_reply(std::string_view body);
DeviceReply read_device_reply(std::string_view body);

// What an error means for the client.
enum class ErrorMeaning {
    pending,    // authorization_pending: ask again after the interval
    slow_down,  // ask again, 5 seconds more between polls from now on
    declined,   // access_denied
    expired,    // expired_token: the device code ran out
    revoked,    // invalid_grant: the refresh token or code is no longer good
    other,
};

ErrorMeaning meaning_of(std::string_view error_code);

}  // namespace velkox::oauth
