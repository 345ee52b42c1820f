#include "connection/tls_start.h"

#include "connection/reply_reader.h"
#include "connection/sending.h"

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
    if (!reach.fingerprint.empty())
        trace.event("TLS fingerprint pinned: " + reach.fingerprint_text + " (the chain is not verified)");
    if (!reach.cert_file.empty())
        trace.event("TLS client certificate from " + reach.cert_file +
                    (reach.key_file.empty() ? std::string() : ", key from " + reach.key_file));
    if (reach.lowest_tls != platform::TlsVersion::v1_2)
        trace.event(std::string("TLS version ") + version_words(reach.lowest_tls) + " at least");
}

// The texts of a failed start; the socket is closed after each.
void set_start_failure(Connection& conn, const char* host, const platform::TlsStart& started,
                       const platform::TlsSetup& setup, const Settings& settings)
{
    const char* reason = started.reason.c_str();
    const char* name = setup.host;  // the name checked: TLSNAME's, or the host
    switch (started.status) {
    case platform::TlsStatus::started:
        return;
    case platform::TlsStatus::ca_file_unreadable:
        conn.set_message("-err cannot read CA file %s: %s", setup.ca_file, reason);
        return;
    case platform::TlsStatus::certificate_refused:
        conn.set_message("-err TLS certificate of %s not accepted: %s", name, reason);
        return;
    case platform::TlsStatus::fingerprint_mismatch:
        conn.set_message("-err TLS certificate of %s not accepted: its fingerprint is %s, not the one TLSFINGERPRINT pins",
                         host, reason);
        return;
    case platform::TlsStatus::timed_out:
        conn.set_message("-err TLS handshake with %s timed out (%d)", host, conn.limits.connect_ms);
        return;
    case platform::TlsStatus::interrupted:
        conn.set_message("-err TLS handshake with %s interrupted by a signal", host);
        return;
    case platform::TlsStatus::version_refused:
        if (setup.lowest == platform::TlsVersion::v1_2) break;
        conn.set_message("-err TLS handshake with %s failed: %s (TLSVERSION asks for TLS %s at least)", host, reason,
                         version_words(setup.lowest));
        return;
    case platform::TlsStatus::cert_file_unreadable:
        conn.set_message("-err cannot read certificate file %s: %s", setup.cert_file, reason);
        return;
    case platform::TlsStatus::key_file_unreadable:
        conn.set_message("-err cannot read key file %s: %s", setup.key_file, reason);
        return;
    case platform::TlsStatus::key_file_exposed:
        conn.set_message("-err key file %s may be read by group or others: make it readable by its owner alone (chmod 600)",
                         setup.key_file);
        return;
    case platform::TlsStatus::key_mismatch:
        conn.set_message("-err key file %s does not hold the key of certificate file %s", setup.key_file,
                         settings.reach.cert_file.c_str());
        return;
    case platform::TlsStatus::handshake_failed:
        break;
    }
    conn.set_message("-err TLS handshake with %s failed: %s", host, reason);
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
    set_start_failure(conn, host, started, setup, settings);
    return fail_closed(conn);
}

bool negotiate_stls(Connection& conn, const char* host, const Settings& settings)
{
    if (!send_command_line(conn, "STLS")) return fail_closed(conn);
    if (!read_reply_line(conn, ReadKind::reply_line, ReplyRule::acceptance_begins_with_plus))
        return fail_closed(conn);
    if (!conn.outcome.succeeded()) {
        std::string_view reply = conn.quoted_message();
        conn.set_message("-err STLS refused: %.*s", static_cast<int>(reply.size()), reply.data());
        return fail_closed(conn);
    }
    return start_tls_after_reply(conn, host, settings, "STLS");
}

bool start_tls_after_reply(Connection& conn, const char* host, const Settings& settings, const char* command)
{
    if (bytes_after_reply(conn)) {
        conn.set_message("-err data arrived after the %s reply before TLS started", command);
        return fail_closed(conn);
    }
    return start_tls(conn, host, settings);
}

}  // namespace velkox
