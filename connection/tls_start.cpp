#include "connection/tls_start.h"

#include <string>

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

namespace {

const char* version_words(platform::TlsVersion version)
{
    return version == platform::TlsVersion::v1_3 ? "1.3" : "1.2";
}

// A line for each TLS choice the script made, before the handshake.
void trace_tls_choices(Trace& trace, const char* host, const Reach& reach)
{
    if (!reach.tls_name.empty())
        trace.event("TLS name: the certificate must be for " + reach.tls_name + " (not " + host + ")");
    if (!reach.fingerprint.empty()) trace.event("TLS fingerprint pinned (the chain is not verified)");
    if (!reach.cert_file.empty())
        trace.event("TLS client certificate from " + reach.cert_file +
                    (reach.key_file.empty() ? std::string() : ", key from " + reach.key_file));
    if (reach.lowest_tls != platform::TlsVersion::v1_2)
        trace.event(std::string("TLS version ") + version_words(reach.lowest_tls) + " at least");
}

// The failure of a start that did not get TLS up; the socket is closed
// after each.
void fail_start(Connection& conn, const char* host, const platform::TlsStart& started,
                const platform::TlsSetup& setup)
{
    const std::string& reason = started.reason;
    switch (started.status) {
    case platform::TlsStatus::started:
        return;
    case platform::TlsStatus::ca_file_unreadable:
        conn.fail(Failure::ca_file_unreadable, {.subject = setup.ca_file, .reason = reason});
        return;
    case platform::TlsStatus::certificate_refused:
        // The name checked: TLSNAME's, or the host.
        conn.fail(Failure::certificate_refused, {.host = setup.host, .reason = reason});
        return;
    case platform::TlsStatus::fingerprint_mismatch:
        conn.fail(Failure::fingerprint_mismatch, {.host = host, .reason = reason});
        return;
    case platform::TlsStatus::timed_out:
        conn.fail(Failure::tls_handshake_timed_out, {.limit_ms = conn.limits.connect_ms, .host = host});
        return;
    case platform::TlsStatus::interrupted:
        conn.fail(Failure::tls_handshake_interrupted, {.host = host});
        return;
    case platform::TlsStatus::version_refused:
        // With the lowest version as it always was, the text is too.
        if (setup.lowest == platform::TlsVersion::v1_2) break;
        conn.fail(Failure::tls_version_refused,
                  {.host = host, .subject = version_words(setup.lowest), .reason = reason});
        return;
    case platform::TlsStatus::cert_file_unreadable:
        conn.fail(Failure::cert_file_unreadable, {.subject = setup.cert_file, .reason = reason});
        return;
    case platform::TlsStatus::key_file_unreadable:
        conn.fail(Failure::key_file_unreadable, {.subject = setup.key_file, .reason = reason});
        return;
    case platform::TlsStatus::key_file_exposed:
        conn.fail(Failure::key_file_exposed, {.subject = setup.key_file});
        return;
    case platform::TlsStatus::key_mismatch:
        conn.fail(Failure::key_mismatch, {.subject = setup.key_file, .reason = setup.cert_file});
        return;
    case platform::TlsStatus::handshake_failed:
        break;
    }
    conn.fail(Failure::tls_handshake_failed, {.host = host, .reason = reason});
}

}  // namespace

bool start_tls(Connection& conn, const char* host, const Settings& settings)
{
    const Reach& reach = settings.reach;
    const char* name = reach.tls_name.empty() ? host : reach.tls_name.c_str();
    const char* key_file = reach.key_file.empty() ? reach.cert_file.c_str() : reach.key_file.c_str();
    const platform::TlsSetup setup{name,          settings.ca_file.c_str(), conn.deadline_after(conn.limits.connect_ms),
                                   reach.fingerprint, reach.cert_file.c_str(), key_file,
                                   reach.lowest_tls};
    if (conn.trace) trace_tls_choices(*conn.trace, host, reach);
    platform::TlsStart started = conn.system().start_tls(conn.transport, setup);
    if (conn.trace)
        conn.trace->event(started.status == platform::TlsStatus::started
                              ? "TLS started: " + conn.socket().description()
                              : "TLS not started: " + started.reason);
    if (started.status == platform::TlsStatus::started) return true;
    fail_start(conn, host, started, setup);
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
