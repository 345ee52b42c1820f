// Feeds the SOCKS5 answer scanners what a proxy might send, the way the
// connect reads it (exactly the bytes asked for, in pieces of any size),
// and checks that each asks for more only while it needs them, never past
// the answer, and decides the same whatever follows the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connection/socks5.h"
#include "tests/fuzz/fuzz_support.h"

using velkox::fuzzing::check;
using velkox::socks5::Scan;

namespace {

// A scanner whose answers are never longer than a CONNECT reply can be.
constexpr std::size_t kLongestAnswer = 4 + 1 + 255 + 2;

void read_like_the_connect(Scan (*scan)(std::string_view), std::string_view input, std::size_t piece)
{
    std::size_t have = 0;
    Scan result = scan(input.substr(0, 0));
    while (result.status == Scan::Status::more) {
        check(result.size > have && result.size <= kLongestAnswer);
        if (have == input.size()) return;  // the proxy sent no more
        std::size_t asked = result.size - have;
        have += std::min({asked, piece, input.size() - have});
        Scan next = scan(input.substr(0, have));
        // What is known does not shrink.
        check(next.status != Scan::Status::more || next.size >= result.size);
        result = next;
    }
    if (result.status == Scan::Status::malformed) {
        // Malformed is for good: more bytes do not mend it.
        check(scan(input).status == Scan::Status::malformed);
        return;
    }
    check(result.size == have && result.size >= 2 && result.size <= kLongestAnswer);
    // Bytes behind the answer (the mail server's) change nothing.
    Scan whole = scan(input);
    check(whole.status == Scan::Status::complete && whole.size == result.size && whole.code == result.code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 8;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    read_like_the_connect(velkox::socks5::scan_method_choice, input, piece);
    read_like_the_connect(velkox::socks5::scan_login_reply, input, piece);
    read_like_the_connect(velkox::socks5::scan_connect_reply, input, piece);
    return 0;
}
