// Multi-line replies (LIST, UIDL, TOP, CAPA, RETR) as lines for a script.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "connection/connection.h"
#include "platform/byte_sink.h"

namespace velkox {

// The body's lines as the scanner writes them (each with CR LF after it),
// kept in one piece of memory.
class ReplyLines final : public ByteSink {
public:
    void write(const char* data, std::size_t size) override { text_.append(data, size); }
    std::size_t size() const { return text_.size(); }
    // The lines that arrived whole, without their line ends.
    std::vector<std::string_view> complete_lines() const;

private:
    std::string text_;
};

// Sends command as a script's command, reads its status line under the
// reply-line limit and, unless it is a refusal, the body under the
// retrieval's limit, undoing the dot-stuffing as RFC 1939 says (only "."
// ends the body). The message is then the status line, or the failure;
// lines holds every line received before a failure. A body longer than the
// reply limit ends the call and the session: what follows could not be
// told from the next reply.
bool read_reply_lines(Connection& conn, std::string_view command, ReplyLines& lines);

}  // namespace velkox
