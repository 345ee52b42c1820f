// One HTTPS POST of a form to an authorization server, through libcurl's
// multi interface driven by a poll of velkox's own: the wait ends at the
// deadline, and at once when a signal arrives (Regina acts on Ctrl-C only
// once the function returns). The server is verified against the system's
// trust store or the CA file given.
#pragma once

#include <string>

#include "platform/platform.h"

namespace velkox::oauth {

struct HttpsPost {
    std::string url;
    std::string form;      // application/x-www-form-urlencoded
    std::string ca_file;   // empty: the system's trust store
    int connect_limit_ms;  // for the TCP connect and the TLS handshake
    platform::Deadline deadline;  // for the whole exchange
};

struct HttpsReply {
    enum Status { answered, unreached, timed_out, interrupted } status = unreached;
    long http_status = 0;
    std::string body;
    std::string reason;  // why it was not answered, in libcurl's words
};

HttpsReply post_form(const HttpsPost& request, platform::Clock& clock);

}  // namespace velkox::oauth
