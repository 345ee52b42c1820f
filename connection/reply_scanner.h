// Assembles one reply line from bytes that arrive in pieces. Knows nothing
// of sockets: the reader receives into free_space() and commits the bytes.
#pragma once

#include <cstddef>

namespace velkox {

class ReplyLineScanner {
public:
    ReplyLineScanner(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    char* free_space() { return buffer_ + received_; }
    // Room left for received bytes, keeping one byte for the closing NUL.
    std::size_t room() const { return capacity_ - 1 - received_; }

    // Takes n bytes just written at free_space(): every CR and LF becomes a
    // NUL and counts as a line end. A NUL is kept after the received bytes.
    void commit(std::size_t n);

    // The reply is complete after two line-end characters, whichever they are.
    bool complete() const { return line_ends_ >= 2; }
    // Length of the first line: the position of the first line end.
    std::size_t line_length() const { return first_line_end_; }
    // Where the reply ends: just after its second line-end character.
    std::size_t reply_end() const { return reply_end_; }
    std::size_t received() const { return received_; }

private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t received_ = 0;
    std::size_t line_ends_ = 0;
    std::size_t first_line_end_ = 0;
    std::size_t reply_end_ = 0;
};

}  // namespace velkox
