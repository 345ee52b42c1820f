// Runs a mail file through the chunker and the converter as the submission
// does, checks the bytes that would go on the wire, and reads them back
// with the retrieval scanner: the result must be the file's text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailfiles/mail_converter.h"
#include "connection/retrieval_scanner.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using velkox::fuzzing::check;
using velkox::fuzzing::StringSink;

// The text that is sent: CRs dropped, chunks of up to 8,192 bytes, a Ctrl-Z
// ends a chunk and an empty chunk ends the mail.
std::string sent_text(std::string_view file)
{
    std::string text;
    std::size_t chunk = 0;
    for (char c : file) {
        if (c == '\r') continue;
        if (c == 0x1A) {
            if (chunk == 0) break;
            chunk = 0;
            continue;
        }
        text += c;
        if (++chunk == velkox::kMailChunkSize) chunk = 0;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t piece = 1 + (data[0] | data[1] << 8) % 10'000;  // how the file is read
    std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);

    velkox::MailChunker chunker;
    velkox::MailConverter converter;
    static char out[velkox::kMaxConvertedChunk];
    std::string wire;
    std::size_t pos = 0;
    for (;;) {
        chunker.start_next_chunk();
        while (!chunker.chunk_ended() && pos < file.size()) {
            std::size_t took = chunker.take(file.data() + pos, std::min(piece, file.size() - pos));
            check(took > 0);
            pos += took;
        }
        const std::string_view chunk = chunker.chunk();
        check(chunk.size() <= velkox::kMailChunkSize);
        if (chunk.empty()) break;
        std::size_t n = converter.convert(chunk, out);
        check(n <= 2 * chunk.size());
        wire.append(out, n);
    }
    const std::string_view ending = converter.ending();
    check(ending == ".\r\n" ? wire.empty() || wire.ends_with("\r\n") : ending == "\r\n.\r\n");
    wire += ending;

    // CR only before LF, LF only after CR; a line that starts with "." is
    // stuffed, and the end line appears only at the end.
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == '\r') check(i + 1 < wire.size() && wire[i + 1] == '\n');
        if (wire[i] == '\n') check(i > 0 && wire[i - 1] == '\r');
        const bool line_start = i == 0 || wire[i - 1] == '\n';
        const bool end_line = i + 3 == wire.size();
        if (line_start && wire[i] == '.' && !end_line) check(i + 1 < wire.size() && wire[i + 1] == '.');
    }
    check(wire == ".\r\n" || wire.ends_with("\r\n.\r\n"));

    // Read back as a retrieved message: the text, line ends as CR LF, one
    // added to a last line that had none; complete exactly at the last byte.
    const std::string text = sent_text(file);
    std::string expected;
    for (char c : text) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (!text.empty() && text.back() != '\n') expected += "\r\n";

    const std::string reply = "+OK\r\n" + wire;
    velkox::RetrievalScanner scanner;
    StringSink sink;
    check(scanner.feed(reply.data(), reply.size() - 1, sink) == velkox::RetrievalScanner::Status::more);
    check(scanner.feed(reply.data() + reply.size() - 1, 1, sink) == velkox::RetrievalScanner::Status::complete);
    check(sink.text == expected);
    return 0;
}
