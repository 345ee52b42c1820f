#include "connection/login.h"

#include <string_view>

#include <optional>
#include <string>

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

bool open_connection(Connection& conn, const char* host, std::uint16_t port)
{
    // A connection still open from an earlier connect could never be
    // reached again: close it rather than leak it.
    conn.transport.reset();
    platform::ConnectResult result = conn.system().connect(host, port, conn.limits.connect_ms);
    conn.transport = std::move(result.transport);
    switch (result.status) {
    case platform::ConnectStatus::connected:
        return true;
    case platform::ConnectStatus::unresolved:
        conn.set_message(kUnreachable, host);
        return false;
    case platform::ConnectStatus::no_socket:
        conn.set_message("-err Failed to create a Socket");
        return false;
    case platform::ConnectStatus::refused:
        conn.set_message(kConnectFailed, host);
        return false;
    case platform::ConnectStatus::interrupted:
        conn.set_message("-err Connect to %s interrupted by a signal", host);
        return false;
    }
    return false;
}

}  // namespace

bool connect_and_login(Connection& conn, const Settings& settings, const char* host,
                       std::uint16_t port, const char* user, const char* password)
{
    conn.connect_called = true;
    conn.limits = settings.limits;
    conn.clear_message();
    Login login{host, port, user, password, {}};
    if (!arguments_acceptable(conn, settings.auth, login)) return false;
    if (!open_connection(conn, host, port)) return false;
    if (settings.security == Security::tls && !start_tls(conn, host, settings)) return false;

    if (!read_reply_line(conn)) return false;
    if (conn.message()[0] == '-') {
        quote_message(conn, "POP server refused connection");
        return false;
    }
    // APOP's timestamp is the one of the first greeting, before any STLS.
    std::string timestamp;
    if (settings.auth == AuthMethod::apop) {
        std::optional<std::string_view> found = apop_timestamp(conn.quoted_message());
        if (!found) {
            conn.set_message("-err APOP needs a timestamp in the server's greeting");
            return false;
        }
        timestamp = *found;
        login.apop_timestamp = timestamp;
    }
    if (settings.security == Security::starttls && !negotiate_stls(conn, host, settings)) return false;
    return log_in(conn, settings.auth, login);
}

}  // namespace velkox
