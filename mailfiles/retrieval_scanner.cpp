#include "mailfiles/retrieval_scanner.h"

#include <cstring>

namespace velkox {

namespace {
constexpr char kLineEnd[] = "\r\n";
}

RetrievalScanner::Status RetrievalScanner::feed(const char* data, std::size_t size, ByteSink& sink)
{
    if (state_ == State::done) return Status::complete;
    return scan(data, size, sink);
}

bool RetrievalScanner::write_text(const char* data, std::size_t size, ByteSink& sink)
{
    if (size == 0) return true;
    if (pending_cr_) {
        pending_cr_ = false;
        if (!sink.write("\r", 1)) return false;
    }
    if (data[size - 1] == '\r') {
        pending_cr_ = true;
        --size;
    }
    return size == 0 || sink.write(data, size);
}

bool RetrievalScanner::end_line(ByteSink& sink)
{
    pending_cr_ = false;  // a CR just before the LF is part of the line end
    if (!sink.write(kLineEnd, 2)) return false;
    state_ = last_line_ ? State::done : State::line_start;
    return true;
}

RetrievalScanner::Status RetrievalScanner::scan(const char* data, std::size_t size, ByteSink& sink)
{
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
        switch (state_) {
        case State::status_line: {
            const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (!lf) return Status::more;
            p = static_cast<const char*>(lf) + 1;
            state_ = State::line_start;
            break;
        }
        case State::line_start:
            if (*p == '.') {
                ++p;
                state_ = State::after_dot;
            } else {
                state_ = State::in_line;
            }
            break;
        case State::after_dot:
            if (*p == '\n') {
                state_ = State::done;
                return Status::complete;
            }
            if (*p == '\r') {
                ++p;
                state_ = State::after_dot_cr;
                break;
            }
            // ".." is a stuffed dot; "." and anything else is the last line.
            last_line_ = *p != '.';
            state_ = State::in_line;
            break;
        case State::after_dot_cr:
            if (*p == '\n') {
                state_ = State::done;
                return Status::complete;
            }
            // "." CR and more text: a last line whose text starts with that CR.
            last_line_ = true;
            pending_cr_ = true;
            state_ = State::in_line;
            break;
        case State::in_line: {
            const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (!found) {
                if (!write_text(p, static_cast<std::size_t>(end - p), sink)) return Status::write_failed;
                return Status::more;
            }
            const char* lf = static_cast<const char*>(found);
            if (!pending_cr_ && !last_line_ && lf > p && lf[-1] == '\r') {
                // A line that ends in CR LF is written exactly as it came, and so is
                // each following one that does too and does not begin with a dot:
                // hand them to the sink in one piece.
                const char* stop = lf + 1;
                while (stop < end && *stop != '.') {
                    const void* next = std::memchr(stop, '\n', static_cast<std::size_t>(end - stop));
                    if (!next) break;
                    const char* next_lf = static_cast<const char*>(next);
                    if (next_lf == stop || next_lf[-1] != '\r') break;
                    stop = next_lf + 1;
                }
                if (!sink.write(p, static_cast<std::size_t>(stop - p))) return Status::write_failed;
                p = stop;
                state_ = State::line_start;
                break;
            }
            if (!write_text(p, static_cast<std::size_t>(lf - p), sink) || !end_line(sink))
                return Status::write_failed;
            p = lf + 1;
            if (state_ == State::done) return Status::complete;
            break;
        }
        case State::done:
            return Status::complete;
        }
    }
    return Status::more;
}

}  // namespace velkox
