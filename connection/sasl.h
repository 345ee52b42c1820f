// The SASL mechanisms both protocols' AUTH speaks, their initial responses,
// and the checks of the values that go into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection/connection.h"
#include "connection/settings.h"

namespace velkox {

// The identity to log in with, and where: OAUTHBEARER names host and port.
struct Login {
    const char* host;
    std::uint16_t port;
    std::string_view user;
    std::string_view secret;  // the password, or the access token
    std::string_view apop_timestamp;  // from the greeting, for APOP
    bool reached_login = false;       // the greeting (and TLS) went well
};

// A SASL mechanism as both protocols' AUTH sends it.
struct SaslMechanism {
    std::string_view name;  // the SASL name
    // Whether the server may answer the response with an error challenge
    // (XOAUTH2, OAUTHBEARER), and the client's answer to it.
    bool has_error_challenge;
    std::string_view error_reply;
    const char* refused_label;  // "AUTH <name> not accepted"
};

extern const SaslMechanism kSaslPlain;
extern const SaslMechanism kSaslXoauth2;
extern const SaslMechanism kSaslOauthbearer;

// The mechanism of a login method that has one (PLAIN, XOAUTH2,
// OAUTHBEARER), else null.
const SaslMechanism* mechanism_of(AuthMethod method);

// That mechanism's initial response for the login, in base64.
std::string sasl_response(AuthMethod method, const Login& login);

// "password", or "access token" for the token logins.
const char* secret_name(AuthMethod method);

// A value sent on a line of line_size characters: refuses (with its
// message) what would not fit, would end the line early or holds a NUL
// (which a server might take for the end of the value), or a ^A where it
// separates fields.
bool credential_acceptable(Connection& conn, AuthMethod method, std::size_t line_size,
                           std::string_view value, const char* what);

// The checks of user name and secret for a login through the mechanism of
// method, with its response on the AUTH line.
bool sasl_arguments_acceptable(Connection& conn, AuthMethod method, const Login& login);

}  // namespace velkox
