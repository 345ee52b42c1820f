/*
 * Cuts bytes that arrive in pieces into single lines, holding all progress in members so that a
 * line may span several feeds. Once a line is complete, feed takes nothing more until next_line
 * clears the state.
 */
#include "connection/line_splitter.h"

#include <algorithm>

namespace velkox {

void LineSplitter::next_line()
{
    line_.clear();
    line_ends_ = 0;
    held_cr_ = false;
    complete_ = false;
    too_long_ = false;
}

void LineSplitter::keep(std::string_view text)
{
    // The min keeps the unsigned subtraction from wrapping. Text that exactly fills capacity is
    // not too long; one character more is.
    const std::size_t room = capacity_ - std::min(capacity_, line_.size());
    line_.append(text.substr(0, room));
    if (text.size() > room) too_long_ = true;
}

std::size_t LineSplitter::feed(std::string_view bytes)
{
    if (complete_) return 0;
    return ends_ == Ends::lf ? feed_lf(bytes) : feed_pop3(bytes);
}

std::size_t LineSplitter::feed_lf(std::string_view bytes)
{
    if (bytes.empty()) return 0;
    // "ab\r" then "\n" gives "ab"; "ab\r" then "c" puts the CR back first and gives "ab\rc".
    if (held_cr_) {
        held_cr_ = false;
        if (bytes.front() != '\n') keep("\r");
    }
    const std::size_t lf = bytes.find('\n');
    std::string_view text = bytes.substr(0, lf == std::string_view::npos ? bytes.size() : lf);
    if (!text.empty() && text.back() == '\r') {
        // Dropped before an LF; held when the LF may come with the next piece.
        text.remove_suffix(1);
        if (lf == std::string_view::npos) held_cr_ = true;
    }
    keep(text);
    if (lf == std::string_view::npos) return bytes.size();
    complete_ = true;
    return lf + 1;
}

std::size_t LineSplitter::feed_pop3(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size() && !complete_) {
        // After the first CR or LF no more text is kept: in "+OK\rx\n" the x is passed over.
        if (line_ends_ == 0) {
            const std::size_t end = bytes.find_first_of("\r\n", i);
            const std::size_t text_end = end == std::string_view::npos ? bytes.size() : end;
            keep(bytes.substr(i, text_end - i));
            i = text_end;
            if (end == std::string_view::npos) break;
        }
        if (bytes[i] == '\r' || bytes[i] == '\n') ++line_ends_;
        // A line too long is dropped up to its LF, whatever came before.
        if ((too_long_ && bytes[i] == '\n') || line_ends_ >= 2) complete_ = true;
        ++i;
    }
    return i;
}

}  // namespace velkox
