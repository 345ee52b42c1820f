// What a script has chosen with VelkoOption: the settings the next connect
// uses. They last for the process, like the connection.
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
};

// Whether commands go out ahead of their replies: the RETR and DELE of
// VelkoRetrieve, SMTP's MAIL, RCPT and DATA.
enum class Pipelining {
    automatic,  // when the server offers PIPELINING (POP3's CAPA, SMTP's EHLO)
    on,         // always
    off,        // never: each command waits for its reply
};

// How failure texts reach a script.
enum class TextForm {
    classic,   // spaces as "-", and a NUL after the library's own texts
    readable,  // the texts as they are
};

// The waits' limits as the script gave them, in whole seconds.
struct WaitTexts {
    std::string connect = "30";
    std::string reply_line = "30";
    std::string retrieval = "60";
    std::string raw_receive = "120";
    std::string mail_verdict = "0";  // no limit
    std::string send = "60";
    std::string reply_bytes = "104857600";
};

struct Settings {
    Security security = Security::none;
    AuthMethod auth = AuthMethod::user;
    std::string ca_file;  // empty: the system's trust store
    std::string oauth_ca_file;  // the authorization servers'; empty: the system's trust store
    WaitLimits limits;
    WaitTexts wait_texts;
    TextForm texts = TextForm::classic;  // from the next call on, not the next connect
    std::string trace_path;  // empty: no trace
    Pipelining pipelining = Pipelining::automatic;
};

Settings& process_settings();

}  // namespace velkox
