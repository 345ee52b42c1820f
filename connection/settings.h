// What the next connect uses, as the script chose it with VelkoOption.
#pragma once

#include <optional>
#include <string>

#include "connection/socks5.h"
#include "connection/waits.h"
#include "platform/platform.h"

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

// How a connect reaches the server and what its TLS shows and accepts,
// for POP3 and SMTP alike.
struct Reach {
    std::string fingerprint;  // platform::kFingerprintSize bytes; empty: verify the chain
    std::string tls_name;     // the name the certificate must be for; empty: the host
    std::string cert_file;    // client certificate; empty: none
    std::string key_file;     // its key; empty: in cert_file
    platform::TlsVersion lowest_tls = platform::TlsVersion::v1_2;
    std::optional<socks5::ProxyAddress> proxy;  // none: straight to the server
    std::string source_ip;    // empty: the system's choice
};

struct Settings {
    Security security = Security::none;
    AuthMethod auth = AuthMethod::user;
    std::string ca_file;  // empty: the system's trust store
    WaitLimits limits;
    std::string trace_path;  // empty: no trace
    Pipelining pipelining = Pipelining::automatic;
    Reach reach;
};

}  // namespace velkox
