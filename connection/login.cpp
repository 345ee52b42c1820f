#include "connection/login.h"

#include <string_view>

#include "connection/reply_reader.h"
#include "connection/tls_start.h"

namespace velkox {

namespace {

constexpr char kUnreachable[] = "-err %s is not reachable";
constexpr char kConnectFailed[] = "-err Failed to Connect with %s";
constexpr std::string_view kUser = "USER";
constexpr std::string_view kPass = "PASS";

// A login argument is sent as one line: refuse what would not fit or would
// end the line early and smuggle a second command to the server.
bool login_argument_acceptable(Connection& conn, std::string_view command, std::string_view value,
                               const char* what)
{
    if (!Connection::fits(command.size() + 1 + value.size())) {
        conn.set_message("-err %s too long", what);
        return false;
    }
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        conn.set_message("-err %s holds a line break", what);
        return false;
    }
    return true;
}

bool arguments_acceptable(Connection& conn, const char* host, const char* user, const char* password)
{
    // kConnectFailed is the longest message that quotes the host; the host
    // gets the room of that whole format, placeholder included.
    static_assert(sizeof kConnectFailed > sizeof kUnreachable);
    if (!Connection::fits(sizeof kConnectFailed - 1 + std::string_view(host).size())) {
        conn.set_message("-err host name too long");
        return false;
    }
    return login_argument_acceptable(conn, kUser, user, "user name") &&
           login_argument_acceptable(conn, kPass, password, "password");
}

// Replaces the message with "<label>: <the start of the message>".
void quote_message(Connection& conn, const char* label)
{
    std::string_view quoted = conn.quoted_message();
    conn.set_message("%s: %.*s", label, static_cast<int>(quoted.size()), quoted.data());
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
    if (!arguments_acceptable(conn, host, user, password)) return false;
    if (!open_connection(conn, host, port)) return false;
    if (settings.security == Security::tls && !start_tls(conn, host, settings)) return false;

    if (!read_reply_line(conn)) return false;
    if (conn.message()[0] == '-') {
        quote_message(conn, "POP-server-refused-connection");
        return false;
    }
    if (settings.security == Security::starttls && !negotiate_stls(conn, host, settings)) return false;
    if (!send_command_arg(conn, kUser, user)) {
        quote_message(conn, "user-id-not-accepted");
        return false;
    }
    if (!send_command_arg(conn, kPass, password)) {
        quote_message(conn, "password-not-accepted");
        return false;
    }
    return true;
}

}  // namespace velkox
