// Sending mail files over an SMTP session: each file planned once into a
// prepared mail, then one sender that keeps up to a window of commands in
// flight (one at a time without pipelining): MAIL, RCPT for each recipient,
// then DATA or BDAT as the server allows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connection/connection.h"
#include "smtp/session.h"

namespace velkox::smtp {

struct Envelope {
    std::string_view sender;  // empty: the null reverse-path
    std::vector<std::string> recipients;
};

// What became of the mails of one call.
struct SendReport {
    // One verdict a mail, in order, in one form: the server's reply that
    // decided it ("250 2.0.0 Ok: queued as ...", or the refusal, without a
    // step's name), or velkox's failure when no reply did (a time-out, a
    // close, a mail not sent). The package words them.
    std::vector<Outcome> verdicts;
    // The script text of each RCPT reply that came, mail after mail, in the
    // order of the recipients.
    std::vector<std::string> rcpt_replies;
};

// Sends each file as a mail of its own from the same sender to the same
// recipients. Before anything is sent the session must have connected, the
// addresses are checked and every file is read once and planned (a line
// too long, 8-bit text or a size the server does not take refuse the whole
// call; the verdicts then say which file). A mail goes only when at least
// one recipient was accepted; a refused mail is followed by RSET and the
// next mail goes on. True when every mail was accepted; the outcome is then
// the last mail's final reply, otherwise the first failure ("<step> not
// accepted: <reply>", or what went wrong). After a failure of the
// connection the mails not yet sent are not sent.
bool send_mails(Connection& conn, const Session& session, const Envelope& envelope,
                const std::vector<std::string>& paths, SendReport& report);

}  // namespace velkox::smtp
