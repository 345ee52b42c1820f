// Turns the bytes of a multi-line POP3 reply into mailbox lines. Knows
// nothing of sockets or files: it is fed received bytes in pieces of any
// size and writes to a sink.
//
// The status line is skipped (or handed to a sink of its own); one that
// begins with "-" (a refusal) ends the reply, since no message follows it.
// A line ends at LF; a CR just before the LF belongs to the line end, any
// other byte (a lone CR or a NUL included) is line text and kept. A line
// that begins with "." loses that dot; the line "." ends the message. With
// the mailbox rule, so does a line that begins with "." and another
// character other than a second ".", after it is written; with RFC 1939's
// rule only "." ends it. Each line goes to the sink with CR LF after it,
// however long it is, so a LF in what the sink gets always ends a line.
#pragma once

#include <cstddef>

#include "platform/byte_sink.h"

namespace velkox {

class RetrievalScanner {
public:
    enum class Status { more, complete, refused };
    enum class EndRule {
        mailbox,   // "." alone, or "." and another character other than "."
        rfc1939,   // "." alone
    };

    explicit RetrievalScanner(EndRule rule = EndRule::mailbox, ByteSink* status_sink = nullptr)
        : rule_(rule), status_sink_(status_sink)
    {
    }

    // Scans the next size bytes. When the message is complete, the bytes
    // after its terminating line are not looked at.
    Status feed(const char* data, std::size_t size, ByteSink& sink);

    // How many bytes of the last feed belonged to the reply: all of them
    // unless it ended there; the rest is the next reply's.
    std::size_t used() const { return used_; }
    bool complete() const { return state_ == State::done; }
    bool refused() const { return refused_; }
    // The status line has been read to its LF.
    bool past_status_line() const { return state_ != State::status_start && state_ != State::status_line; }

private:
    enum class State { status_start, status_line, line_start, after_dot, after_dot_cr, in_line, done };

    Status finished() const { return refused_ ? Status::refused : Status::complete; }
    // Writes the text part of a line piece, keeping a trailing CR back
    // until the next byte shows whether it belongs to the line end.
    void write_text(const char* data, std::size_t size, ByteSink& sink);
    void end_line(ByteSink& sink);

    EndRule rule_;
    ByteSink* status_sink_;     // gets the status line without its line end
    State state_ = State::status_start;
    bool refused_ = false;      // the status line began with "-"
    bool pending_cr_ = false;   // a CR was held back at the end of a piece
    bool last_line_ = false;    // the current line ends the message
    std::size_t used_ = 0;      // bytes of the last feed that belonged to the reply
};

}  // namespace velkox
