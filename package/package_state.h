// The process's state, in one owner: the script's settings, the POP3 and
// the SMTP connection, what each server offered, and why the last
// retrieval stopped short. Made on first use: a loaded library that is
// never called costs nothing.
#pragma once

#include <optional>

#include "connection/connection.h"
#include "connection/outcome.h"
#include "mailfiles/retrieval_list.h"
#include "oauth/sign_in.h"
#include "package/script_settings.h"
#include "pop3/session.h"
#include "smtp/session.h"

namespace velkox {

struct PackageState {
    ScriptSettings settings;
    Connection pop3;
    Pop3Session pop3_session;  // what the POP3 server's CAPA said
    Connection smtp;
    smtp::Session smtp_session;
    // Why the last VelkoRetrieve or VelkoHeaders handled fewer entries than
    // it was given; accepted when it handled them all.
    Outcome last_shortfall;
    // The last whole UIDL listing read on the POP3 connection in this
    // session (VelkoSendCommandLines('UIDL', ...)): VelkoRetrieve checks a
    // list meant for a record against it without asking again.
    std::optional<UidListing> pop3_uid_listing;
    // A browser sign-in's socket, from VelkoOAuthStart to VelkoOAuthFinish.
    std::unique_ptr<oauth::BrowserRedirect> oauth_redirect;
};

PackageState& package_state();

}  // namespace velkox
