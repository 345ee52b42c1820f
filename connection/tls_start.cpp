#include "connection/tls_start.h"


namespace velkox {

namespace {

// Closes the socket after a failed start: nothing a script sends next may
// go out in clear text on a connection that was meant to be secure.
bool fail_closed(Connection& conn)
{
    conn.drop_socket();
    return false;
}

// Whether any byte has come after the reply that lets TLS start: one that did would be
// read as the TLS server's, though anyone on the path could have put it there.
bool bytes_after_reply(Connection& conn)
{
    if (!conn.read_ahead.pending().empty()) return true;
    char byte;
    platform::Deadline now = conn.deadline_after(0);
    platform::Io got = conn.socket().receive(&byte, 1, now);
    return got.status != platform::IoStatus::timed_out;
}

}  // namespace

bool start_tls(Connection& conn, const char* host, const Settings& settings)
{
    const platform::TlsSetup setup{host, settings.ca_file.c_str(), conn.deadline_after(conn.limits.connect_ms)};
    platform::TlsStart started = conn.system().start_tls(conn.transport, setup);
    const char* reason = started.reason.c_str();
    if (conn.trace)
        conn.trace->event(started.status == platform::TlsStatus::started
                              ? "TLS started: " + conn.socket().description()
                              : "TLS not started: " + started.reason);
    switch (started.status) {
    case platform::TlsStatus::started:
        return true;
    case platform::TlsStatus::ca_file_unreadable:
        conn.fail(Failure::ca_file_unreadable, {.subject = setup.ca_file, .reason = reason});
        return fail_closed(conn);
    case platform::TlsStatus::certificate_refused:
        conn.fail(Failure::certificate_refused, {.host = host, .reason = reason});
        return fail_closed(conn);
    case platform::TlsStatus::timed_out:
        conn.fail(Failure::tls_handshake_timed_out, {.limit_ms = conn.limits.connect_ms, .host = host});
        return fail_closed(conn);
    case platform::TlsStatus::interrupted:
        conn.fail(Failure::tls_handshake_interrupted, {.host = host});
        return fail_closed(conn);
    case platform::TlsStatus::handshake_failed:
        break;
    }
    conn.fail(Failure::tls_handshake_failed, {.host = host, .reason = reason});
    return fail_closed(conn);
}

bool start_tls_after_reply(Connection& conn, const char* host, const Settings& settings, const char* command)
{
    if (bytes_after_reply(conn)) {
        conn.fail(Failure::bytes_before_tls, {.subject = command});
        return fail_closed(conn);
    }
    return start_tls(conn, host, settings);
}

}  // namespace velkox
