// The one line splitter of the line engine: finds where a reply line ends
// in bytes that arrive in pieces, and keeps the line's text, at most
// capacity characters of it. Knows nothing of sockets or of protocols: the
// receive loop feeds it, and a protocol's rule says which line ends a reply.
//
// Two kinds of line end:
// - lf: LF ends a line, and a CR just before it is dropped (SMTP; a lone CR
//   elsewhere is line text);
// - pop3_status: POP3's status line as velkox has always read it: the line
//   is the text before the first CR or LF, and it is complete after the
//   second CR or LF, whichever they are ("+OK" CR LF; a server that ends
//   lines with LF alone needs two of them).
// A line longer than capacity is known to be too long as soon as its next
// character comes; the rest of it is still taken up to its end, so that a
// caller may read on to the next line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkox {

class LineSplitter {
public:
    enum class Ends { lf, pop3_status };

    LineSplitter(std::size_t capacity, Ends ends) : capacity_(capacity), ends_(ends) {}

    // Takes bytes up to and including the end of the line; returns how many
    // it took (all of them unless the line is complete).
    std::size_t feed(std::string_view bytes);

    bool complete() const { return complete_; }
    bool too_long() const { return too_long_; }
    // Some of a line has come (complete or not).
    bool started() const { return !line_.empty() || held_cr_ || line_ends_ > 0; }
    const std::string& line() const { return line_; }
    // Forgets the line, for the next one.
    void next_line();

private:
    std::size_t feed_lf(std::string_view bytes);
    std::size_t feed_pop3(std::string_view bytes);
    void keep(std::string_view text);

    std::size_t capacity_;
    Ends ends_;
    std::string line_;
    std::size_t line_ends_ = 0;  // pop3_status: the CRs and LFs seen so far
    bool held_cr_ = false;       // lf: the last piece ended in a CR, which an LF may drop
    bool complete_ = false;
    bool too_long_ = false;
};

}  // namespace velkox
