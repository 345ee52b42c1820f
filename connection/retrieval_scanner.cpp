#include "connection/retrieval_scanner.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velkox {

namespace {
constexpr char kLineEnd[] = "\r\n";

// Only a LF can break a run of lines that go out as they came: one without
// a CR before it breaks it where it stands, one followed by a dot at that
// dot. l is a LF at from - 1 or later; from - 1 is a LF too.
inline const char* break_at(const char* l, const char* from, const char* end)
{
    if (l >= from && l[-1] != '\r') return l;
    if (l + 1 < end && l[1] == '.') return l + 1;
    return nullptr;
}

// The first byte from from on that breaks the run, or end.
const char* first_run_break(const char* from, const char* end)
{
    const char* q = from - 1;
#if defined(__SSE2__)
    // Sixty-four bytes at a time: a mask of their LFs, then a look at each.
    const __m128i lf = _mm_set1_epi8('\n');
    auto lf_bits = [&](const char* at) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), lf))));
    };
    while (end - q >= 64) {
        std::uint64_t mask = lf_bits(q) | lf_bits(q + 16) << 16 | lf_bits(q + 32) << 32 | lf_bits(q + 48) << 48;
        for (; mask != 0; mask &= mask - 1)
            if (const char* at = break_at(q + __builtin_ctzll(mask), from, end)) return at;
        q += 64;
    }
#endif
    for (; q < end; ++q)
        if (*q == '\n')
            if (const char* at = break_at(q, from, end)) return at;
    return end;
}

// from follows a LF. Returns the end of the whole lines from there on that
// end in CR LF and do not begin with a dot (from itself when there are none).
const char* verbatim_run_end(const char* from, const char* end)
{
    const char* stop = first_run_break(from, end);
    // The run ends after the last LF before that byte; from - 1 is a LF.
    const void* last = memrchr(from - 1, '\n', static_cast<std::size_t>(stop - (from - 1)));
    return static_cast<const char*>(last) + 1;
}
}

void RetrievalScanner::write_text(const char* data, std::size_t size, ByteSink& sink)
{
    if (size == 0) return;
    if (pending_cr_) {
        pending_cr_ = false;
        sink.write("\r", 1);
    }
    if (data[size - 1] == '\r') {
        pending_cr_ = true;
        --size;
    }
    if (size > 0) sink.write(data, size);
}

void RetrievalScanner::end_line(ByteSink& sink)
{
    pending_cr_ = false;  // a CR just before the LF is part of the line end
    sink.write(kLineEnd, 2);
    state_ = last_line_ ? State::done : State::line_start;
}

RetrievalScanner::Status RetrievalScanner::feed(const char* data, std::size_t size, ByteSink& sink)
{
    const char* p = data;
    const char* end = data + size;
    used_ = size;  // unless the reply ends inside this piece
    while (p < end) {
        switch (state_) {
        case State::status_start:
            refused_ = *p == '-';
            state_ = State::status_line;
            break;
        case State::status_line: {
            const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            const char* lf = found ? static_cast<const char*>(found) : end;
            if (status_sink_) write_text(p, static_cast<std::size_t>(lf - p), *status_sink_);
            if (!found) return Status::more;
            pending_cr_ = false;  // a CR just before the LF is part of the line end
            p = lf + 1;
            if (refused_) {
                state_ = State::done;
                used_ = static_cast<std::size_t>(p - data);
                return Status::refused;
            }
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
                used_ = static_cast<std::size_t>(p + 1 - data);
                return Status::complete;
            }
            if (*p == '\r') {
                ++p;
                state_ = State::after_dot_cr;
                break;
            }
            // ".." is a stuffed dot; under the mailbox rule "." and anything else
            // is the last line.
            last_line_ = rule_ == EndRule::mailbox && *p != '.';
            state_ = State::in_line;
            break;
        case State::after_dot_cr:
            if (*p == '\n') {
                state_ = State::done;
                used_ = static_cast<std::size_t>(p + 1 - data);
                return Status::complete;
            }
            // "." CR and more text: a last line whose text starts with that CR.
            last_line_ = rule_ == EndRule::mailbox;
            pending_cr_ = true;
            state_ = State::in_line;
            break;
        case State::in_line: {
            const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (!found) {
                write_text(p, static_cast<std::size_t>(end - p), sink);
                return Status::more;
            }
            const char* lf = static_cast<const char*>(found);
            if (!pending_cr_ && !last_line_ && lf > p && lf[-1] == '\r') {
                // A line that ends in CR LF is written exactly as it came, and so is
                // each following one that does too and does not begin with a dot:
                // hand them to the sink in one piece.
                const char* stop = verbatim_run_end(lf + 1, end);
                sink.write(p, static_cast<std::size_t>(stop - p));
                p = stop;
                state_ = State::line_start;
                break;
            }
            write_text(p, static_cast<std::size_t>(lf - p), sink);
            end_line(sink);
            p = lf + 1;
            if (state_ == State::done) {
                used_ = static_cast<std::size_t>(p - data);
                return Status::complete;
            }
            break;
        }
        case State::done:
            used_ = static_cast<std::size_t>(p - data);
            return finished();
        }
    }
    return state_ == State::done ? finished() : Status::more;
}

}  // namespace velkox
