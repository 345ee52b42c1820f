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

// The user name as a SCRAM saslname: "=" and "," escaped as =3D and =2C.
std::string scram_saslname(std::string_view user);

class ScramExchange {
public:
    // user and password after SASLprep.
    ScramExchange(ScramHash hash, std::string_view user, std::string_view password, std::string client_nonce);

    // "n,,n=<user>,r=<nonce>": no channel binding, no authorisation identity.
    std::string client_first() const;
    // The answer to the server-first message: "c=biws,r=<nonce>,p=<proof>";
    // nothing when the message is not one to answer (why says what is
    // wrong with it: a nonce that does not extend ours, a salt that is not
    // base64, an iteration count out of bounds).
    std::optional<std::string> client_final(std::string_view server_first, std::string& why);
    // Checks the server-final message "v=<signature>"; false (why set) when
    // the signature is not the one only a server that knows the password
    // can make, or the server sent its error ("e=...").
    bool server_final_verified(std::string_view server_final, std::string& why) const;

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
