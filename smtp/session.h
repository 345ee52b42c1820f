// An SMTP session on a Connection, through the line engine: reading a
// reply, connecting (TLS, EHLO, STARTTLS, AUTH) and ending the session.
// The mail itself is sent by smtp/submission.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "connection/connection.h"
#include "connection/connect.h"
#include "connection/receive_loop.h"
#include "connection/settings.h"
#include "smtp/capabilities.h"
#include "smtp/reply.h"

namespace velkox::smtp {

// What a session learned at its connect, kept for the sends after it.
struct Session {
    Capabilities offered;     // from the last EHLO reply (nothing after HELO)
    bool pipelining = false;  // a transaction's commands go out in one flight
    // The last connect succeeded: greeted, EHLO answered, logged in when a
    // user was given. No mail goes without it.
    bool connected = false;
};

// The verdict on a mail after its end: RFC 5321's ten minutes, unless the
// script chose MAILTIMEOUT (XTND XMIT keeps its own rule, no limit).
constexpr int kSmtpMailVerdictMs = 600'000;

// The server sent bytes before the command they would answer was sent: it
// is out of step, and every reply after would be taken for another's. The
// socket is closed.
void set_out_of_step(Connection& conn);

// Reads one reply. True when a whole reply came: reply holds it, and the
// outcome is its script text, accepted for 2xx and 3xx, refused for 4xx and
// 5xx; bytes after it stay read ahead for the next reply. False with a
// message when no reply could be read (the read failed, the reply is not
// SMTP or too long): the socket is then closed, since no later reply could
// be told apart from this one's rest. The kind of read sets the limit.
bool read_reply(Connection& conn, Reply& reply, ReadKind kind = ReadKind::reply_line);

// What VelkoSmtpConnect was given, as VelkoConnect's; an empty user means
// no AUTH.
using Account = velkox::Account;

// The outcome becomes "<label>: <the reply>", refused; false.
bool refused_by(Connection& conn, const Reply& reply, const char* label);

// Takes the settings, connects (TLS from the first byte, or STARTTLS, as
// they ask), reads the 220 greeting, says EHLO (HELO when EHLO is refused)
// and logs in with AUTH when a user is given (with EXTERNAL, also without
// one). The outcome is then the last reply (AUTH's 235, or EHLO's 250) or
// what went wrong; after a failure on a connection meant to be secure
// before TLS was up, the socket is closed.
bool connect(Connection& conn, Session& session, const Settings& settings, const Account& account);

// Sends QUIT, reads its reply and closes the socket whatever the reply.
bool disconnect(Connection& conn);

// The name the client gives in EHLO: the machine's host name, or
// "localhost" when it has none fit for the command.
std::string client_name();

}  // namespace velkox::smtp
