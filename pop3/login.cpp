#include "pop3/login.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pop3/auth.h"
#include "connection/auth_responses.h"
#include "connection/connect.h"
#include "pop3/reply_reader.h"
#include "pop3/script_secrets.h"
#include "connection/tls_start.h"
#include "pop3/stls.h"

namespace velkox {

namespace {

bool arguments_acceptable(Connection& conn, AuthMethod method, const Login& login)
{
    return host_name_fits(conn, login.host) && login_arguments_acceptable(conn, method, login);
}

// A greeting that never came, on a plain connection, is most often a port
// that wants TLS from the first byte: the READABLE text says so.
void explain_silent_greeting(Connection& conn, const Settings& settings, const Login& login)
{
    if (settings.security != Security::none || conn.outcome.failure != Failure::recv_timed_out) return;
    conn.fail(Failure::greeting_timed_out,
              {.limit_ms = conn.outcome.details.limit_ms, .port = login.port, .host = login.host});
}

bool read_greeting(Connection& conn, const Settings& settings, const Login& login)
{
    if (!read_reply_line(conn, ReadKind::reply_line, ReplyRule::acceptance_begins_with_plus)) {
        explain_silent_greeting(conn, settings, login);
        return false;
    }
    // Credentials go only to a server that greets as POP3 does.
    if (!conn.outcome.text.starts_with("+OK")) {
        quote_message(conn, "POP server refused connection");
        return false;
    }
    return true;
}

bool connect_login_steps(Connection& conn, Pop3Session& session, const Settings& settings, Login& login)
{
    if (!open_connection(conn, settings, login.host, login.port)) return false;
    trace_connected(conn, login.host, login.port);
    if (settings.security == Security::tls && !start_tls(conn, login.host, settings)) return false;
    if (!read_greeting(conn, settings, login)) return false;
    // APOP's timestamp is the one of the first greeting, before any STLS,
    // found anywhere in the line.
    std::string timestamp;
    if (settings.auth == AuthMethod::apop) {
        std::optional<std::string_view> found = apop_timestamp(conn.outcome.text);
        if (!found) {
            conn.fail(Failure::apop_no_timestamp);
            return false;
        }
        timestamp = *found;
        login.apop_timestamp = timestamp;
    }
    if (settings.security == Security::starttls && !negotiate_stls(conn, login.host, settings)) return false;
    login.reached_login = true;
    AuthMethod method = settings.auth;
    if (method == AuthMethod::automatic) {
        // Only the CAPA inside TLS counts (RFC 2595): it is asked after STLS.
        if (!ask_capabilities(conn, session, false) || !automatic_method(conn, session, login, method)) return false;
    } else if (method == AuthMethod::user && settings.pipelining == Pipelining::automatic) {
        // CAPA once, before the login and kept: with PIPELINING listed, USER
        // and PASS share a round trip, and the retrieval asks no CAPA again.
        if (!ask_capabilities(conn, session, false)) return false;
    }
    // Known to pipeline: the option says so, or the CAPA the login asked.
    const bool pipelined = settings.pipelining == Pipelining::on ||
                           (settings.pipelining == Pipelining::automatic && session.offered.pipelining);
    return log_in(conn, method, login, pipelined);
}

}  // namespace

bool connect_and_login(Connection& conn, const Settings& settings, const Account& account)
{
    Pop3Session session;
    return connect_and_login(conn, session, settings, account);
}

bool connect_and_login(Connection& conn, Pop3Session& session, const Settings& settings, const Account& account)
{
    session = Pop3Session{};
    conn.script_auth = false;
    conn.script_secrets = &kPop3ScriptSecrets;
    conn.connect_called = true;
    conn.limits = settings.limits;
    conn.clear_message();
    conn.read_ahead.clear();
    Login login{account.host, account.port, account.user, account.secret, {}};
    if (!arguments_acceptable(conn, settings.auth, login)) return false;
    if (!port_fits_security(conn, settings.security, login.port)) return false;
    if (!open_trace(conn, settings)) return false;
    if (connect_login_steps(conn, session, settings, login)) return true;
    end_failed_connect(conn, settings, login.reached_login);
    return false;
}

}  // namespace velkox
