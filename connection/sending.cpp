#include "connection/sending.h"

#include <cstring>
#include <string>

namespace velkox {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

void describe_send_failure(Connection& conn, const platform::Io& sent)
{
    switch (sent.status) {
    case platform::IoStatus::timed_out:
        conn.fail(Failure::send_timed_out, {.limit_ms = conn.limits.send_ms});
        return;
    case platform::IoStatus::interrupted:
        conn.fail(Failure::send_interrupted);
        return;
    case platform::IoStatus::closed:
    case platform::IoStatus::failed:
    case platform::IoStatus::done:
        break;
    }
    // The CLASSIC text stays the bare one scripts know; READABLE says why,
    // when there was a socket to fail.
    if (!conn.transport) {
        conn.fail(Failure::send_failed_no_socket);
        return;
    }
    std::string_view tls = conn.socket().failure_reason();
    std::string why = tls.empty() ? std::string(std::strerror(sent.error)) : "TLS error: " + std::string(tls);
    conn.fail(Failure::send_failed, {.error = sent.error, .socket = conn.socket_number(), .reason = why});
    // A TLS event is fatal to the stream (see receive_loop.cpp).
    if (!tls.empty()) conn.drop_socket();
}

}  // namespace

bool send_bytes(Connection& conn, std::string_view bytes)
{
    // With nothing to send the socket is not touched and the outcome stays as it was.
    if (bytes.empty()) return true;
    platform::Io sent = conn.socket().send(bytes.data(), bytes.size(), conn.deadline_after(conn.limits.send_ms));
    if (sent.ok()) return true;
    describe_send_failure(conn, sent);
    return false;
}

bool send_line(Connection& conn, std::initializer_list<std::string_view> parts)
{
    return send_secret_line(conn, parts, std::string_view::npos);
}

bool add_secret_line(Connection& conn, std::string& flight, std::initializer_list<std::string_view> parts,
                     std::size_t shown)
{
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    if (!Connection::fits(size)) {
        conn.fail(Failure::command_too_long);
        return false;
    }
    // A line break would put a second command on the wire, whose reply
    // would answer the script's next call.
    std::string line;
    line.reserve(size);
    for (std::string_view part : parts) {
        if (part.find_first_of("\r\n") != std::string_view::npos) {
            conn.fail(Failure::command_line_break);
            return false;
        }
        line += part;
    }
    // The secrets of lines a script sends itself are hidden as velkox's own.
    if (shown == std::string_view::npos && !conn.secret_exchange && conn.script_secrets) {
        if (conn.script_auth)
            shown = 0;
        else
            shown = conn.script_secrets->shown(line);
        if (conn.script_secrets->starts_exchange(line)) conn.script_auth = true;
    }
    if (conn.trace) conn.trace->sent(line, shown);
    flight += line;
    flight += kLineEnd;
    return true;
}

bool send_secret_line(Connection& conn, std::initializer_list<std::string_view> parts, std::size_t shown)
{
    std::string line;
    return add_secret_line(conn, line, parts, shown) && send_bytes(conn, line);
}

bool send_command_line(Connection& conn, std::string_view command)
{
    return send_line(conn, {command});
}

bool send_command_line_with_argument(Connection& conn, std::string_view command, std::string_view argument)
{
    return send_line(conn, {command, " ", argument});
}

}  // namespace velkox
