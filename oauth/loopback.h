// The browser sign-in's redirect (RFC 8252 section 7.3): a listening socket
// on 127.0.0.1 only, one request taken from it, a short page sent back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/platform.h"

namespace velkox::oauth {

// The query of a request's head ("GET /?code=...&state=... HTTP/1.1"), when
// it is a GET of the root path; nothing for any other request.
std::optional<std::string> redirect_query(std::string_view request_head);

class RedirectListener {
public:
    // Listens on 127.0.0.1:port (0: a port the system picks); the system's
    // error number, or 0.
    int listen_on(int port);
    bool is_open() const { return socket_.is_open(); }
    int port() const { return port_; }

    struct Redirect {
        enum Status { received, timed_out, interrupted, failed } status = failed;
        std::string query;
        platform::FileDescriptor browser;  // to answer on
        int error = 0;
    };
    // Waits for the one request that carries the redirect's query; other
    // requests (a browser asks for /favicon.ico) get a 404 and the wait
    // goes on.
    Redirect wait(platform::Clock& clock, platform::Deadline deadline);

private:
    platform::FileDescriptor socket_;
    int port_ = 0;
};

// Sends the browser a short HTML page and closes the connection.
void answer_browser(platform::FileDescriptor& browser, bool signed_in, std::string_view message);

}  // namespace velkox::oauth
