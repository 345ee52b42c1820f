// Turns the retrieval scanner's CR LF line ends into the LF that a Maildir
// message carries. Every LF the scanner writes ends a line and has the
// scanner's own CR just before it; a CR anywhere else is line text and
// stays. The bytes come in pieces of any size, so a CR at the end of one
// piece is held until the next byte shows what it was.
#pragma once

#include <cstddef>

namespace velkox {

class CrlfToLf {
public:
    // Converts size bytes into out, which has room for size + 1 bytes (a
    // held CR may come out first). Returns the number of bytes written.
    std::size_t convert(const char* in, std::size_t size, char* out);
    // Hands back a CR still held at the end of the message (0 or 1 bytes
    // into out), and starts afresh.
    std::size_t finish(char* out);

private:
    bool held_cr_ = false;
};

}  // namespace velkox
