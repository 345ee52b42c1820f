// Logging in to a POP3 server once the greeting is read (and TLS started):
// USER and PASS, AUTH PLAIN, XOAUTH2, OAUTHBEARER or APOP, as the settings
// choose.
#pragma once

#include "connection/connection.h"
#include "connection/sasl.h"
#include "connection/settings.h"
#include "pop3/session.h"

namespace velkox {

// A login argument is sent as one line: refuses (with its message) what
// would not fit, would end the line early or holds a NUL (which a server
// might take for the end of the value), before anything is sent.
bool login_arguments_acceptable(Connection& conn, AuthMethod method, const Login& login);

// AUTO's method from the server's CAPA: SCRAM-SHA-256, SCRAM-SHA-1, PLAIN,
// then USER and PASS; false with a message when the server lists none.
bool automatic_method(Connection& conn, const Pop3Session& session, const Login& login, AuthMethod& method);

// Logs in; the message is then the server's final reply, or what went
// wrong. With pipelined (the server pipelines), USER and PASS go out in one
// flight.
bool log_in(Connection& conn, AuthMethod method, const Login& login, bool pipelined = false);

}  // namespace velkox
