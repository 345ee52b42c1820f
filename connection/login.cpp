#include "connection/login.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "connection/reply_reader.h"

namespace velkox {

std::uint16_t parse_port(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    std::uint16_t value = 0;
    for (; std::isdigit(*p); ++p) value = static_cast<std::uint16_t>(value * 10 + (*p - '0'));
    return negative ? static_cast<std::uint16_t>(-value) : value;
}

namespace {

constexpr std::size_t kQuotedMax = 1023;

// A login argument is sent as one line: refuse what would not fit or would
// end the line early and smuggle a second command to the server.
bool login_argument_acceptable(Connection& conn, std::string_view value, const char* what)
{
    if (!Connection::fits(value.size() + 5)) {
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
    // The longest message quoting the host is "-err Failed to Connect with %s".
    if (!Connection::fits(std::strlen(host) + 30)) {
        conn.set_message("-err host name too long");
        return false;
    }
    return login_argument_acceptable(conn, user, "user name") &&
           login_argument_acceptable(conn, password, "password");
}

// Replaces the message with "<label>: <at most 1,023 characters of it>".
void quote_message(Connection& conn, const char* label)
{
    std::string quoted(conn.message(), strnlen(conn.message(), kQuotedMax));
    conn.set_message("%s: %s", label, quoted.c_str());
}

bool open_connection(Connection& conn, const char* host, std::uint16_t port)
{
    // A connection still open from an earlier connect could never be
    // reached again: close it rather than leak it.
    conn.transport.reset();
    platform::ConnectResult result = conn.system().connect(host, port);
    conn.transport = std::move(result.transport);
    switch (result.status) {
    case platform::ConnectStatus::connected:
        return true;
    case platform::ConnectStatus::unresolved:
        conn.set_message("-err %s is not reachable", host);
        return false;
    case platform::ConnectStatus::no_socket:
        conn.set_message("-err Failed to create a Socket");
        return false;
    case platform::ConnectStatus::refused:
        conn.set_message("-err Failed to Connect with %s", host);
        return false;
    }
    return false;
}

}  // namespace

bool connect_and_login(Connection& conn, const char* host, std::uint16_t port, const char* user,
                       const char* password)
{
    if (!conn.buffer_allocated) {
        conn.buffer_allocated = true;
        conn.capacity = kBufferCapacity;
    }
    conn.clear_message();
    if (!arguments_acceptable(conn, host, user, password)) return false;
    if (!open_connection(conn, host, port)) return false;

    if (!read_reply_line(conn, false)) return false;
    if (conn.message()[0] == '-') {
        quote_message(conn, "POP-server-refused-connection");
        return false;
    }
    if (!send_command_arg(conn, "USER", user)) {
        quote_message(conn, "user-id-not-accepted");
        return false;
    }
    if (!send_command_arg(conn, "PASS", password)) {
        quote_message(conn, "password-not-accepted");
        return false;
    }
    return true;
}

}  // namespace velkox
