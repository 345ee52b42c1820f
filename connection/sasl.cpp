#include "connection/sasl.h"

#include "connection/auth_responses.h"

namespace velkox {

const SaslMechanism kSaslPlain{"PLAIN", false, {}, "AUTH PLAIN not accepted"};
const SaslMechanism kSaslXoauth2{"XOAUTH2", true, "", "AUTH XOAUTH2 not accepted"};
// RFC 7628: the client answers the server's error with a single ^A.
const SaslMechanism kSaslOauthbearer{"OAUTHBEARER", true, "AQ==", "AUTH OAUTHBEARER not accepted"};

const SaslMechanism* mechanism_of(AuthMethod method)
{
    switch (method) {
    case AuthMethod::plain:
        return &kSaslPlain;
    case AuthMethod::xoauth2:
        return &kSaslXoauth2;
    case AuthMethod::oauthbearer:
        return &kSaslOauthbearer;
    case AuthMethod::user:
    case AuthMethod::apop:
        break;
    }
    return nullptr;
}

std::string sasl_response(AuthMethod method, const Login& login)
{
    switch (method) {
    case AuthMethod::plain:
        return plain_response(login.user, login.secret);
    case AuthMethod::xoauth2:
        return xoauth2_response(login.user, login.secret);
    case AuthMethod::oauthbearer:
        return oauthbearer_response(login.user, login.host, login.port, login.secret);
    case AuthMethod::user:
    case AuthMethod::apop:
        break;
    }
    return {};
}

const char* secret_name(AuthMethod method)
{
    return method == AuthMethod::xoauth2 || method == AuthMethod::oauthbearer ? "access token" : "password";
}

namespace {

constexpr std::string_view kAuth = "AUTH";

// XOAUTH2 and OAUTHBEARER separate their fields with ^A: one inside a value
// would add a field the script never meant to send.
bool separates_fields(AuthMethod method)
{
    return method == AuthMethod::xoauth2 || method == AuthMethod::oauthbearer;
}

// "AUTH <mechanism> <response>": the response alone is sent when it is long,
// but a line of this length must fit all the same.
std::size_t auth_line_size(AuthMethod method, const Login& login)
{
    return kAuth.size() + 1 + mechanism_of(method)->name.size() + 1 + sasl_response(method, login).size();
}

}  // namespace

bool credential_acceptable(Connection& conn, AuthMethod method, std::size_t line_size,
                           std::string_view value, const char* what)
{
    if (!Connection::fits(line_size)) {
        conn.fail(Failure::credential_too_long, {.subject = what});
        return false;
    }
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        conn.fail(Failure::credential_line_break, {.subject = what});
        return false;
    }
    if (value.find('\0') != std::string_view::npos) {
        conn.fail(Failure::credential_nul, {.subject = what});
        return false;
    }
    if (separates_fields(method) && value.find('\x01') != std::string_view::npos) {
        conn.fail(Failure::credential_field_separator, {.subject = what});
        return false;
    }
    return true;
}

bool sasl_arguments_acceptable(Connection& conn, AuthMethod method, const Login& login)
{
    // The user name is measured with an empty secret, so that a response
    // too long is blamed on the part that makes it so.
    Login without_secret = login;
    without_secret.secret = "";
    return credential_acceptable(conn, method, auth_line_size(method, without_secret), login.user, "user name") &&
           credential_acceptable(conn, method, auth_line_size(method, login), login.secret, secret_name(method));
}

}  // namespace velkox
