// The SASL mechanisms both protocols' AUTH speaks, their initial responses,
// the checks of the values that go into them, and the one driver of an AUTH
// exchange: POP3 (RFC 5034) and SMTP (RFC 4954) each give a table of how
// their AUTH looks on the wire and a reader of their replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connection/connection.h"
#include "connection/settings.h"

namespace velkox {

// The identity to log in with, and where: OAUTHBEARER names host and port.
struct Login {
    const char* host;
    std::uint16_t port;
    std::string_view user;
    std::string_view secret;  // the password, or the access token
    std::string_view apop_timestamp;  // from the greeting, for APOP
    bool reached_login = false;       // the greeting (and TLS) went well
};

// A SASL mechanism as both protocols' AUTH sends it.
struct SaslMechanism {
    std::string_view name;  // the SASL name
    // Whether the server may answer the response with an error challenge
    // (XOAUTH2, OAUTHBEARER), and the client's answer to it (as bytes).
    bool has_error_challenge;
    std::string_view error_reply;
    const char* refused_label;  // "AUTH <name> not accepted"
};

extern const SaslMechanism kSaslPlain;
extern const SaslMechanism kSaslLogin;
extern const SaslMechanism kSaslXoauth2;
extern const SaslMechanism kSaslOauthbearer;
extern const SaslMechanism kSaslScramSha256;
extern const SaslMechanism kSaslScramSha1;
extern const SaslMechanism kSaslExternal;

// The mechanism of a login method that has one (PLAIN, XOAUTH2,
// OAUTHBEARER), else null.
const SaslMechanism* mechanism_of(AuthMethod method);

// That mechanism's initial response for the login, in base64.
std::string sasl_response(AuthMethod method, const Login& login);

// "password", or "access token" for the token logins.
const char* secret_name(AuthMethod method);

// A value sent on a line of line_size characters: refuses (with its
// message) what would not fit, would end the line early or holds a NUL
// (which a server might take for the end of the value), or a ^A where it
// separates fields.
bool credential_acceptable(Connection& conn, AuthMethod method, std::size_t line_size,
                           std::string_view value, const char* what);

// AUTO's choice among the SASL mechanisms a server offers: SCRAM-SHA-256,
// SCRAM-SHA-1 (for a user name and password SASLprep takes), then PLAIN;
// nothing when none is offered (the protocol may have a login of its own to
// fall back to). A login only ever starts in clear with SECURITY NONE (a
// failed TLS ends the connect), so the plain-text methods need no further
// check here.
std::optional<AuthMethod> automatic_choice(const std::function<bool(std::string_view)>& offers,
                                           const Login& login);

// The checks of user name and secret for a login through the mechanism of
// method, with its response on the AUTH line.
bool sasl_arguments_acceptable(Connection& conn, AuthMethod method, const Login& login);

// One reply of the server inside an AUTH exchange, as the protocol's reader
// judged it; the connection's outcome holds its text.
struct SaslReply {
    enum class Kind { challenge, success, refusal };
    Kind kind = Kind::refusal;
    std::string challenge;  // a challenge's text after the marker, base64
};

// How one protocol's AUTH looks on the wire.
struct SaslProtocol {
    std::string_view continue_marker;  // what starts a challenge: "+ ", "334 "
    // The longest AUTH line that may carry the initial response, CR LF
    // included; a longer one is sent after the server's empty challenge.
    std::size_t longest_initial_line;
    std::string_view cancel_line;           // "*" ends an exchange (RFC 4422)
    Failure unexpected_challenge;           // why a challenge where none was due ends it
    bool quotes_failures;                   // a failed send or read is quoted with the refusal label
    // Whether a line may go out now (null: always); false with a message.
    bool (*may_send)(Connection& conn);
    // Reads the reply to a line of the exchange; false (with a message)
    // when none could be read.
    bool (*read_reply)(Connection& conn, const SaslProtocol& protocol, SaslReply& reply);
};

// Whether a reply line starts a challenge: the marker, or the marker's
// word alone (an empty challenge from a server that drops the blank).
bool starts_challenge(std::string_view line, std::string_view marker);

// The client's side of one mechanism, as bytes (base64 is the driver's).
class SaslClient {
public:
    struct Answer {
        enum class Kind { respond, unexpected, fail } kind = Kind::respond;
        std::string bytes;  // the response
        Failure failure = Failure::none;  // what went wrong, for fail
        std::string reason;               // its detail
    };

    virtual ~SaslClient() = default;
    // The first response, or nothing for a mechanism whose server speaks
    // first (LOGIN).
    virtual std::optional<std::string> initial_response() = 0;
    // The answer to the server's next challenge, decoded.
    virtual Answer answer(std::string_view challenge) = 0;
    // Whether a challenge is due now; a client that is done cancels one.
    virtual bool expects_challenge() const = 0;
    // Why the server's success cannot be taken (a server that never
    // proved it knows the password), or none.
    virtual Failure unproven_success() const { return Failure::none; }
};

// The client of a mechanism for a login, or null for none (USER, APOP).
std::unique_ptr<SaslClient> sasl_client(const SaslMechanism& mechanism, const Login& login);

// Runs one AUTH exchange: "AUTH <name>" with the initial response when the
// line allows, each challenge answered, "*" where the client cannot go on.
// True when the server accepted; the outcome is then its reply, otherwise
// the refusal quoted with the mechanism's label, or what went wrong.
bool sasl_authenticate(Connection& conn, const SaslProtocol& protocol, const SaslMechanism& mechanism,
                       SaslClient& client);

}  // namespace velkox
