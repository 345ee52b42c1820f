// Feeds the reply-line scanner pieces of a reply, as the reader does, into a
// buffer of varying size and checks what it makes of them against the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "connection/reply_scanner.h"
#include "tests/fuzz/fuzz_support.h"

using velkox::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t capacity = 2 + data[0] % 64 * 4;  // 2 .. 254 bytes
    const std::size_t piece = 1 + data[1] % 16;
    const std::uint8_t* input = data + 2;
    const std::size_t input_size = size - 2;

    std::vector<char> buffer(capacity + 1, '#');  // one guard byte
    velkox::ReplyLineScanner scanner(buffer.data(), capacity);
    std::size_t fed = 0;
    while (!scanner.complete() && scanner.room() > 0 && fed < input_size) {
        std::size_t n = std::min({piece, scanner.room(), input_size - fed});
        std::memcpy(scanner.free_space(), input + fed, n);
        scanner.commit(n);
        fed += n;
    }
    check(buffer[capacity] == '#');
    check(scanner.received() == fed);
    check(scanner.received() <= capacity - 1);
    if (fed > 0) check(buffer[fed] == '\0');

    std::size_t line_ends = 0, first = 0;
    for (std::size_t i = 0; i < fed; ++i) {
        const char c = static_cast<char>(input[i]);
        const bool end = c == '\r' || c == '\n';
        check(buffer[i] == (end ? '\0' : c));
        if (end && line_ends++ == 0) first = i;
    }
    check(scanner.complete() == (line_ends >= 2));
    if (line_ends > 0) check(scanner.line_length() == first);
    // It stops taking bytes as soon as the second line end is in.
    if (scanner.complete()) {
        std::size_t seen = 0, last = 0;
        for (std::size_t i = 0; i < fed && seen < 2; ++i)
            if (input[i] == '\r' || input[i] == '\n') last = i, ++seen;
        check(fed - last <= piece);
    }
    return 0;
}
