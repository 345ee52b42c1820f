// Logging in once the greeting is read (and TLS started): USER and PASS,
// AUTH PLAIN, XOAUTH2, OAUTHBEARER or APOP, as the settings choose.
#pragma once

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

// A login argument is sent as one line: refuses (with its message) what
// would not fit, would end the line early or holds a NUL (which a server
// might take for the end of the value), before anything is sent.
bool login_arguments_acceptable(Connection& conn, AuthMethod method, const Login& login);

// Logs in; the message is then the server's final reply, or what went wrong.
bool log_in(Connection& conn, AuthMethod method, const Login& login);

}  // namespace velkox
