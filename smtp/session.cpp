#include "smtp/session.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "connection/sasl.h"
#include "connection/auth_responses.h"
#include "connection/connect.h"
#include "connection/sending.h"
#include "connection/tls_start.h"
#include "smtp/commands.h"

namespace velkox::smtp {

namespace {

constexpr int kServiceReady = 220;
constexpr int kOk = 250;
constexpr int kAuthenticated = 235;

// SMTP's end of a reply: the line whose code is followed by a space or
// nothing, after the "250-" lines before it.
class ReplyLines final : public ReplyEnd {
public:
    explicit ReplyLines(Connection& conn) : conn_(conn) {}

    Step line(std::string_view line) override
    {
        if (conn_.trace) conn_.trace->received(line, conn_.secret_exchange && line.starts_with("334"));
        switch (assembler_.add_line(line)) {
        case ReplyAssembler::Status::complete:
            return Step::done;
        case ReplyAssembler::Status::malformed:
            conn_.fail(assembler_.error());
            return Step::failed;
        case ReplyAssembler::Status::more:
            break;
        }
        return Step::more;
    }

    const Reply& reply() const { return assembler_.reply(); }

private:
    Connection& conn_;
    ReplyAssembler assembler_;
};

// One line may hold at most what a whole reply may.
constexpr LineShape kReplyLine{kMaxReplyBytes, LineSplitter::Ends::lf, false, Failure::reply_too_long};

bool accepts(const Reply& reply)
{
    return reply.reply_class() == 2 || reply.reply_class() == 3;
}


// Nothing may wait unread when a command goes out: a reply that came before
// its command (a "235" behind EHLO's reply) would answer it.
bool in_step(Connection& conn)
{
    if (!bytes_waiting(conn)) return true;
    set_out_of_step(conn);
    return false;
}

// Sends a command and reads its reply.
bool exchange(Connection& conn, std::string_view command, Reply& reply)
{
    return in_step(conn) && send_command_line(conn, command) && read_reply(conn, reply);
}

bool read_greeting(Connection& conn)
{
    Reply greeting;
    if (!read_reply(conn, greeting)) return false;
    // Nothing is said to a server that does not greet as ready.
    if (greeting.code != kServiceReady) return refused_by(conn, greeting, "SMTP server refused connection");
    return true;
}

// EHLO, or HELO when the server refuses EHLO for good (an old server).
bool hello(Connection& conn, Session& session)
{
    const std::string name = client_name();
    Reply reply;
    if (!exchange(conn, ehlo_command(name), reply)) return false;
    if (reply.code == kOk) {
        session.offered = parse_capabilities(reply);
        return true;
    }
    if (reply.reply_class() != 5) return refused_by(conn, reply, "EHLO not accepted");
    session.offered = Capabilities{};
    if (!exchange(conn, "HELO " + name, reply)) return false;
    if (reply.code != kOk) return refused_by(conn, reply, "HELO not accepted");
    return true;
}

bool starttls(Connection& conn, Session& session, const Settings& settings, const char* host)
{
    Reply reply;
    if (!exchange(conn, "STARTTLS", reply)) return false;
    if (reply.code != kServiceReady) {
        std::string quoted(conn.quoted_message());
        conn.fail(Failure::tls_command_refused, {.subject = "STARTTLS", .reason = quoted});
        return false;
    }
    if (!start_tls_after_reply(conn, host, settings, "STARTTLS")) return false;
    // What the server offered in clear may have been changed on the way:
    // only the answer to EHLO inside TLS counts.
    return hello(conn, session);
}

// RFC 4954 allows an AUTH command with its initial response a line of
// 12288 octets, but a command line of 512 octets, CR LF included (RFC 5321
// section 4.5.3.1.4), is what every server reads whole: Postfix cuts lines
// at 2048. A longer response (an access token of several KB) goes after the
// server's 334 instead, on a line of its own.
constexpr std::size_t kLongestAuthLine = 512;

bool read_auth_reply(Connection& conn, const SaslProtocol& protocol, SaslReply& reply)
{
    Reply read;
    if (!read_reply(conn, read)) return false;
    reply.challenge.clear();
    if (!read.lines.empty() && starts_challenge(read.lines.back(), protocol.continue_marker)) {
        // A challenge spread over lines ("334-" ... "334 ") is one text.
        reply.kind = SaslReply::Kind::challenge;
        for (std::size_t i = 0; i < read.lines.size(); ++i) reply.challenge += read.line_text(i);
    } else {
        reply.kind = read.code == kAuthenticated ? SaslReply::Kind::success : SaslReply::Kind::refusal;
    }
    return true;
}

// SMTP's AUTH (RFC 4954).
const SaslProtocol kSmtpSasl{
    "334 ", kLongestAuthLine, "*", Failure::auth_unexpected_challenge, false, in_step, read_auth_reply,
};

using Mechanism = SaslMechanism;

// The mechanism the settings and the server agree on, or nothing (with a
// message).
const Mechanism* choose_mechanism(Connection& conn, AuthMethod method, const Capabilities& offered,
                                  const Login& login)
{
    const Mechanism* wanted = nullptr;
    switch (method) {
    case AuthMethod::user:
        // No mechanism named: PLAIN where the server offers it, else LOGIN.
        if (offered.offers_auth("PLAIN")) return &kSaslPlain;
        if (offered.offers_auth("LOGIN")) return &kSaslLogin;
        conn.fail(Failure::smtp_no_plain_nor_login);
        return nullptr;
    case AuthMethod::automatic: {
        std::optional<AuthMethod> chosen =
            automatic_choice([&](std::string_view name) { return offered.offers_auth(name); }, login);
        if (chosen) return mechanism_of(*chosen);
        if (offered.offers_auth("LOGIN")) return &kSaslLogin;
        conn.fail(Failure::auto_nothing_offered_smtp);
        return nullptr;
    }
    case AuthMethod::plain:
    case AuthMethod::xoauth2:
    case AuthMethod::oauthbearer:
    case AuthMethod::scram_sha256:
    case AuthMethod::scram_sha1:
    case AuthMethod::external:
        wanted = mechanism_of(method);
        break;
    case AuthMethod::apop:
        conn.fail(Failure::apop_over_smtp);
        return nullptr;
    }
    if (offered.offers_auth(wanted->name)) return wanted;
    conn.fail(Failure::auth_not_offered, {.subject = std::string(wanted->name)});
    return nullptr;
}

bool authenticate(Connection& conn, const Session& session, const Settings& settings,
                  const Account& account)
{
    Login login{account.host, account.port, account.user, account.secret, {}};
    const Mechanism* m = choose_mechanism(conn, settings.auth, session.offered, login);
    if (!m) return false;
    if (conn.trace) conn.trace->login("AUTH " + std::string(m->name), login.user);
    std::unique_ptr<SaslClient> client = sasl_client(*m, login);
    return sasl_authenticate(conn, kSmtpSasl, *m, *client);
}

bool arguments_acceptable(Connection& conn, const Settings& settings, const Account& account)
{
    if (!host_name_fits(conn, account.host)) return false;
    if (account.user.empty()) return true;
    if (settings.auth == AuthMethod::apop) {
        conn.fail(Failure::apop_over_smtp);
        return false;
    }
    // The checks of a POP3 login: no NUL, CR or LF (nor ^A for the token
    // logins), and lines that fit.
    AuthMethod measured = settings.auth == AuthMethod::user ? AuthMethod::plain : settings.auth;
    Login login{account.host, account.port, account.user, account.secret, {}};
    return sasl_arguments_acceptable(conn, measured, login);
}

bool connect_steps(Connection& conn, Session& session, const Settings& settings,
                   const Account& account)
{
    if (!open_connection(conn, settings, account.host, account.port)) return false;
    trace_connected(conn, account.host, account.port);
    if (settings.security == Security::tls && !start_tls(conn, account.host, settings))
        return false;
    if (!read_greeting(conn)) return false;
    if (!hello(conn, session)) return false;
    if (settings.security == Security::starttls && !starttls(conn, session, settings, account.host))
        return false;
    // EXTERNAL logs in with the client certificate, with or without a name.
    const bool logs_in = !account.user.empty() || settings.auth == AuthMethod::external;
    if (logs_in && !authenticate(conn, session, settings, account)) return false;
    session.pipelining = settings.pipelining == Pipelining::on ||
                         (settings.pipelining == Pipelining::automatic &&
                          session.offered.pipelining);
    session.connected = true;
    return true;
}

}  // namespace

void set_out_of_step(Connection& conn)
{
    conn.fail(Failure::out_of_step);
    conn.drop_socket();
}

std::string client_name()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    std::string_view text(name);
    auto fit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    };
    if (text.empty() || !std::all_of(text.begin(), text.end(), fit)) return "localhost";
    return std::string(text);
}

bool refused_by(Connection& conn, const Reply& reply, const char* label)
{
    conn.set_reply_line(reply.script_text(), Verdict::refused);
    quote_message(conn, label);
    return false;
}

bool read_reply(Connection& conn, Reply& reply, ReadKind kind)
{
    ReplyLines lines(conn);
    if (receive_lines(conn, kind, kReplyLine, lines) != ReceiveEnd::done) {
        // What is left of this reply would be taken for the next one's.
        conn.drop_socket();
        return false;
    }
    reply = lines.reply();
    const std::string text = reply.script_text();
    conn.last_refusal = accepts(reply) ? std::string() : text.substr(0, kQuotedMax);
    conn.set_reply_line(text, accepts(reply) ? Verdict::accepted : Verdict::refused);
    return true;
}

bool connect(Connection& conn, Session& session, const Settings& settings, const Account& account)
{
    conn.connect_called = true;
    conn.limits = settings.limits;
    if (!settings.limits.mail_verdict_chosen) conn.limits.mail_verdict_ms = kSmtpMailVerdictMs;
    conn.clear_message();
    conn.read_ahead.clear();
    session = Session{};
    if (!arguments_acceptable(conn, settings, account)) return false;
    if (!port_fits_security(conn, settings.security, account.port)) return false;
    if (!open_trace(conn, settings)) return false;
    if (connect_steps(conn, session, settings, account)) return true;
    // Once TLS is up nothing goes out in clear: the socket may stay for
    // VelkoSmtpDisconnect.
    end_failed_connect(conn, settings, true);
    return false;
}

bool disconnect(Connection& conn)
{
    conn.clear_message();
    Reply reply;
    bool quit_accepted = exchange(conn, "QUIT", reply) && conn.outcome.succeeded();
    Outcome quit = conn.outcome;
    // A QUIT whose reply could not be read has closed the socket already.
    if (!conn.transport) return false;
    if (close_connection(conn) || quit_accepted) conn.outcome = quit;
    return quit_accepted;
}

}  // namespace velkox::smtp
