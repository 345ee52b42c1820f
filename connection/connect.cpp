#include "connection/connect.h"

#include <cstring>
#include <string_view>

namespace velkox {

namespace {

// The room the longest CLASSIC text that quotes the host takes besides it
// (a failed connect's, package/texts.cpp), as a script has always had it.
constexpr std::size_t kLongestHostQuote = 30;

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
    if (Connection::fits(kLongestHostQuote + std::string_view(host).size())) return true;
    conn.fail(Failure::host_name_too_long);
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
        conn.fail(Failure::host_not_found, {.port = port, .host = host});
        return false;
    case platform::ConnectStatus::no_socket:
        conn.fail(Failure::no_socket_made);
        return false;
    case platform::ConnectStatus::refused: {
        const char* words = connect_failure_words(result.failure);
        std::string why = words ? words : std::strerror(result.error);
        conn.fail(Failure::connect_failed, {.port = port, .host = host, .reason = why});
        return false;
    }
    case platform::ConnectStatus::interrupted:
        conn.fail(Failure::connect_interrupted, {.host = host});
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
        conn.fail(Failure::trace_unopenable, {.subject = settings.trace_path});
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
    if (conn.trace) conn.trace->event("connect failed: " + std::string(conn.message()));
    bool tls_up = conn.transport && conn.transport->secure();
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
    conn.fail(had_socket ? Failure::close_failed : Failure::close_no_socket,
              {.error = closed.error, .socket = number});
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
