// Assembles one SMTP reply from its lines. Knows nothing of sockets: the
// line engine hands over each complete line, without its CR LF.
//
// A reply is one or more lines that start with the same three-digit code;
// every line but the last has "-" after the code, the last a space or
// nothing ("250" alone). Anything else makes the reply malformed: the
// session cannot know where the server's next reply starts, so the caller
// ends it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "connection/outcome.h"

namespace velkox::smtp {

// A server that sends more than this has stopped speaking SMTP; the limits
// keep a hostile server from filling memory one line at a time.
constexpr std::size_t kMaxReplyLines = 200;
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

struct Reply {
    int code = 0;                    // 250, 354, 550...
    std::vector<std::string> lines;  // as the server sent them, code included

    // 2 (done), 3 (go on), 4 (try again later), 5 (refused).
    int reply_class() const { return code / 100; }
    // What follows the code and its "-" or space on line i.
    std::string_view line_text(std::size_t i) const;
    // The whole reply as the server sent it: the lines joined by CR LF, no
    // CR LF after the last.
    std::string text() const;
    // What a script is handed: one line it can parse with
    // `parse var reply code text`. A single-line reply as it came
    // ("250 2.0.0 Ok: queued as ABC"); a longer one as its code and the text
    // of every line, joined by single spaces ("550 5.7.1 first second"), so
    // that the reason a server spreads over several lines is not lost.
    std::string script_text() const;
};

class ReplyAssembler {
public:
    enum class Status { more, complete, malformed };

    // Takes the next line. After complete or malformed the next line starts
    // a new reply.
    Status add_line(std::string_view line);

    // The reply so far (whole once add_line said complete).
    const Reply& reply() const { return reply_; }
    // Why the reply is malformed.
    const Fault& error() const { return error_; }
    void reset();

private:
    Status refuse(Fault fault);

    Reply reply_;
    Fault error_;
    std::size_t bytes_ = 0;
    bool done_ = false;
};

}  // namespace velkox::smtp
