/*
 * Collects one reply line across pieces of any size. Only text before the first line end is kept;
 * bytes between the two line ends are taken but dropped.
 */
#include "connection/reply_scanner.h"

#include <algorithm>

namespace velkox {

std::size_t ReplyLineScanner::feed(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size() && !complete()) {
        if (line_ends_ == 0) {
            std::size_t end = bytes.find_first_of("\r\n", i);
            std::size_t text_end = end == std::string_view::npos ? bytes.size() : end;
            // With capacity 5 and 3 characters held, a piece of 4 adds 2 and marks the line too
            // long.
            std::size_t keep = std::min(text_end - i, capacity_ - std::min(capacity_, line_.size()));
            line_.append(bytes.data() + i, keep);
            if (text_end - i > keep) too_long_ = true;
            i = text_end;
            if (end == std::string_view::npos) break;
        }
        if (bytes[i] == '\r' || bytes[i] == '\n') ++line_ends_;
        // A line too long is dropped up to its LF, whatever came before.
        if (too_long_ && bytes[i] == '\n') line_ends_ = 2;
        ++i;
    }
    return i;
}

}  // namespace velkox
