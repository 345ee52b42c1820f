// What the next connect uses, as the script chose it with VelkoOption.
#pragma once

#include <string>

#include "connection/waits.h"

namespace velkox {

enum class Security {
    none,      // plain text
    tls,       // TLS from the first byte (POP3S)
    starttls,  // the greeting, STLS, then TLS
};

// How VelkoConnect logs in after the greeting.
enum class AuthMethod {
    user,         // USER and PASS
    plain,        // AUTH PLAIN (RFC 4616)
    xoauth2,      // AUTH XOAUTH2 with an OAuth 2.0 access token
    oauthbearer,  // AUTH OAUTHBEARER (RFC 7628) with an access token
    apop,         // APOP with the greeting's timestamp (RFC 1939)
    scram_sha256,  // AUTH SCRAM-SHA-256 (RFC 7677)
    scram_sha1,    // AUTH SCRAM-SHA-1 (RFC 5802)
    external,      // AUTH EXTERNAL (RFC 4422): the TLS client certificate logs in
    automatic,     // the strongest the server offers: SCRAM, then PLAIN
};

// Whether commands go out ahead of their replies: the RETR and DELE of
// VelkoRetrieve, SMTP's MAIL, RCPT and DATA.
enum class Pipelining {
    automatic,  // when the server offers PIPELINING (POP3's CAPA, SMTP's EHLO)
    on,         // always
    off,        // never: each command waits for its reply
};

struct Settings {
    Security security = Security::none;
    AuthMethod auth = AuthMethod::user;
    std::string ca_file;  // empty: the system's trust store
    WaitLimits limits;
    std::string trace_path;  // empty: no trace
    Pipelining pipelining = Pipelining::automatic;
};

}  // namespace velkox
