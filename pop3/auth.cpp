#include "pop3/auth.h"

#include <cstring>
#include <string>

#include "connection/auth_responses.h"
#include "pop3/reply_reader.h"
#include "connection/sending.h"

namespace velkox {

namespace {

// A POP3 command line may hold 255 octets, CR LF included (RFC 2449); an
// AUTH command with its initial response that would pass that is sent
// without it, and the response follows the server's "+ " (RFC 5034).
constexpr std::size_t kLongestCommandLine = 255;

constexpr std::string_view kUser = "USER";
constexpr std::string_view kPass = "PASS";
constexpr std::string_view kApop = "APOP";
constexpr std::string_view kAuth = "AUTH";
constexpr std::size_t kApopDigestLength = 32;  // MD5 in hex
constexpr std::size_t kLineEndLength = 2;

using Mechanism = SaslMechanism;

// The length of the line that carries the secret.
std::size_t secret_line_size(AuthMethod method, const Login& login)
{
    switch (method) {
    case AuthMethod::user:
        return kPass.size() + 1 + login.secret.size();
    case AuthMethod::apop:
        return kApop.size() + 1 + login.user.size() + 1 + kApopDigestLength;
    case AuthMethod::plain:
    case AuthMethod::xoauth2:
    case AuthMethod::oauthbearer:
        break;
    }
    return 0;
}

bool is_challenge(std::string_view line)
{
    return line == "+" || line.starts_with("+ ");
}

std::string_view reply(Connection& conn)
{
    return conn.outcome.text;
}

// Sends one line, of which a trace shows the first shown characters, and
// reads the reply line to it; only "+" accepts a login step.
bool exchange(Connection& conn, std::initializer_list<std::string_view> line, std::size_t shown = 0)
{
    return send_secret_line(conn, line, shown) &&
           read_reply_line(conn, ReadKind::reply_line, ReplyRule::acceptance_begins_with_plus);
}

// Ends an exchange the client cannot go on with ("*", RFC 5034), then says why.
bool cancel(Connection& conn, const Mechanism& m, const char* why)
{
    exchange(conn, {"*"}, std::string_view::npos);
    conn.set_message("-err AUTH %.*s: %s", static_cast<int>(m.name.size()), m.name.data(), why);
    return false;
}

bool final_reply(Connection& conn, const Mechanism& m)
{
    if (is_challenge(reply(conn))) return cancel(conn, m, "unexpected continuation from the server");
    if (conn.outcome.succeeded()) return true;
    quote_message(conn, m.refused_label);
    return false;
}

// A send or read that failed: its message, quoted like a refusal.
bool exchange_failed(Connection& conn, const Mechanism& m)
{
    quote_message(conn, m.refused_label);
    return false;
}

bool authenticate(Connection& conn, const Mechanism& m, const std::string& response)
{
    SecretExchange secret(conn);
    const std::size_t command_size = kAuth.size() + 1 + m.name.size();
    bool initial = command_size + 1 + response.size() + kLineEndLength <= kLongestCommandLine;
    bool sent = initial ? exchange(conn, {kAuth, " ", m.name, " ", response}, command_size + 1)
                        : exchange(conn, {kAuth, " ", m.name}, std::string_view::npos);
    if (!sent) return exchange_failed(conn, m);
    if (!initial) {
        if (!is_challenge(reply(conn))) return final_reply(conn, m);
        if (!exchange(conn, {response})) return exchange_failed(conn, m);
    }
    std::string_view line = reply(conn);
    if (!is_challenge(line) || !m.has_error_challenge) return final_reply(conn, m);
    // The server's error, in base64 (RFC 7628): answered so that its final
    // "-ERR" is what the script sees.
    std::string_view error = line.size() > 2 ? line.substr(2) : std::string_view();
    if (!base64_decode(error)) return cancel(conn, m, "the server's challenge is not base64");
    if (!exchange(conn, {m.error_reply})) return exchange_failed(conn, m);
    return final_reply(conn, m);
}

bool user_and_pass(Connection& conn, const Login& login)
{
    constexpr ReplyRule plus = ReplyRule::acceptance_begins_with_plus;
    if (!send_command_arg(conn, kUser, login.user, plus)) {
        quote_message(conn, "user id not accepted");
        return false;
    }
    bool pass_sent = send_secret_line(conn, {kPass, " ", login.secret}, kPass.size() + 1);
    if (!pass_sent || !read_reply_line(conn, ReadKind::reply_line, plus) || !conn.outcome.succeeded()) {
        quote_message(conn, "password not accepted");
        return false;
    }
    return true;
}

bool apop(Connection& conn, const Login& login)
{
    std::string argument = std::string(login.user) + ' ' + apop_digest(login.apop_timestamp, login.secret);
    bool sent = send_secret_line(conn, {kApop, " ", argument}, kApop.size() + 1 + login.user.size() + 1);
    if (sent && read_reply_line(conn, ReadKind::reply_line, ReplyRule::acceptance_begins_with_plus) &&
        conn.outcome.succeeded())
        return true;
    quote_message(conn, "APOP not accepted");
    return false;
}

}  // namespace

bool login_arguments_acceptable(Connection& conn, AuthMethod method, const Login& login)
{
    if (mechanism_of(method)) return sasl_arguments_acceptable(conn, method, login);
    // APOP's one line carries the name too.
    std::size_t user_line = method == AuthMethod::user ? kUser.size() + 1 + login.user.size()
                                                       : secret_line_size(method, login);
    return credential_acceptable(conn, method, user_line, login.user, "user name") &&
           credential_acceptable(conn, method, secret_line_size(method, login), login.secret, secret_name(method));
}

bool log_in(Connection& conn, AuthMethod method, const Login& login)
{
    if (method == AuthMethod::user) return user_and_pass(conn, login);
    if (method == AuthMethod::apop) return apop(conn, login);
    return authenticate(conn, *mechanism_of(method), sasl_response(method, login));
}

}  // namespace velkox
