// Sending one mail file over an SMTP session: MAIL, RCPT for each
// recipient, then DATA or BDAT, pipelined when the session says so.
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
    const char* path;  // the mail file
};

// Checks the addresses and surveys the file before anything is sent (a
// line too long, 8-bit text or a size the server does not take refuse the
// mail then), and sends it. The mail goes only when at least one recipient
// was accepted; a transaction that fails after MAIL is ended with RSET.
// rcpt_replies gets the script text of each RCPT reply that came, in the
// order of the recipients. The outcome is the final reply ("250 2.0.0 Ok:
// queued as ...") or what went wrong.
bool send_mail(Connection& conn, const Session& session, const Envelope& envelope,
               std::vector<std::string>& rcpt_replies);

// Several mail files to the same sender and recipients, each its own
// transaction, every file surveyed before anything is sent. With
// PIPELINING and CHUNKING the mails go out many at a time, each with its
// envelope, so that a mail costs a fraction of a round trip; otherwise one
// after another. verdicts gets each mail's final reply, or why it did not
// go, in order; after a failure the mails behind it are not sent. The
// outcome is the last mail's final reply, or the first failure.
bool send_mails(Connection& conn, const Session& session, const Envelope& first,
                const std::vector<std::string>& paths, std::vector<std::string>& verdicts);

}  // namespace velkox::smtp
