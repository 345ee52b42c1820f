// The client's side of SCRAM (RFC 5802) with SHA-1 and SHA-256 (RFC 7677),
// as bytes: the messages, the proof, and the check of the server's
// signature. Knows nothing of sockets; the nonce comes from outside so that
// the RFCs' examples can be replayed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkox {

enum class ScramHash { sha1, sha256 };

// What is wrong with a server's message.
enum class ScramFault {
    none,
    unknown_extension,         // "m=": a mandatory extension
    not_scram,                 // not r=, s=, i= in that order
    nonce_not_extended,        // the server's nonce does not start with ours, or adds nothing
    salt_not_base64,
    iterations_out_of_bounds,  // outside kScramLeastIterations..kScramMostIterations
    server_error,              // "e=": the server refused the proof
    signature_wrong,           // the server does not know the password
};

// The iteration counts a server may ask for: RFC 5802 and RFC 7677 want at
// least 4096; the upper bound keeps a hostile server from making the login
// spin for minutes.
constexpr unsigned long kScramLeastIterations = 4096;
constexpr unsigned long kScramMostIterations = 10'000'000;

// A fresh client nonce from OpenSSL's CSPRNG: 18 random bytes in base64
// (24 characters, none of them a comma).
std::string scram_nonce();

// SASLprep (RFC 4013) as far as velkox goes: ASCII is kept as it is and
// its control characters are refused (nothing then); other UTF-8 is taken
// as already prepared.
std::optional<std::string> saslprep(std::string_view text);

class ScramExchange {
public:
    // user and password after SASLprep.
    ScramExchange(ScramHash hash, std::string_view user, std::string_view password, std::string client_nonce);

    // "n,,n=<user>,r=<nonce>": no channel binding, no authorisation identity.
    std::string client_first() const;
    // The answer to the server-first message: "c=biws,r=<nonce>,p=<proof>";
    // nothing when the message is not one to answer (fault says why).
    std::optional<std::string> client_final(std::string_view server_first, ScramFault& fault);
    // Checks the server-final message "v=<signature>": none when the
    // signature is the one only a server that knows the password can make;
    // server_error is the value of an "e=" the server sent instead.
    ScramFault check_server_final(std::string_view server_final, std::string& server_error) const;

    // The server-final message of a server that knows the password (once
    // client_final has run): what a test's server sends.
    std::string server_final() const;

private:
    ScramHash hash_;
    std::string user_;
    std::string password_;
    std::string client_nonce_;
    std::string server_signature_;  // expected, raw bytes
};

}  // namespace velkox
