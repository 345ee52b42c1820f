// Every text velkox says of its own failures, in one table: a kind's words
// in the CLASSIC form (before its spaces become dashes) and, where it says
// more, in the READABLE form. The placeholders name the details:
//   {limit}   the limit of the wait, in milliseconds
//   {error}   the system's error number
//   {socket}  the socket's number, {socketx} the same in hex
//   {number}  a count or an entry's number
//   {host}    the host, {where} "HOST port PORT"
//   {subject} what the kind is about (a path, a command, a stem, a value)
//   {reason}  why (the TLS library's words, the server's line)
#include "package/texts.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "connection/connection.h"

namespace velkox {

namespace {

struct FailureWords {
    Failure kind;
    const char* classic;
    const char* readable;  // null: the CLASSIC words
};

constexpr FailureWords kFailureWords[] = {
    {Failure::recv_timed_out, "-err Recv timed out ({limit})", nullptr},
    {Failure::recv_closed, "-err Connection closed by server", nullptr},
    {Failure::recv_closed_after_refusal, "-err Connection closed by server: {reason}", nullptr},
    {Failure::reply_line_too_long, "-err Reply line too long", nullptr},
    {Failure::reply_too_long, "-err reply too long", nullptr},
    {Failure::out_of_step, "-err the server is out of step: a reply came before its command", nullptr},
    {Failure::recv_interrupted, "-err Recv interrupted by a signal", nullptr},
    {Failure::recv_failed, "-err Recv failed (rc -1, error code {error}, socket {socketx})", nullptr},
    {Failure::recv_raw_failed, "-err sRecvData failed (error code {error})", nullptr},
    {Failure::recv_no_socket, "-err ioctl failed (error code {error}, socket {socketx})", nullptr},
    {Failure::tls_error, "-err TLS error: {reason}", nullptr},
    {Failure::greeting_timed_out, "-err Recv timed out ({limit})",
     "-err Recv timed out ({limit}): no greeting from {where}; if the port wants TLS from the first "
     "byte (POP3S, port 995), set VelkoOption('SECURITY', 'TLS')"},
    {Failure::send_timed_out, "-err Send timed out ({limit})", nullptr},
    {Failure::send_interrupted, "-err Send interrupted by a signal", nullptr},
    {Failure::send_failed, "-err Send failed", "-err Send failed (error code {error}, socket {socket}): {reason}"},
    {Failure::send_failed_no_socket, "-err Send failed", nullptr},
    {Failure::command_too_long, "-err command too long", nullptr},
    {Failure::command_line_break, "-err command holds a line break", nullptr},
    {Failure::close_failed, "-err soclose failed (error code {error}, socket {socketx})", nullptr},
    {Failure::close_no_socket, "-err soclose failed (error code {error}, socket {socketx})",
     "-err no socket to close: the last connect failed, or the socket is closed already"},
    {Failure::host_name_too_long, "-err host name too long", nullptr},
    {Failure::host_not_found, "-err {host} is not reachable", "-err cannot connect to {where}: host name not found"},
    {Failure::no_socket_made, "-err Failed to create a Socket", nullptr},
    {Failure::connect_failed, "-err Failed to Connect with {host}", "-err cannot connect to {where}: {reason}"},
    {Failure::connect_interrupted, "-err Connect to {host} interrupted by a signal", nullptr},
    {Failure::source_unusable, "-err cannot connect to {where} from source address {subject}: {reason}", nullptr},
    {Failure::proxy_unreachable, "-err cannot connect to the SOCKS5 proxy {where}: {reason}", nullptr},
    {Failure::proxy_source_unusable,
     "-err cannot connect to the SOCKS5 proxy {where} from source address {subject}: {reason}", nullptr},
    {Failure::proxy_name_too_long, "-err host name too long for a SOCKS5 proxy ({number} bytes at most)", nullptr},
    {Failure::proxy_cannot_reach, "-err SOCKS5 proxy {subject} cannot reach {where}: {reason}", nullptr},
    {Failure::proxy_wants_login,
     "-err SOCKS5 proxy {subject} wants a user name and password (socks5://user:password@host:port)", nullptr},
    {Failure::proxy_login_refused, "-err SOCKS5 proxy {subject} refused the login of {reason}", nullptr},
    {Failure::proxy_no_login_method, "-err SOCKS5 proxy {subject} takes none of the login methods offered", nullptr},
    {Failure::proxy_method_not_offered, "-err SOCKS5 proxy {subject} chose a login method that was not offered",
     nullptr},
    {Failure::proxy_not_socks, "-err SOCKS5 proxy {subject} answered with something other than SOCKS5", nullptr},
    {Failure::proxy_timed_out, "-err SOCKS5 proxy {subject} timed out ({limit})", nullptr},
    {Failure::proxy_closed, "-err SOCKS5 proxy {subject} closed the connection", nullptr},
    {Failure::proxy_failed, "-err SOCKS5 proxy {subject} failed: {reason}", nullptr},
    {Failure::trace_unopenable, "-err cannot open trace file {subject}", nullptr},
    // The option without a blank, so that the CLASSIC form keeps it whole.
    {Failure::plain_to_tls_port,
     "-err port {number} expects TLS from the first byte: set VelkoOption('SECURITY','TLS')", nullptr},
    {Failure::ca_file_unreadable, "-err cannot read CA file {subject}: {reason}", nullptr},
    {Failure::certificate_refused, "-err TLS certificate of {host} not accepted: {reason}", nullptr},
    {Failure::tls_handshake_timed_out, "-err TLS handshake with {host} timed out ({limit})", nullptr},
    {Failure::tls_handshake_interrupted, "-err TLS handshake with {host} interrupted by a signal", nullptr},
    {Failure::tls_handshake_failed, "-err TLS handshake with {host} failed: {reason}", nullptr},
    {Failure::fingerprint_mismatch,
     "-err TLS certificate of {host} not accepted: its fingerprint is {reason}, not the one TLSFINGERPRINT pins",
     nullptr},
    {Failure::tls_version_refused, "-err TLS handshake with {host} failed: {reason} (TLSVERSION asks for TLS {subject} "
     "at least)", nullptr},
    {Failure::cert_file_unreadable, "-err cannot read certificate file {subject}: {reason}", nullptr},
    {Failure::key_file_unreadable, "-err cannot read key file {subject}: {reason}", nullptr},
    {Failure::key_file_exposed,
     "-err key file {subject} may be read by group or others: make it readable by its owner alone (chmod 600)",
     nullptr},
    {Failure::key_mismatch, "-err key file {subject} does not hold the key of certificate file {reason}", nullptr},
    {Failure::bytes_before_tls, "-err data arrived after the {subject} reply before TLS started", nullptr},
    {Failure::tls_command_refused, "-err {subject} refused: {reason}", nullptr},
    {Failure::credential_too_long, "-err {subject} too long", nullptr},
    {Failure::credential_line_break, "-err {subject} holds a line break", nullptr},
    {Failure::credential_nul, "-err {subject} holds a NUL", nullptr},
    {Failure::credential_field_separator, "-err {subject} holds a ^A, which separates the fields of AUTH",
     nullptr},
    {Failure::not_connected, "-err {subject} has not been called yet", nullptr},
    {Failure::stem_not_a_count, "-err {subject}0 is not a count of entries", nullptr},
    {Failure::stem_not_a_number, "-err {subject}0 is not a number of {reason}", nullptr},
    {Failure::stem_entry_missing, "-err {subject}{number} has no value", nullptr},
    {Failure::stem_unsettable, "-err cannot set the variables of {subject}", nullptr},
    {Failure::message_refused, "-err the server refused the message", nullptr},
    {Failure::session_not_ready, "-err no SMTP session: {subject} did not succeed", nullptr},
    {Failure::no_recipient, "-err no recipient given", nullptr},
    {Failure::no_mail_file, "-err no mail file given", nullptr},
    {Failure::address_too_long, "-err {subject} address too long", nullptr},
    {Failure::mail_not_sent, "-err not sent: an earlier mail failed", nullptr},
    {Failure::mail_path_too_long, "-err path too long", nullptr},
    {Failure::mail_file_unopenable, "-err cannot open mail file {subject}", nullptr},
    {Failure::mail_file_unreadable, "-err cannot read mail file {subject}", nullptr},
    {Failure::mail_file_io_error, "-err File I/O error when sending mail", nullptr},
    {Failure::apop_no_timestamp, "-err APOP needs a timestamp in the server's greeting", nullptr},
    {Failure::reply_longer_than, "-err Reply longer than {number} bytes", nullptr},
    {Failure::record_needs_uids, "-err a record needs entries with UIDs (\"n uid\"): entry {number} has none", nullptr},
    {Failure::store_failed, "-err {reason}", nullptr},
    {Failure::not_a_pop3_reply, "-err not a POP3 reply to message {number}: {reason}", nullptr},
    {Failure::top_refused, "-err TOP {number} 0 refused: {reason}", nullptr},
    {Failure::headers_unsettable, "-err cannot set the variables of the headers of entry {number}", nullptr},
    {Failure::retr_refused, "-err RETR {number} refused: {reason}", nullptr},
    {Failure::mail_file_unwritable, "-err cannot write mail file {subject}", nullptr},
    {Failure::smtp_no_plain_nor_login, "-err the server offers neither AUTH PLAIN nor AUTH LOGIN", nullptr},
    {Failure::apop_over_smtp, "-err APOP is a POP3 login; SMTP logs in with AUTH", nullptr},
    {Failure::auth_not_offered, "-err the server does not offer AUTH {subject}", nullptr},
    {Failure::not_an_smtp_reply, "-err not an SMTP reply: {reason}", nullptr},
    {Failure::smtp_reply_codes_differ, "-err reply lines with different codes: {number} then {reason}", nullptr},
    {Failure::smtp_reply_too_long, "-err reply too long", nullptr},
    {Failure::address_unfit, "-err {subject} {reason}", nullptr},
    {Failure::mail_too_big, "-err the mail is {size} octets; the server takes at most {number}", nullptr},
    {Failure::address_needs_smtputf8, "-err an address is not ASCII and the server does not offer SMTPUTF8",
     nullptr},
    {Failure::mail_needs_8bitmime, "-err the mail file holds 8-bit bytes and the server does not offer 8BITMIME",
     nullptr},
    {Failure::mail_line_too_long, "-err line {number} of the mail file is {size} octets long; SMTP allows {limit}",
     nullptr},
    {Failure::internal_failure, "-err {subject} failed: {reason}", nullptr},
    {Failure::pause_interrupted, "-err Pause interrupted by a signal", nullptr},
    {Failure::list_entry_missing, "-err list entry {number} is missing", nullptr},
    {Failure::list_entry_invalid, "-err list entry {number}: {reason}", nullptr},
    {Failure::retrieval_halted, "-err interrupted by a signal", nullptr},
    {Failure::dele_refused, "-err DELE {number} refused: {reason}", nullptr},
    {Failure::record_uid_unlisted, "-err list entry {number}: the server's UIDL listing has no message {subject}",
     nullptr},
    {Failure::record_uid_not_servers,
     "-err list entry {number}: {subject} is not the server's UID of that message ({reason}); a record needs the "
     "lines of UIDL",
     nullptr},
    {Failure::credential_control_character, "-err {subject} holds a control character, which SCRAM's SASLprep refuses",
     nullptr},
    {Failure::auth_unexpected_continuation, "-err AUTH {subject}: unexpected continuation from the server", nullptr},
    {Failure::auth_unexpected_challenge, "-err AUTH {subject}: unexpected challenge from the server", nullptr},
    {Failure::auth_challenge_not_base64, "-err AUTH {subject}: the server's challenge is not base64", nullptr},
    {Failure::auto_nothing_offered_pop3,
     "-err AUTH AUTO: the server's CAPA offers none of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, USER", nullptr},
    {Failure::auto_nothing_offered_smtp,
     "-err AUTH AUTO: the server offers none of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN", nullptr},
    {Failure::scram_unknown_extension, "-err AUTH {subject}: the server asks for a SCRAM extension velkox does not know",
     nullptr},
    {Failure::scram_not_scram, "-err AUTH {subject}: the server's first message is not SCRAM's", nullptr},
    {Failure::scram_nonce_not_extended, "-err AUTH {subject}: the server's nonce does not extend the client's",
     nullptr},
    {Failure::scram_salt_not_base64, "-err AUTH {subject}: the server's salt is not base64", nullptr},
    {Failure::scram_iterations_out_of_bounds,
     "-err AUTH {subject}: the server's iteration count is not one from 4096 to 10000000", nullptr},
    {Failure::scram_server_error, "-err AUTH {subject}: the server refused the proof ({reason})", nullptr},
    {Failure::scram_signature_wrong,
     "-err AUTH {subject}: the server's signature is wrong: it cannot prove that it knows the password", nullptr},
    {Failure::scram_success_unproven,
     "-err AUTH {subject}: the server accepted the login without proving that it knows the password", nullptr},
};

const FailureWords* words_of(Failure kind)
{
    auto found = std::find_if(std::begin(kFailureWords), std::end(kFailureWords),
                              [kind](const FailureWords& w) { return w.kind == kind; });
    return found == std::end(kFailureWords) ? nullptr : found;
}

// A text that would not fit the reply buffer is cut.
std::string cut(std::string text)
{
    text.resize(std::min(text.size(), static_cast<std::size_t>(kBufferCapacity - 1)));
    return text;
}

std::string hex(int number)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(number));
    return digits;
}

// The value of one placeholder.
std::string detail(std::string_view name, const FailureDetails& d)
{
    if (name == "limit") return std::to_string(d.limit_ms);
    if (name == "error") return std::to_string(d.error);
    if (name == "socket") return std::to_string(d.socket);
    if (name == "socketx") return hex(d.socket);
    if (name == "number") return std::to_string(d.number);
    if (name == "size") return std::to_string(d.size);
    if (name == "host") return d.host;
    if (name == "where") return d.host + " port " + std::to_string(d.port);
    if (name == "subject") return d.subject;
    if (name == "reason") return d.reason;
    // An unknown name stays as written, so that the table's test finds it.
    std::string unknown(1, '{');
    unknown.append(name);
    unknown.push_back('}');
    return unknown;
}

std::string fill(std::string_view words, const FailureDetails& d)
{
    std::string text;
    for (std::size_t i = 0; i < words.size();) {
        std::size_t open = words.find('{', i);
        std::size_t close = open == std::string_view::npos ? open : words.find('}', open);
        if (close == std::string_view::npos) {
            text.append(words.substr(i));
            break;
        }
        text.append(words.substr(i, open - i));
        text += detail(words.substr(open + 1, close - open - 1), d);
        i = close + 1;
    }
    return cut(std::move(text));
}

ComposedText compose_failure(const Outcome& outcome)
{
    const FailureWords* words = words_of(outcome.failure);
    if (!words) return {"-err " + std::string(failure_name(outcome.failure)), true, {}};
    ComposedText composed{fill(words->classic, outcome.details), true, {}};
    if (words->readable) composed.readable = fill(words->readable, outcome.details);
    return composed;
}

// What the outcome says before any step's name is put in front of it.
ComposedText compose_unlabelled(const Outcome& outcome)
{
    switch (outcome.failure) {
    case Failure::none:
    case Failure::text:
        return {outcome.text, outcome.library_text, outcome.readable};
    default:
        return compose_failure(outcome);
    }
}

// What follows the text to say where it happened.
std::string context_words(const Outcome& outcome)
{
    switch (outcome.context) {
    case Context::xmit:
        return "(Mail XMIT FAILED)";
    case Context::mail_file:
        return " (" + outcome.context_subject + ")";
    case Context::reply_to_message:
        return " (while reading the reply to message " + std::to_string(outcome.context_number) + ")";
    case Context::none:
        break;
    }
    return {};
}

void add_context(ComposedText& composed, const Outcome& outcome)
{
    const std::string words = context_words(outcome);
    if (words.empty()) return;
    composed.text = cut(composed.text + words);
    composed.library_text = true;
    if (!composed.readable.empty()) composed.readable += words;
}

ComposedText compose_labelled(const Outcome& outcome)
{
    ComposedText inner = compose_unlabelled(outcome);
    if (outcome.step == Step::none) return inner;
    // "<step>: <the start of what it said>"
    std::string_view said = inner.text;
    said = said.substr(0, std::min(kQuotedMax, said.find('\0')));
    ComposedText labelled;
    labelled.text = cut(outcome.step_label + ": " + std::string(said));
    labelled.library_text = true;
    if (!inner.readable.empty()) labelled.readable = outcome.step_label + ": " + inner.readable;
    return labelled;
}

}  // namespace

std::string_view failure_name(Failure kind)
{
    // For a kind with no words, which the table's test rules out.
    return kind == Failure::none ? "none" : "unnamed failure";
}

bool has_words(Failure kind)
{
    return words_of(kind) != nullptr;
}

ComposedText compose_text(const Outcome& outcome)
{
    ComposedText composed = compose_labelled(outcome);
    add_context(composed, outcome);
    return composed;
}

}  // namespace velkox
