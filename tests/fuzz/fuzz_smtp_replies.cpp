// Drives the SMTP reply reader through the receive loop and the in-memory
// socket: a stream of replies cut into fuzzed pieces that arrive one after
// another, then the server's close. Read reply after reply until a read
// fails: whatever the cuts, the replies read must be those that splitting
// the whole stream at LF (a CR before it dropped) and assembling the lines
// gives, the read after the last whole reply must fail, and a failure must
// close the socket.
//
// Input: byte 0 the number of pieces (mod 8); then per piece a cut position
// (2 bytes); the rest is what the server sends.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/reply.h"
#include "smtp/session.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/unit/fake_platform.h"

namespace {

using velkox::fuzzing::check;
using velkox::smtp::kMaxReplyBytes;
using velkox::smtp::Reply;
using velkox::smtp::ReplyAssembler;

// The replies the whole stream holds, up to the first that cannot be read.
std::vector<Reply> expected_replies(std::string_view stream)
{
    std::vector<Reply> replies;
    ReplyAssembler assembler;
    std::size_t from = 0;
    for (;;) {
        const std::size_t lf = stream.find('\n', from);
        const std::size_t end = lf == std::string_view::npos ? stream.size() : lf;
        std::string_view line = stream.substr(from, end - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > kMaxReplyBytes) return replies;
        if (lf == std::string_view::npos) return replies;
        from = lf + 1;
        switch (assembler.add_line(line)) {
        case ReplyAssembler::Status::complete:
            replies.push_back(assembler.reply());
            break;
        case ReplyAssembler::Status::malformed:
            return replies;
        case ReplyAssembler::Status::more:
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::size_t count = data[0] % 8;
    const std::size_t header = 1 + 2 * count;
    if (size < header) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + header, size - header);

    velkox::testing::FakeConnection f;
    std::size_t from = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = data + 1 + 2 * i;
        std::size_t cut = (p[0] | p[1] << 8) % (stream.size() + 1);
        if (cut < from) cut = from;
        f.server().send(std::string(stream.substr(from, cut - from)), static_cast<std::int64_t>(i));
        from = cut;
    }
    f.server().send(std::string(stream.substr(from)), static_cast<std::int64_t>(count));
    f.server().close_at(static_cast<std::int64_t>(count) + 1);

    const std::vector<Reply> expected = expected_replies(stream);
    std::size_t read = 0;
    for (;;) {
        Reply reply;
        if (!velkox::smtp::read_reply(*f.conn, reply)) break;
        check(read < expected.size());
        check(reply.code == expected[read].code && reply.lines == expected[read].lines);
        check(f.conn->outcome.text == reply.script_text().substr(0, velkox::kBufferCapacity - 1));
        ++read;
    }
    check(read == expected.size());
    check(f.conn->transport == nullptr);
    return 0;
}
