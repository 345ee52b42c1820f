/*
 * Checks that a login's name and secret fit their command lines, picks a method from the server's
 * capabilities when the settings leave it open, and runs the login. The caller checks the
 * arguments first, then resolves automatic to a real method, then logs in. USER with PASS and APOP
 * are spoken here line by line, while the other methods go through the shared SASL exchange, which
 * gets POP3's framing and reply reader from kPop3Sasl. Results travel in conn.outcome, which a
 * further reply read replaces, so a result still needed has to be copied first.
 */
#include "pop3/auth.h"

#include <cstring>
#include <memory>
#include <optional>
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
constexpr std::size_t kApopDigestLength = 32;  // MD5 in hex

// The length of the line that carries the secret.
std::size_t secret_line_size(AuthMethod method, const Login& login)
{
    // Sizes leave out CR LF: an 8-byte secret gives 4 + 1 + 8 = 13 for PASS, and the name "bob"
    // gives 4 + 1 + 3 + 1 + 32 = 41 for APOP. The remaining methods are listed instead of a
    // default, so that a compiler warning about unhandled enumerators points here when one is
    // added.
    switch (method) {
    case AuthMethod::user:
        return kPass.size() + 1 + login.secret.size();
    case AuthMethod::apop:
        return kApop.size() + 1 + login.user.size() + 1 + kApopDigestLength;
    case AuthMethod::plain:
    case AuthMethod::xoauth2:
    case AuthMethod::oauthbearer:
    case AuthMethod::scram_sha256:
    case AuthMethod::scram_sha1:
    case AuthMethod::external:
    case AuthMethod::automatic:
        break;
    }
    return 0;
}

// Returns false only when no reply line could be read; a refusal is still true, with its kind set.
bool read_auth_reply(Connection& conn, const SaslProtocol& protocol, SaslReply& reply)
{
    if (!read_reply_line(conn, ReadKind::reply_line, ReplyRule::acceptance_begins_with_plus)) return false;
    const std::string& line = conn.outcome.text;
    // Tested before the verdict, because under the plus rule a challenge counts as accepted too
    // and would pass for success.
    if (starts_challenge(line, protocol.continue_marker)) {
        // "+ YWJj" leaves "YWJj". A line no longer than the marker gives an empty challenge, which
        // also keeps substr from throwing on a bare "+".
        reply.kind = SaslReply::Kind::challenge;
        reply.challenge = line.size() > protocol.continue_marker.size() ? line.substr(protocol.continue_marker.size())
                                                                        : std::string();
    } else {
        reply.kind = conn.outcome.succeeded() ? SaslReply::Kind::success : SaslReply::Kind::refusal;
        reply.challenge.clear();
    }
    return true;
}

// POP3's AUTH (RFC 5034).
const SaslProtocol kPop3Sasl{
    "+ ", kLongestCommandLine, "*", Failure::auth_unexpected_continuation, true, nullptr, read_auth_reply,
};

// USER and PASS in one flight (RFC 2449's PIPELINING): the replies come in
// order, and a refused USER is still followed by PASS's reply, read so that
// nothing of this login answers the script's next command.
bool user_and_pass_pipelined(Connection& conn, const Login& login)
{
    constexpr ReplyRule plus = ReplyRule::acceptance_begins_with_plus;
    std::string flight;
    // Both lines are built before anything goes out, so a failure to add either sends nothing. The
    // last argument is where the secret begins, 5 in a PASS line; npos stands for a USER line,
    // which has none.
    if (!add_secret_line(conn, flight, {kUser, " ", login.user}, std::string_view::npos) ||
        !add_secret_line(conn, flight, {kPass, " ", login.secret}, kPass.size() + 1) || !send_bytes(conn, flight) ||
        !read_reply_line(conn, ReadKind::reply_line, plus)) {
        quote_message(conn, "user id not accepted");
        return false;
    }
    if (!conn.outcome.succeeded()) {
        // Reading PASS's reply overwrites conn.outcome, so USER's refusal is copied first and put
        // back afterwards. Whether that second read works makes no difference to the result.
        Outcome refused = conn.outcome;
        read_reply_line(conn, ReadKind::reply_line, plus);
        conn.outcome = std::move(refused);
        quote_message(conn, "user id not accepted");
        return false;
    }
    if (!read_reply_line(conn, ReadKind::reply_line, plus) || !conn.outcome.succeeded()) {
        quote_message(conn, "password not accepted");
        return false;
    }
    return true;
}

bool user_and_pass(Connection& conn, const Login& login, bool pipelined)
{
    if (pipelined) return user_and_pass_pipelined(conn, login);
    constexpr ReplyRule plus = ReplyRule::acceptance_begins_with_plus;
    // Waits for USER's reply, so after a refusal PASS, and with it the secret, is never sent.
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
    // The digest is made from the greeting's timestamp and the secret, so login.apop_timestamp has
    // to be filled in before this call. For "bob" the digest begins at 4 + 1 + 3 + 1 = 9, the
    // offset passed below.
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
    // Automatic is checked along with the SASL methods, since the arguments are examined before a
    // server has been asked what it offers.
    if (mechanism_of(method) || method == AuthMethod::automatic) return sasl_arguments_acceptable(conn, method, login);
    // APOP's one line carries the name too.
    std::size_t user_line = method == AuthMethod::user ? kUser.size() + 1 + login.user.size()
                                                       : secret_line_size(method, login);
    return credential_acceptable(conn, method, user_line, login.user, "user name") &&
           credential_acceptable(conn, method, secret_line_size(method, login), login.secret, secret_name(method));
}

// Needs session.offered filled from a CAPA reply beforehand. The method is written only on success
// and keeps its old value on failure.
bool automatic_method(Connection& conn, const Pop3Session& session, const Login& login, AuthMethod& method)
{
    const Pop3Capabilities& offered = session.offered;
    std::optional<AuthMethod> chosen =
        automatic_choice([&](std::string_view name) { return offered.offers_sasl(name); }, login);
    // USER is the fallback, taken only when no SASL mechanism was chosen and the server lists it.
    if (!chosen && offered.user) chosen = AuthMethod::user;
    if (chosen) {
        method = *chosen;
        return true;
    }
    conn.fail(Failure::auto_nothing_offered_pop3);
    return false;
}

bool log_in(Connection& conn, AuthMethod method, const Login& login, bool pipelined)
{
    // USER and APOP have to be handled before the lookup below, whose result is dereferenced
    // unchecked. For the same reason automatic must already have been replaced by a real method.
    // Pipelining matters to USER and PASS alone.
    if (method == AuthMethod::user) {
        if (conn.trace) conn.trace->login("USER and PASS", login.user);
        return user_and_pass(conn, login, pipelined);
    }
    if (method == AuthMethod::apop) {
        if (conn.trace) conn.trace->login("APOP", login.user);
        return apop(conn, login);
    }
    const SaslMechanism& mechanism = *mechanism_of(method);
    if (conn.trace) conn.trace->login("AUTH " + std::string(mechanism.name), login.user);
    std::unique_ptr<SaslClient> client = sasl_client(mechanism, login);
    return sasl_authenticate(conn, kPop3Sasl, mechanism, *client);
}

}  // namespace velkox
