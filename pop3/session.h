// What a POP3 connection learned of its server, kept beside the connection
// for the calls after the connect: the server's CAPA (RFC 2449), asked at
// most once where the answer cannot change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connection/connection.h"
#include "pop3/reply_lines.h"

namespace velkox {

struct Pop3Capabilities {
    bool pipelining = false;
    bool user = false;                       // USER and PASS
    std::vector<std::string> sasl;           // the SASL line's mechanisms, upper case

    bool offers_sasl(std::string_view mechanism) const;
};

// The capabilities a CAPA reply's lines list (keywords in any case).
Pop3Capabilities parse_capa(const ReplyLines& lines);

struct Pop3Session {
    bool capa_asked = false;     // CAPA went out on this connection
    bool listed = false;         // and the server listed its capabilities
    // Asked after the login: RFC 2449 lets a server list more once the
    // user is known, so what it listed before may grow.
    bool asked_logged_in = false;
    Pop3Capabilities offered;
};

// Asks CAPA unless the session knows the answer already (when asked
// logged_in, an answer from before the login counts if it lists PIPELINING
// or was a refusal: a server without CAPA has none after the login either).
// A server that refuses CAPA lists nothing, and the message is cleared;
// false with a message when no answer could be read.
bool ask_capabilities(Connection& conn, Pop3Session& session, bool logged_in);

}  // namespace velkox
