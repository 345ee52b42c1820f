/*
 * Turns the JSON bodies of the token and device endpoints into typed replies. Both readers go the
 * same way: parse to an object, look for an error, then fill the grant and name it one only if its
 * required fields are there; otherwise the shape stays unusable. The HTTP status plays no part
 * here, so callers check it themselves. meaning_of sorts the error codes by what the client can do
 * next.
 */
#include "oauth/replies.h"

#include <nlohmann/json.hpp>

namespace velkox::oauth {

namespace {

using nlohmann::json;

// The object the body holds, or null when it holds none.
json object_of(std::string_view body)
{
    // The last argument turns exceptions off: malformed or empty text gives a discarded value,
    // which is not an object and so ends as null.
    json value = json::parse(body.begin(), body.end(), nullptr, false);
    return value.is_object() ? value : json();
}

std::string text_field(const json& object, const char* name)
{
    // A field of another type counts as absent.
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count of seconds: a number, or a string of digits (some servers send one).
long seconds_field(const json& object, const char* name, long fallback)
{
    // 3600 and "3600" both give 3600; -5, 1.5 and "1h" give the fallback. The upper bound keeps
    // the value within a 32-bit long.
    auto it = object.find(name);
    if (it == object.end()) return fallback;
    if (it->is_number_integer() && it->get<long long>() >= 0 && it->get<long long>() < 100'000'000)
        return static_cast<long>(it->get<long long>());
    if (it->is_string()) {
        const std::string& digits = it->get_ref<const std::string&>();
        // Eight digits at most, so stol can neither overflow nor throw.
        if (!digits.empty() && digits.size() < 9 && digits.find_first_not_of("0123456789") == std::string::npos)
            return std::stol(digits);
    }
    return fallback;
}

// An error object has an "error" text (RFC 6749 section 5.2).
bool read_error(const json& object, ReplyError& error)
{
    error.code = text_field(object, "error");
    if (error.code.empty()) return false;
    error.description = text_field(object, "error_description");
    return true;
}

}  // namespace

TokenReply read_token_reply(std::string_view body)
{
    TokenReply reply;
    json object = object_of(body);
    if (object.is_null()) return reply;
    if (read_error(object, reply.error)) {
        reply.shape = ReplyShape::error;
        return reply;
    }
    reply.grant.access_token = text_field(object, "access_token");
    reply.grant.refresh_token = text_field(object, "refresh_token");
    reply.grant.expires_in = seconds_field(object, "expires_in", 0);
    // Only the access token is required; a missing refresh token or expiry still makes a grant.
    if (!reply.grant.access_token.empty()) reply.shape = ReplyShape::grant;
    return reply;
}

DeviceReply read_device_reply(std::string_view body)
{
    DeviceReply reply;
    json object = object_of(body);
    if (object.is_null()) return reply;
    if (read_error(object, reply.error)) {
        reply.shape = ReplyShape::error;
        return reply;
    }
    DeviceGrant& grant = reply.grant;
    grant.device_code = text_field(object, "device_code");
    grant.user_code = text_field(object, "user_code");
    grant.verification_uri = text_field(object, "verification_uri");
    if (grant.verification_uri.empty()) grant.verification_uri = text_field(object, "verification_url");
    grant.expires_in = seconds_field(object, "expires_in", 0);
    grant.interval = seconds_field(object, "interval", 5);
    // An interval of 0 would leave no pause between polls.
    if (grant.interval < 1) grant.interval = 1;
    // Without any one of these the user could not sign in or the client could not poll; a missing
    // expiry reads as 0 and fails here too.
    if (!grant.device_code.empty() && !grant.user_code.empty() && !grant.verification_uri.empty() &&
        grant.expires_in > 0)
        reply.shape = ReplyShape::grant;
    return reply;
}

ErrorMeaning meaning_of(std::string_view error_code)
{
    // The match is exact, case included. A code not listed ends as other, which refusal reports
    // together with the server's own words.
    if (error_code == "authorization_pending") return ErrorMeaning::pending;
    if (error_code == "slow_down") return ErrorMeaning::slow_down;
    // Microsoft says authorization_declined for the same.
    if (error_code == "access_denied" || error_code == "authorization_declined") return ErrorMeaning::declined;
    if (error_code == "expired_token") return ErrorMeaning::expired;
    if (error_code == "invalid_grant") return ErrorMeaning::revoked;
    return ErrorMeaning::other;
}

}  // namespace velkox::oauth
