#include "connection/login.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "connection/auth.h"
#include "connection/auth_responses.h"
#include "connection/reply_reader.h"
#include "connection/tls_start.h"

namespace velkox {

namespace {

constexpr char kUnreachable[] = "-err %s is not reachable";
constexpr char kConnectFailed[] = "-err Failed to Connect with %s";

bool arguments_acceptable(Connection& conn, AuthMethod method, const Login& login)
{
    const char* host = login.host;
    // kConnectFailed is the longest message that quotes the host; the host
    // gets the room of that whole format, placeholder included.
    static_assert(sizeof kConnectFailed > sizeof kUnreachable);
    if (!Connection::fits(sizeof kConnectFailed - 1 + std::string_view(host).size())) {
        conn.set_message("-err host name too long");
        return false;
    }
    return login_arguments_acceptable(conn, method, login);
}

const char* connect_failure_words(platform::ConnectFailure failure)
{
    switch (failure) {
    case platform::ConnectFailure::refused:
        return "connection refused";
    case platform::ConnectFailure::timed_out:
        return "timed out";
    case platform::ConnectFailure::unreachable:
        return "network or host unreachable";
    case platform::ConnectFailure::none:
    case platform::ConnectFailure::other:
        break;
    }
    return nullptr;
}

std::string where(const char* host, std::uint16_t port)
{
    return std::string(host) + " port " + std::to_string(port);
}

bool open_connection(Connection& conn, const char* host, std::uint16_t port)
{
    // A connection still open from an earlier connect could never be
    // reached again: close it rather than leak it.
    conn.drop_socket();
    platform::ConnectResult result = conn.system().connect(host, port, conn.limits.connect_ms);
    conn.transport = std::move(result.transport);
    switch (result.status) {
    case platform::ConnectStatus::connected:
        return true;
    case platform::ConnectStatus::unresolved:
        conn.set_failure("-err cannot connect to " + where(host, port) + ": host name not found", kUnreachable,
                         host);
        return false;
    case platform::ConnectStatus::no_socket:
        conn.set_message("-err Failed to create a Socket");
        return false;
    case platform::ConnectStatus::refused: {
        const char* words = connect_failure_words(result.failure);
        std::string why = words ? words : std::strerror(result.error);
        conn.set_failure("-err cannot connect to " + where(host, port) + ": " + why, kConnectFailed, host);
        return false;
    }
    case platform::ConnectStatus::interrupted:
        conn.set_message("-err Connect to %s interrupted by a signal", host);
        return false;
    }
    return false;
}

// A greeting that never came, on a plain connection, is most often a port
// that wants TLS from the first byte: the READABLE text says so.
void explain_silent_greeting(Connection& conn, const Settings& settings, const Login& login)
{
    // rfind from position 0 tests only the start of the text. Other failures, and connections with
    // TLS in their settings, keep their outcome unchanged.
    if (settings.security != Security::none || conn.outcome.text.rfind("-err Recv timed out", 0) != 0) return;
    conn.outcome.readable = conn.outcome.text + ": no greeting from " + where(login.host, login.port) +
                            "; if the port wants TLS from the first byte (POP3S, port 995), set "
                            "VelkoOption('SECURITY', 'TLS')";
}

bool read_greeting(Connection& conn, const Settings& settings, const Login& login)
{
    if (!read_reply_line(conn, ReadKind::reply_line, ReplyRule::acceptance_begins_with_plus)) {
        explain_silent_greeting(conn, settings, login);
        return false;
    }
    // Credentials go only to a server that greets as POP3 does.
    if (!conn.outcome.text.starts_with("+OK")) {
        // The read has already accepted the line by its own rule, so quote_message is what turns
        // the verdict into refused and puts the label before the server's words.
        quote_message(conn, "POP server refused connection");
        return false;
    }
    return true;
}

// The trace the settings ask for, from this connect on.
bool open_trace(Connection& conn, const Settings& settings)
{
    conn.trace.reset();
    if (settings.trace_path.empty()) return true;
    auto trace = std::make_unique<Trace>();
    if (!trace->open(settings.trace_path.c_str())) {
        conn.set_message("-err cannot open trace file %s", settings.trace_path.c_str());
        return false;
    }
    conn.trace = std::move(trace);
    return true;
}

void trace_connected(Connection& conn, const Login& login)
{
    if (conn.trace) conn.trace->event("connected to " + where(login.host, login.port));
}

bool connect_login_steps(Connection& conn, const Settings& settings, Login& login)
{
    if (!open_connection(conn, login.host, login.port)) return false;
    trace_connected(conn, login);
    if (settings.security == Security::tls && !start_tls(conn, login.host, settings)) return false;
    if (!read_greeting(conn, settings, login)) return false;
    // APOP's timestamp is the one of the first greeting, before any STLS,
    // found anywhere in the line.
    std::string timestamp;
    if (settings.auth == AuthMethod::apop) {
        std::optional<std::string_view> found = apop_timestamp(conn.outcome.text);
        if (!found) {
            conn.set_message("-err APOP needs a timestamp in the server's greeting");
            return false;
        }
        timestamp = *found;
        login.apop_timestamp = timestamp;
    }
    if (settings.security == Security::starttls && !negotiate_stls(conn, login.host, settings)) return false;
    login.reached_login = true;
    return log_in(conn, settings.auth, login);
}

}  // namespace

bool connect_and_login(Connection& conn, const Settings& settings, const Account& account)
{
    conn.connect_called = true;
    conn.limits = settings.limits;
    conn.clear_message();
    conn.read_ahead.clear();
    Login login{account.host, account.port, account.user, account.secret, {}};
    if (!arguments_acceptable(conn, settings.auth, login)) return false;
    if (!open_trace(conn, settings)) return false;
    if (connect_login_steps(conn, settings, login)) return true;
    if (conn.trace) conn.trace->event("connect failed: " + conn.outcome.text);
    // Nothing may go out in clear on a connection that was asked to be
    // secure: a connect that failed before the login is closed. A refused
    // login over TLS keeps its socket for the script to close.
    bool tls_up = conn.transport && !conn.transport->description().empty();
    if (settings.security != Security::none && !(login.reached_login && tls_up)) conn.drop_socket();
    return false;
}

}  // namespace velkox
