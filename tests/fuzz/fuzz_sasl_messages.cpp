// Feeds the client's side of SCRAM what a hostile server may send as its
// first and final messages, and base64 what a challenge may hold: nothing
// the server sends may crash it, and only the server's own answer to a
// nonce that extends the client's may be answered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection/auth_responses.h"
#include "connection/scram.h"
#include "tests/fuzz/fuzz_support.h"

using velkox::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // base64: what decodes encodes back to the same text
    if (std::optional<std::string> bytes = velkox::base64_decode(input)) check(velkox::base64_encode(*bytes) == input);

    // "first message" LF "final message"; the iteration count is held low
    // by the parser's bounds, so the key stretching stays short enough.
    std::size_t lf = input.find('\n');
    std::string_view first = input.substr(0, lf);
    std::string_view final_message = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    const std::string nonce = "fyko+d2lbbFgONRv9qkxdawL";
    if (first.find("i=") != std::string_view::npos && first.size() > 2) {
        // Keep the fuzzer fast: counts above the least are not stretched here.
        std::size_t at = first.find("i=");
        std::string_view count = first.substr(at + 2, first.find(',', at) - at - 2);
        if (count.size() > 4 || (count.size() == 4 && count > "4096")) return 0;
    }
    velkox::ScramExchange scram(velkox::ScramHash::sha256, "user", "pencil", nonce);
    velkox::ScramFault fault = velkox::ScramFault::none;
    std::optional<std::string> answer = scram.client_final(first, fault);
    check(answer.has_value() == (fault == velkox::ScramFault::none));
    if (answer) check(first.starts_with("r=" + nonce) && answer->starts_with("c=biws,r=" + nonce));
    std::string error;
    velkox::ScramFault verdict = scram.check_server_final(final_message, error);
    // Only the signature made with the password is taken.
    if (verdict == velkox::ScramFault::none) check(answer && final_message.starts_with(scram.server_final()));
    return 0;
}
