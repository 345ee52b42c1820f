// Feeds the reply-line scanner pieces of a reply, as the reader does, and
// checks what it makes of them against the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connection/reply_scanner.h"
#include "tests/fuzz/fuzz_support.h"

using velkox::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t capacity = 1 + data[0] % 64 * 4;  // 1 .. 253 characters
    const std::size_t piece = 1 + data[1] % 16;
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    velkox::ReplyLineScanner scanner(capacity);
    std::size_t fed = 0;
    while (!scanner.complete() && fed < input.size()) {
        std::size_t n = std::min(piece, input.size() - fed);
        std::size_t used = scanner.feed(input.substr(fed, n));
        check(used <= n);
        // It takes every byte it is given until the reply is complete.
        check(used == n || scanner.complete());
        fed += used;
    }

    std::size_t line_ends = 0, first = std::string_view::npos, second = 0;
    for (std::size_t i = 0; i < input.size() && line_ends < 2; ++i) {
        if (input[i] != '\r' && input[i] != '\n') continue;
        if (line_ends++ == 0) first = i; else second = i;
    }
    std::string_view first_line = input.substr(0, std::min(first, input.size()));
    if (first_line.size() <= capacity) {
        check(scanner.complete() == (line_ends >= 2));
        if (scanner.complete()) check(fed == second + 1);
    }
    std::string_view text = input.substr(0, std::min(first, input.size()));
    check(scanner.line() == text.substr(0, capacity));
    check(scanner.too_long() == (text.size() > capacity));
    return 0;
}
