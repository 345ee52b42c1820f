// Converts a message's CR LF line ends to LF in pieces of any size: the
// result must not depend on where the pieces split, and must be the text
// with exactly the CRs that come right before an LF dropped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mailfiles/line_ends.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using velkox::fuzzing::check;

std::string expected_text(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 16;  // how the scanner hands the bytes over
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    velkox::CrlfToLf converter;
    std::string out;
    char room[17];
    for (std::size_t pos = 0; pos < text.size(); pos += piece) {
        const std::string_view part = text.substr(pos, piece);
        const std::size_t n = converter.convert(part.data(), part.size(), room);
        check(n <= part.size() + 1);
        out.append(room, n);
    }
    out.append(room, converter.finish(room));
    check(out == expected_text(text));
    // The converter starts afresh: the same text again gives the same.
    std::string again(text.size() + 1, '\0');
    std::size_t n = converter.convert(text.data(), text.size(), again.data());
    n += converter.finish(again.data() + n);
    check(again.substr(0, n) == out);
    return 0;
}
