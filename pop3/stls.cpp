/*
 * Moves a POP3 connection to TLS by sending STLS and, once the server accepts, handing over to
 * start_tls_after_reply; failures before that handover drop the socket.
 */
#include "pop3/stls.h"

#include "connection/sending.h"
#include "connection/tls_start.h"
#include "pop3/reply_reader.h"

namespace velkox {

namespace {

bool fail_closed(Connection& conn)
{
    conn.drop_socket();
    return false;
}

}  // namespace

bool negotiate_stls(Connection& conn, const char* host, const Settings& settings)
{
    if (!send_command_line(conn, "STLS")) return fail_closed(conn);
    if (!read_reply_line(conn, ReadKind::reply_line, ReplyRule::acceptance_begins_with_plus))
        return fail_closed(conn);
    if (!conn.outcome.succeeded()) {
        // The server's words are copied out first, because fail() then records the failure that
        // quotes them.
        std::string reply(conn.quoted_message());
        conn.fail(Failure::tls_command_refused, {.subject = "STLS", .reason = reply});
        return fail_closed(conn);
    }
    return start_tls_after_reply(conn, host, settings, "STLS");
}

}  // namespace velkox
