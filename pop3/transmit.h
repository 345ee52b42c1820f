// Submitting a prepared mail file with XTND XMIT.
#pragma once

#include "connection/connection.h"

namespace velkox {

// Announces the transfer, streams the file with CR LF line ends and
// dot-stuffing, ends it with the "." line and reads the server's verdict
// without a time limit. True when a verdict arrived, whatever it says.
bool transmit_mail_file(Connection& conn, const char* path);

}  // namespace velkox
