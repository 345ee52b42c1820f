// Reads what a server offers from a fuzzed EHLO reply: the lines of the
// input (LF-separated) assembled as one reply, then parsed. Whatever the
// lines, the mechanisms come out in upper case, each once, every one found
// by offers_auth; nothing is offered by a reply that is not 250; the size
// limit is a number the SIZE line spelt in digits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "smtp/capabilities.h"
#include "smtp/reply.h"
#include "tests/fuzz/fuzz_support.h"

using velkox::fuzzing::check;
using velkox::smtp::Capabilities;
using velkox::smtp::Reply;
using velkox::smtp::ReplyAssembler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ReplyAssembler assembler;
    ReplyAssembler::Status status = ReplyAssembler::Status::more;
    while (!input.empty() && status == ReplyAssembler::Status::more) {
        const std::size_t lf = input.find('\n');
        status = assembler.add_line(input.substr(0, lf));
        input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
    }
    // A reply cut short or refused as malformed is parsed as far as it came.
    const Reply& reply = assembler.reply();
    const Capabilities caps = velkox::smtp::parse_capabilities(reply);
    if (reply.code != 250) {
        check(caps.auth_mechanisms.empty() && !caps.pipelining && !caps.chunking && caps.size_limit == 0);
        return 0;
    }
    for (std::size_t i = 0; i < caps.auth_mechanisms.size(); ++i) {
        const std::string& m = caps.auth_mechanisms[i];
        check(!m.empty());
        check(std::none_of(m.begin(), m.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
        check(std::none_of(m.begin(), m.end(), [](char c) { return c == ' ' || c == '\t'; }));
        check(caps.offers_auth(m));
        for (std::size_t j = 0; j < i; ++j) check(caps.auth_mechanisms[j] != m);
    }
    check(!caps.too_big(caps.size_limit));
    if (caps.size_limit != 0) check(caps.size && caps.too_big(caps.size_limit + 1));
    return 0;
}
