// Feeds the line splitter pieces of a reply, as the receive loop does, line
// after line, and checks what it makes of them against the bytes, for both
// kinds of line end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection/line_splitter.h"
#include "tests/fuzz/fuzz_support.h"

using velkox::LineSplitter;
using velkox::fuzzing::check;

namespace {

// POP3's status line: the text before the first CR or LF, complete after
// the second one (or, when too long, at the LF after it).
void check_pop3(std::string_view input, std::size_t capacity, std::size_t piece)
{
    LineSplitter splitter(capacity, LineSplitter::Ends::pop3_status);
    std::size_t fed = 0;
    while (!splitter.complete() && fed < input.size()) {
        std::size_t n = std::min(piece, input.size() - fed);
        std::size_t used = splitter.feed(input.substr(fed, n));
        check(used <= n);
        check(used == n || splitter.complete());
        fed += used;
    }
    std::size_t line_ends = 0, first = std::string_view::npos, second = 0;
    for (std::size_t i = 0; i < input.size() && line_ends < 2; ++i) {
        if (input[i] != '\r' && input[i] != '\n') continue;
        if (line_ends++ == 0) first = i; else second = i;
    }
    std::string_view text = input.substr(0, std::min(first, input.size()));
    if (text.size() <= capacity) {
        check(splitter.complete() == (line_ends >= 2));
        if (splitter.complete()) check(fed == second + 1);
    }
    check(splitter.line() == text.substr(0, capacity));
    check(splitter.too_long() == (text.size() > capacity));
}

// LF ends a line and a CR before it is dropped: every whole line of the
// input comes out in order, each cut to the capacity.
void check_lf(std::string_view input, std::size_t capacity, std::size_t piece)
{
    LineSplitter splitter(capacity, LineSplitter::Ends::lf);
    std::size_t fed = 0;
    std::size_t from = 0;  // where the expected line starts
    while (fed < input.size()) {
        std::size_t n = std::min(piece, input.size() - fed);
        std::size_t used = splitter.feed(input.substr(fed, n));
        check(used <= n);
        check(used == n || splitter.complete());
        fed += used;
        if (!splitter.complete()) continue;
        const std::size_t lf = input.find('\n', from);
        check(lf == fed - 1);
        std::string_view text = input.substr(from, lf - from);
        if (text.ends_with('\r')) text.remove_suffix(1);
        check(splitter.line() == text.substr(0, capacity));
        check(splitter.too_long() == (text.size() > capacity));
        splitter.next_line();
        from = lf + 1;
    }
    check(input.find('\n', from) == std::string_view::npos);
    std::string_view rest = input.substr(from);
    check(splitter.started() == !rest.empty());
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    check(splitter.line() == rest.substr(0, capacity));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t capacity = 1 + data[0] % 64 * 4;  // 1 .. 253 characters
    const std::size_t piece = 1 + data[1] % 16;
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    check_pop3(input, capacity, piece);
    check_lf(input, capacity, piece);
    return 0;
}
