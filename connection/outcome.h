// What an operation says happened, apart from the bytes a script is handed:
// the server accepted, the server refused (with its line), or the operation
// failed, with a kind that says how and the details that go with it.
// package/texts turns an outcome into the script's text; nothing else
// composes one, and nothing branches on one.
#pragma once

#include <cstdint>
#include <string>

namespace velkox {

enum class Verdict { accepted, refused, failed };

// How an operation failed, when velkox itself says so. The details each
// kind uses are named beside it.
enum class Failure : std::uint8_t {
    none,
    text,  // words the package composed itself (its OAuth texts), kept in Outcome::text
    // waiting for and reading from the server
    recv_timed_out,      // limit_ms
    recv_closed,         // the server closed the connection
    recv_closed_after_refusal,  // reason: the refusal it sent just before
    out_of_step,         // a reply came before its command (SMTP)
    reply_line_too_long,  // a POP3 status line longer than the buffer
    reply_too_long,       // an SMTP reply line longer than a reply may be
    recv_interrupted,    // a signal
    recv_failed,         // error, socket
    recv_raw_failed,     // error (a raw receive)
    recv_no_socket,      // error, socket (nothing to wait on)
    tls_error,           // reason (a TLS alert or a bad record)
    greeting_timed_out,  // limit_ms, host, port: no greeting on a plain connection
    // sending
    send_timed_out,         // limit_ms
    send_interrupted,       // a signal
    send_failed,            // error, socket, reason
    send_failed_no_socket,
    command_too_long,
    command_line_break,
    close_failed,           // error, socket
    close_no_socket,        // error, socket
    // connecting
    host_name_too_long,
    host_not_found,         // host, port
    no_socket_made,
    connect_failed,         // host, port, reason
    connect_interrupted,    // host
    source_unusable,        // host, port, subject: the source address, reason
    // through a SOCKS5 proxy; subject: "PROXY port N" where the proxy is
    proxy_unreachable,          // host, port of the proxy, reason
    proxy_source_unusable,      // host, port of the proxy, subject: the source address, reason
    proxy_name_too_long,        // number: the longest name a request carries
    proxy_cannot_reach,         // subject, host, port: the server, reason: the reply code's words
    proxy_wants_login,          // subject
    proxy_login_refused,        // subject, reason: the user name
    proxy_no_login_method,      // subject
    proxy_method_not_offered,   // subject
    proxy_not_socks,            // subject
    proxy_timed_out,            // subject, limit_ms
    proxy_closed,               // subject
    proxy_failed,               // subject, reason
    trace_unopenable,       // subject: the path
    plain_to_tls_port,      // number: the port, one that wants TLS from the first byte
    // starting TLS
    ca_file_unreadable,         // subject: the path, reason
    certificate_refused,        // host, reason
    tls_handshake_timed_out,    // host, limit_ms
    tls_handshake_interrupted,  // host
    tls_handshake_failed,       // host, reason
    fingerprint_mismatch,       // host, reason: the fingerprint seen
    tls_version_refused,        // host, reason, subject: the lowest version asked for
    cert_file_unreadable,       // subject: the path, reason
    key_file_unreadable,        // subject: the path, reason
    key_file_exposed,           // subject: the path
    key_mismatch,               // subject: the key's path, reason: the certificate's
    bytes_before_tls,           // subject: the command (STLS, STARTTLS)
    tls_command_refused,        // subject: the command, reason: the server's line
    // the values a login sends
    credential_too_long,         // subject: what ("user name", "password", ...)
    credential_line_break,       // subject
    credential_nul,              // subject
    credential_field_separator,  // subject
    // the script's arguments, as the package checks them
    not_connected,       // subject: the connect function
    stem_not_a_count,    // subject: the stem
    stem_not_a_number,   // subject: the stem, reason: what it counts
    stem_entry_missing,  // subject: the stem, number: the entry
    stem_unsettable,     // subject: the stem
    message_refused,     // a refusal the server gave no line for
    // submitting mail
    session_not_ready,   // subject: the connect function that did not succeed
    mail_not_sent,       // a mail of a stem behind a failure of the connection
    no_recipient,
    no_mail_file,
    address_too_long,    // subject: "sender" or "recipient"
    mail_path_too_long,
    mail_file_unopenable,  // subject: the path
    mail_file_unreadable,  // subject: the path
    mail_file_io_error,    // XTND XMIT's read error
    internal_failure,    // subject: the function, reason: what failed (memory, ...)
    pause_interrupted,   // a signal
    // the pipelined retrieval
    list_entry_missing,      // number: the entry
    list_entry_invalid,      // number: the entry, reason: what is wrong with it
    retrieval_halted,        // Ctrl-C or SIGTERM
    dele_refused,            // number: the message, reason: the server's line
    record_uid_unlisted,     // number: the entry, subject: its message number
    record_uid_not_servers,  // number: the entry, subject: its UID, reason: the server's
    // an AUTH exchange, ended by the client (subject: the mechanism)
    credential_control_character,  // subject: what (SCRAM's SASLprep refuses it)
    auth_unexpected_continuation,  // a POP3 "+ " where none was due
    auth_unexpected_challenge,     // an SMTP 334 where none was due
    auth_challenge_not_base64,
    auto_nothing_offered_pop3,     // AUTH AUTO, and CAPA lists nothing velkox logs in with
    auto_nothing_offered_smtp,     // AUTH AUTO, and EHLO lists nothing velkox logs in with
    scram_unknown_extension,
    scram_not_scram,               // the server's first message is not SCRAM's
    scram_nonce_not_extended,
    scram_salt_not_base64,
    scram_iterations_out_of_bounds,
    scram_server_error,            // reason: the server's e= value
    scram_signature_wrong,
    scram_success_unproven,
    // POP3's steps
    apop_no_timestamp,
    reply_longer_than,       // number: the limit in bytes
    record_needs_uids,       // number: the entry without one
    store_failed,            // reason: what the store says went wrong
    not_a_pop3_reply,        // number: the message, reason: the line
    top_refused,             // number: the message, reason: the server's line
    headers_unsettable,      // number: the entry
    retr_refused,            // number: the message, reason: the server's line
    mail_file_unwritable,    // subject: the path
    // SMTP's steps and what a mail must be
    smtp_no_plain_nor_login,
    apop_over_smtp,
    auth_not_offered,        // subject: the mechanism
    not_an_smtp_reply,       // reason: the line as shown
    smtp_reply_codes_differ, // number: the first code, reason: the next line as shown
    smtp_reply_too_long,
    address_unfit,           // subject: "sender" or "recipient", reason: what is wrong
    mail_too_big,            // size: the mail's octets, number: the server's limit
    address_needs_smtputf8,
    mail_needs_8bitmime,
    mail_line_too_long,      // number: the line, size: its octets, limit_ms: SMTP's limit
    end_of_kinds,        // keep last: the table's test counts up to it
};

// The details of a failure; each kind uses the ones named beside it.
struct FailureDetails {
    int limit_ms = 0;
    int error = 0;
    int socket = -1;
    std::uint64_t number = 0;
    std::uint64_t size = 0;
    std::uint16_t port = 0;
    std::string host{};
    std::string subject{};
    std::string reason{};
};

// The step of an operation that a refusal or failure is quoted under, as
// "<step>: <what the server or the wait said>".
enum class Step : std::uint8_t {
    none,
    labelled,  // a step named by Outcome::step_label
};

// Where a failure happened, said after it.
enum class Context : std::uint8_t {
    none,
    xmit,             // "(Mail XMIT FAILED)": XTND XMIT's verdict did not come
    reply_to_message, // " (while reading the reply to message N)"
    mail_file,        // " (PATH)": the mail file of a stem the failure is about
};

// A failure found before anything is sent, by the byte logic that checks
// what would go: its kind (none when all is well) and details.
struct Fault {
    Failure kind = Failure::none;
    FailureDetails details{};
    explicit operator bool() const { return kind != Failure::none; }
};

struct Outcome {
    Verdict verdict = Verdict::accepted;
    // The server's line (accepted or refused). With Failure::text, velkox's
    // own text.
    std::string text;
    // With Failure::text: composed by velkox rather than sent by the server,
    // so that the CLASSIC form hands it back with a NUL after it.
    bool library_text = false;
    // With Failure::text: what the READABLE form says instead, when it can
    // say more.
    std::string readable;
    Failure failure = Failure::none;
    FailureDetails details{};
    // The step quoted in front, and its name ("password not accepted").
    Step step = Step::none;
    std::string step_label{};
    Context context = Context::none;
    std::uint64_t context_number = 0;
    std::string context_subject{};

    bool succeeded() const { return verdict == Verdict::accepted; }
    // velkox's own failure (a kind), as against the server's word.
    bool is_own_failure() const { return failure != Failure::none; }
};

// An outcome as text: the text itself (the CLASSIC form before its spaces
// become dashes), whether it is velkox's own (a NUL follows it in CLASSIC),
// and what the READABLE form says when it says more (else empty).
struct ComposedText {
    std::string text;
    bool library_text = false;
    std::string readable;
};

// Composed by the package's table of texts (package/texts.cpp), the one
// place that words them; below the package only the trace and the tests
// ask for it.
ComposedText compose_text(const Outcome& outcome);

}  // namespace velkox
