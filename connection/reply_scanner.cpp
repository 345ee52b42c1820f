#include "connection/reply_scanner.h"

namespace velkox {

void ReplyLineScanner::commit(std::size_t n)
{
    char* bytes = buffer_ + received_;
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != '\r' && bytes[i] != '\n') continue;
        bytes[i] = '\0';
        if (line_ends_ == 0) first_line_end_ = received_ + i;
        if (line_ends_ == 1) reply_end_ = received_ + i + 1;
        ++line_ends_;
    }
    received_ += n;
    buffer_[received_] = '\0';
}

}  // namespace velkox
