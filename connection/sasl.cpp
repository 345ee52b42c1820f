#include "connection/sasl.h"

#include "connection/auth_responses.h"
#include "connection/scram.h"
#include "connection/sending.h"

namespace velkox {

const SaslMechanism kSaslPlain{"PLAIN", false, {}, "AUTH PLAIN not accepted"};
// Only SMTP servers offer LOGIN: the user name and the password each
// answer a challenge.
const SaslMechanism kSaslLogin{"LOGIN", false, {}, "AUTH LOGIN not accepted"};
const SaslMechanism kSaslXoauth2{"XOAUTH2", true, "", "AUTH XOAUTH2 not accepted"};
// RFC 7628: the client answers the server's error with a single ^A.
const SaslMechanism kSaslOauthbearer{"OAUTHBEARER", true, "\x01", "AUTH OAUTHBEARER not accepted"};
const SaslMechanism kSaslScramSha256{"SCRAM-SHA-256", false, {}, "AUTH SCRAM-SHA-256 not accepted"};
const SaslMechanism kSaslScramSha1{"SCRAM-SHA-1", false, {}, "AUTH SCRAM-SHA-1 not accepted"};
const SaslMechanism kSaslExternal{"EXTERNAL", false, {}, "AUTH EXTERNAL not accepted"};

const SaslMechanism* mechanism_of(AuthMethod method)
{
    switch (method) {
    case AuthMethod::plain:
        return &kSaslPlain;
    case AuthMethod::xoauth2:
        return &kSaslXoauth2;
    case AuthMethod::oauthbearer:
        return &kSaslOauthbearer;
    case AuthMethod::scram_sha256:
        return &kSaslScramSha256;
    case AuthMethod::scram_sha1:
        return &kSaslScramSha1;
    case AuthMethod::external:
        return &kSaslExternal;
    case AuthMethod::user:
    case AuthMethod::apop:
    case AuthMethod::automatic:
        break;
    }
    return nullptr;
}

std::string sasl_response(AuthMethod method, const Login& login)
{
    switch (method) {
    case AuthMethod::plain:
        return plain_response(login.user, login.secret);
    case AuthMethod::xoauth2:
        return xoauth2_response(login.user, login.secret);
    case AuthMethod::oauthbearer:
        return oauthbearer_response(login.user, login.host, login.port, login.secret);
    case AuthMethod::scram_sha256:
    case AuthMethod::scram_sha1:
        // The client-first message, with a nonce as long as a real one.
        return base64_encode(ScramExchange(ScramHash::sha256, login.user, {}, std::string(24, 'n')).client_first());
    case AuthMethod::external:
        // The authorisation identity: the user name, or none ("=").
        return login.user.empty() ? "=" : base64_encode(login.user);
    case AuthMethod::user:
    case AuthMethod::apop:
    case AuthMethod::automatic:
        break;
    }
    return {};
}

const char* secret_name(AuthMethod method)
{
    return method == AuthMethod::xoauth2 || method == AuthMethod::oauthbearer ? "access token" : "password";
}

namespace {

constexpr std::string_view kAuth = "AUTH";

// XOAUTH2 and OAUTHBEARER separate their fields with ^A: one inside a value
// would add a field the script never meant to send.
bool separates_fields(AuthMethod method)
{
    return method == AuthMethod::xoauth2 || method == AuthMethod::oauthbearer;
}

// "AUTH <mechanism> <response>": the response alone is sent when it is long,
// but a line of this length must fit all the same.
std::size_t auth_line_size(AuthMethod method, const Login& login)
{
    return kAuth.size() + 1 + mechanism_of(method)->name.size() + 1 + sasl_response(method, login).size();
}

}  // namespace

bool credential_acceptable(Connection& conn, AuthMethod method, std::size_t line_size,
                           std::string_view value, const char* what)
{
    if (!Connection::fits(line_size)) {
        conn.fail(Failure::credential_too_long, {.subject = what});
        return false;
    }
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        conn.fail(Failure::credential_line_break, {.subject = what});
        return false;
    }
    if (value.find('\0') != std::string_view::npos) {
        conn.fail(Failure::credential_nul, {.subject = what});
        return false;
    }
    if (separates_fields(method) && value.find('\x01') != std::string_view::npos) {
        conn.fail(Failure::credential_field_separator, {.subject = what});
        return false;
    }
    return true;
}

namespace {

bool is_scram(AuthMethod method)
{
    return method == AuthMethod::scram_sha256 || method == AuthMethod::scram_sha1;
}

}  // namespace

std::optional<AuthMethod> automatic_choice(const std::function<bool(std::string_view)>& offers, const Login& login)
{
    // A name or password SASLprep refuses could not log in with SCRAM.
    const bool preparable = saslprep(login.user) && saslprep(login.secret);
    if (preparable && offers(kSaslScramSha256.name)) return AuthMethod::scram_sha256;
    if (preparable && offers(kSaslScramSha1.name)) return AuthMethod::scram_sha1;
    if (offers(kSaslPlain.name)) return AuthMethod::plain;
    return std::nullopt;
}

bool sasl_arguments_acceptable(Connection& conn, AuthMethod method, const Login& login)
{
    // AUTO's choice is the server's: measured as PLAIN, which carries both.
    if (method == AuthMethod::automatic) method = AuthMethod::plain;
    if (is_scram(method)) {
        // The password never goes on the wire, but SASLprep must take both.
        for (auto [value, what] : {std::pair{login.user, "user name"}, {login.secret, secret_name(method)}}) {
            if (!saslprep(value)) {
                conn.fail(Failure::credential_control_character, {.subject = what});
                return false;
            }
        }
        return credential_acceptable(conn, method, auth_line_size(method, login), login.user, "user name");
    }
    // EXTERNAL sends no secret: the certificate is the proof.
    if (method == AuthMethod::external)
        return credential_acceptable(conn, method, auth_line_size(method, login), login.user, "user name");
    // The user name is measured with an empty secret, so that a response
    // too long is blamed on the part that makes it so.
    Login without_secret = login;
    without_secret.secret = "";
    return credential_acceptable(conn, method, auth_line_size(method, without_secret), login.user, "user name") &&
           credential_acceptable(conn, method, auth_line_size(method, login), login.secret, secret_name(method));
}

namespace {

using Answer = SaslClient::Answer;

Answer respond(std::string bytes)
{
    return {Answer::Kind::respond, std::move(bytes), Failure::none, {}};
}

// PLAIN, XOAUTH2, OAUTHBEARER: one response; the token logins answer the
// server's error challenge once, so that its refusal follows.
class OneResponse final : public SaslClient {
public:
    OneResponse(const SaslMechanism& mechanism, std::string response)
        : mechanism_(mechanism), response_(std::move(response))
    {
    }
    std::optional<std::string> initial_response() override { return response_; }
    bool expects_challenge() const override { return mechanism_.has_error_challenge && !answered_error_; }
    Answer answer(std::string_view) override
    {
        answered_error_ = true;
        return respond(std::string(mechanism_.error_reply));
    }

private:
    const SaslMechanism& mechanism_;
    std::string response_;
    bool answered_error_ = false;
};

// LOGIN: the server asks for the user name, then the password.
class LoginClient final : public SaslClient {
public:
    explicit LoginClient(const Login& login) : values_{std::string(login.user), std::string(login.secret)} {}
    std::optional<std::string> initial_response() override { return std::nullopt; }
    bool expects_challenge() const override { return next_ < 2; }
    Answer answer(std::string_view) override { return respond(values_[next_++]); }

private:
    std::string values_[2];
    std::size_t next_ = 0;
};

Failure failure_of(ScramFault fault)
{
    switch (fault) {
    case ScramFault::unknown_extension:
        return Failure::scram_unknown_extension;
    case ScramFault::not_scram:
        return Failure::scram_not_scram;
    case ScramFault::nonce_not_extended:
        return Failure::scram_nonce_not_extended;
    case ScramFault::salt_not_base64:
        return Failure::scram_salt_not_base64;
    case ScramFault::iterations_out_of_bounds:
        return Failure::scram_iterations_out_of_bounds;
    case ScramFault::server_error:
        return Failure::scram_server_error;
    case ScramFault::signature_wrong:
    case ScramFault::none:
        break;
    }
    return Failure::scram_signature_wrong;
}

// SCRAM: the client-first message, the proof for the server's first
// message, then the server's own proof checked before its success counts.
class ScramClient final : public SaslClient {
public:
    ScramClient(ScramHash hash, const Login& login)
        : exchange_(hash, saslprep(login.user).value_or(std::string()), saslprep(login.secret).value_or(std::string()),
                    scram_nonce())
    {
    }
    std::optional<std::string> initial_response() override { return exchange_.client_first(); }
    bool expects_challenge() const override { return step_ < 2; }
    Answer answer(std::string_view challenge) override
    {
        ScramFault fault = ScramFault::none;
        std::string server_error;
        if (step_++ == 0) {
            std::optional<std::string> final_message = exchange_.client_final(challenge, fault);
            if (final_message) return respond(std::move(*final_message));
        } else {
            fault = exchange_.check_server_final(challenge, server_error);
            verified_ = fault == ScramFault::none;
            if (verified_) return respond({});
        }
        return {Answer::Kind::fail, {}, failure_of(fault), std::move(server_error)};
    }
    Failure unproven_success() const override { return verified_ ? Failure::none : Failure::scram_success_unproven; }

private:
    ScramExchange exchange_;
    int step_ = 0;
    bool verified_ = false;
};

std::string decoded_response(AuthMethod method, const Login& login)
{
    return base64_decode(sasl_response(method, login)).value_or(std::string());
}

}  // namespace

std::unique_ptr<SaslClient> sasl_client(const SaslMechanism& mechanism, const Login& login)
{
    if (&mechanism == &kSaslLogin) return std::make_unique<LoginClient>(login);
    if (&mechanism == &kSaslScramSha256) return std::make_unique<ScramClient>(ScramHash::sha256, login);
    if (&mechanism == &kSaslScramSha1) return std::make_unique<ScramClient>(ScramHash::sha1, login);
    if (&mechanism == &kSaslPlain) return std::make_unique<OneResponse>(mechanism, decoded_response(AuthMethod::plain, login));
    if (&mechanism == &kSaslXoauth2)
        return std::make_unique<OneResponse>(mechanism, decoded_response(AuthMethod::xoauth2, login));
    if (&mechanism == &kSaslExternal) return std::make_unique<OneResponse>(mechanism, std::string(login.user));
    if (&mechanism == &kSaslOauthbearer)
        return std::make_unique<OneResponse>(mechanism, decoded_response(AuthMethod::oauthbearer, login));
    return nullptr;
}

bool starts_challenge(std::string_view line, std::string_view marker)
{
    return line.starts_with(marker) || line == marker.substr(0, marker.size() - 1);
}

namespace {

constexpr std::size_t kLineEndLength = 2;

// One AUTH exchange on a connection.
class Exchange {
public:
    Exchange(Connection& conn, const SaslProtocol& protocol, const SaslMechanism& mechanism, SaslClient& client)
        : conn_(conn), protocol_(protocol), mechanism_(mechanism), client_(client)
    {
    }

    bool run()
    {
        std::optional<std::string> initial = client_.initial_response();
        const std::size_t command_size = kAuth.size() + 1 + mechanism_.name.size();
        std::string on_line;
        if (initial) {
            // RFC 4954 and RFC 5034: "=" stands for an empty initial response.
            on_line = initial->empty() ? "=" : base64_encode(*initial);
            if (command_size + 1 + on_line.size() + kLineEndLength > protocol_.longest_initial_line) {
                withheld_ = base64_encode(*initial);
                on_line.clear();
                initial.reset();
            }
        }
        bool sent = may_send() &&
                    (initial ? send_secret_line(conn_, {kAuth, " ", mechanism_.name, " ", on_line}, command_size + 1)
                             : send_secret_line(conn_, {kAuth, " ", mechanism_.name}, std::string_view::npos));
        if (!sent || !read()) return failed();
        while (reply_.kind == SaslReply::Kind::challenge) {
            if (!answer_challenge()) return false;
        }
        if (reply_.kind == SaslReply::Kind::refusal) {
            quote_message(conn_, mechanism_.refused_label);
            return false;
        }
        if (Failure why = client_.unproven_success(); why != Failure::none) return fail(why);
        return true;
    }

private:
    bool read() { return protocol_.read_reply(conn_, protocol_, reply_); }
    bool may_send() { return !protocol_.may_send || protocol_.may_send(conn_); }

    // A send or read that failed: its message, quoted like a refusal where
    // the protocol quotes it.
    bool failed()
    {
        if (protocol_.quotes_failures) quote_message(conn_, mechanism_.refused_label);
        return false;
    }

    bool fail(Failure why, std::string reason = {})
    {
        conn_.fail(why, {.subject = std::string(mechanism_.name), .reason = std::move(reason)});
        return false;
    }

    // Ends an exchange the client cannot go on with, then says why.
    bool cancel(Failure why, std::string reason = {})
    {
        if (may_send() && send_secret_line(conn_, {protocol_.cancel_line}, std::string_view::npos)) read();
        return fail(why, std::move(reason));
    }

    bool send_answer(std::string_view line)
    {
        if (!may_send() || !send_secret_line(conn_, {line}, 0) || !read()) return failed();
        return true;
    }

    bool answer_challenge()
    {
        // The response too long for the AUTH line answers the server's
        // empty challenge.
        if (withheld_) {
            std::string response = std::move(*withheld_);
            withheld_.reset();
            return send_answer(response);
        }
        if (!client_.expects_challenge()) return cancel(protocol_.unexpected_challenge);
        std::optional<std::string> challenge = base64_decode(reply_.challenge);
        if (!challenge) return cancel(Failure::auth_challenge_not_base64);
        Answer answer = client_.answer(*challenge);
        switch (answer.kind) {
        case Answer::Kind::respond:
            break;
        case Answer::Kind::unexpected:
            return cancel(protocol_.unexpected_challenge);
        case Answer::Kind::fail:
            return cancel(answer.failure, std::move(answer.reason));
        }
        return send_answer(base64_encode(answer.bytes));
    }

    Connection& conn_;
    const SaslProtocol& protocol_;
    const SaslMechanism& mechanism_;
    SaslClient& client_;
    SaslReply reply_;
    std::optional<std::string> withheld_;
};

}  // namespace

bool sasl_authenticate(Connection& conn, const SaslProtocol& protocol, const SaslMechanism& mechanism,
                       SaslClient& client)
{
    SecretExchange secret(conn);
    return Exchange(conn, protocol, mechanism, client).run();
}

}  // namespace velkox
