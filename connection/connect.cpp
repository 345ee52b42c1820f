#include "connection/connect.h"

#include <cstring>
#include <string_view>

namespace velkox {

namespace {

constexpr char kUnreachable[] = "-err %s is not reachable";
constexpr char kConnectFailed[] = "-err Failed to Connect with %s";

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

}  // namespace

std::string where(const char* host, std::uint16_t port)
{
    return std::string(host) + " port " + std::to_string(port);
}

bool host_name_fits(Connection& conn, const char* host)
{
    // kConnectFailed is the longest message that quotes the host; the host
    // gets the room of that whole format, placeholder included.
    static_assert(sizeof kConnectFailed > sizeof kUnreachable);
    if (Connection::fits(sizeof kConnectFailed - 1 + std::string_view(host).size())) return true;
    conn.set_message("-err host name too long");
    return false;
}

bool port_fits_security(Connection& conn, Security security, std::uint16_t port)
{
    if (security != Security::none || (port != 995 && port != 465)) return true;
    // Written without a blank, so that the classic form keeps it whole.
    conn.set_message("-err port %u expects TLS from the first byte: set VelkoOption('SECURITY','TLS')",
                     static_cast<unsigned>(port));
    return false;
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
        conn.set_failure("-err cannot connect to " + where(host, port) + ": host name not found",
                         kUnreachable, host);
        return false;
    case platform::ConnectStatus::no_socket:
        conn.set_message("-err Failed to create a Socket");
        return false;
    case platform::ConnectStatus::refused: {
        const char* words = connect_failure_words(result.failure);
        std::string why = words ? words : std::strerror(result.error);
        conn.set_failure("-err cannot connect to " + where(host, port) + ": " + why, kConnectFailed,
                         host);
        return false;
    }
    case platform::ConnectStatus::interrupted:
        conn.set_message("-err Connect to %s interrupted by a signal", host);
        return false;
    }
    return false;
}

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

void trace_connected(Connection& conn, const char* host, std::uint16_t port)
{
    if (conn.trace) conn.trace->event("connected to " + where(host, port));
}

void end_failed_connect(Connection& conn, const Settings& settings, bool past_greeting)
{
    if (conn.trace) conn.trace->event("connect failed: " + conn.outcome.text);
    bool tls_up = conn.transport && !conn.transport->description().empty();
    if (settings.security != Security::none && !(past_greeting && tls_up)) conn.drop_socket();
}

namespace {

// Closes the socket and forgets it whatever the outcome; a failure leaves
// its message.
bool close_socket(Connection& conn)
{
    int number = conn.socket_number();
    bool had_socket = conn.transport != nullptr;
    platform::Io closed = conn.socket().close(conn.deadline_after(conn.limits.send_ms));
    conn.drop_socket();
    if (closed.ok()) return true;
    set_close_failed(conn, closed.error, number);
    if (!had_socket)
        conn.outcome.readable = "-err no socket to close: the last connect failed, or the socket is closed already";
    return false;
}

}  // namespace

bool close_connection(Connection& conn)
{
    conn.clear_message();
    return close_socket(conn);
}

bool close_connection_keeping(Connection& conn)
{
    return close_socket(conn);
}

}  // namespace velkox
