// Finds where one POP3 reply line ends in bytes that arrive in pieces, and
// keeps the line's text. Knows nothing of sockets.
//
// Every CR and every LF counts as a line end; the reply is complete after
// the second one, whichever they are, so "+OK" CR LF is one reply. The line
// is the text before the first; the bytes after the second are not taken.
// At most capacity characters of the line are kept: a longer line is read
// on to its LF (or its second line end) and reported too long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkox {

class ReplyLineScanner {
public:
    explicit ReplyLineScanner(std::size_t capacity) : capacity_(capacity) {}

    // Takes bytes up to and including the reply's second line end; returns
    // how many it took.
    std::size_t feed(std::string_view bytes);

    bool complete() const { return line_ends_ >= 2; }
    bool too_long() const { return too_long_; }
    const std::string& line() const { return line_; }

private:
    std::size_t capacity_;
    std::size_t line_ends_ = 0;
    bool too_long_ = false;
    std::string line_;
};

}  // namespace velkox
