// Runs a mail file through the mail encoder in pieces, with both of its
// rules: SMTP's (the survey too, both framings) and XTND XMIT's (CRs
// dropped, chunks, Ctrl-Z). The DATA bytes are read back as a server does:
// the lines must be the file's lines as the rule sees them, and CR LF "."
// CR LF must appear only at the end, so no file can end the data early and
// smuggle commands behind it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mailfiles/mail_encoder.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using velkox::fuzzing::check;
using velkox::Framing;
using velkox::LineEnds;
using velkox::MailEncoder;
using velkox::MessageSurvey;

// The file's lines as the encoder must see them: ended by LF, CR LF or a
// lone CR; a last line without an end counts when it is not empty.
std::vector<std::string> file_lines(std::string_view file)
{
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < file.size(); ++i) {
        const char c = file[i];
        if (c != '\r' && c != '\n') {
            line += c;
            continue;
        }
        if (c == '\r' && i + 1 < file.size() && file[i + 1] == '\n') ++i;
        lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// A server's reading of the DATA bytes: lines ended by CR LF up to the
// line ".", one leading "." taken off every other line. Checks there is
// nothing after that line and no CR or LF outside a CR LF.
std::vector<std::string> data_lines(std::string_view wire)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = wire.find("\r\n", pos);
        check(end != std::string_view::npos);
        std::string_view line = wire.substr(pos, end - pos);
        check(line.find_first_of("\r\n") == std::string_view::npos);
        pos = end + 2;
        if (line == ".") break;
        if (!line.empty() && line.front() == '.') line.remove_prefix(1);
        lines.emplace_back(line);
    }
    check(pos == wire.size());
    return lines;
}

std::vector<std::string> bdat_lines(std::string_view wire)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < wire.size()) {
        const std::size_t end = wire.find("\r\n", pos);
        check(end != std::string_view::npos);
        const std::string_view line = wire.substr(pos, end - pos);
        check(line.find_first_of("\r\n") == std::string_view::npos);
        lines.emplace_back(line);
        pos = end + 2;
    }
    return lines;
}

std::string encoded(std::string_view file, std::size_t piece, Framing framing)
{
    MailEncoder encoder(framing);
    std::string wire;
    std::vector<char> out(MailEncoder::max_encoded_size(piece));
    for (std::size_t pos = 0; pos < file.size(); pos += piece) {
        const std::size_t n = std::min(piece, file.size() - pos);
        const std::size_t written = encoder.encode(file.data() + pos, n, out.data());
        check(written <= MailEncoder::max_encoded_size(n));
        wire.append(out.data(), written);
    }
    char ending[MailEncoder::kMaxEnding];
    wire.append(ending, encoder.finish(ending));
    return wire;
}

// XTND XMIT's text: CRs dropped, chunks of up to 8,192 bytes, a Ctrl-Z
// ends a chunk and an empty chunk ends the mail.
std::string xmit_text(std::string_view file)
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
        if (++chunk == velkox::kXmitChunkSize) chunk = 0;
    }
    return text;
}

// What XTND XMIT sends, fed as the transfer feeds it: each piece until the
// encoder takes no more of it (a chunk or the mail ended).
std::string xmit_encoded(std::string_view file, std::size_t piece)
{
    MailEncoder encoder(Framing::data, LineEnds::xtnd_xmit);
    std::string wire;
    for (std::size_t pos = 0; pos < file.size() && !encoder.mail_ended();) {
        std::string_view rest = file.substr(pos, std::min(piece, file.size() - pos));
        while (!rest.empty() && !encoder.mail_ended()) {
            const std::size_t before = wire.size();
            const std::size_t taken = encoder.encode(rest, wire);
            check(taken > 0 && taken <= rest.size());
            check(wire.size() - before <= MailEncoder::max_encoded_size(taken));
            check(taken == rest.size() || encoder.chunk_ended() || encoder.mail_ended());
            rest.remove_prefix(taken);
            pos += taken;
        }
    }
    encoder.finish(wire);
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t piece = 1 + (data[0] | data[1] << 8) % 4'096;  // how the file is read
    const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);

    const std::string data_wire = encoded(file, piece, Framing::data);
    const std::string bdat_wire = encoded(file, piece, Framing::bdat);
    const std::vector<std::string> lines = file_lines(file);

    // The end line only at the end, and the lines read back are the file's.
    const std::size_t end_line = data_wire.find("\r\n.\r\n");
    check(data_wire == ".\r\n" || end_line == data_wire.size() - 5);
    check(data_lines(data_wire) == lines);
    check(bdat_lines(bdat_wire) == lines);

    MessageSurvey survey;
    for (std::size_t pos = 0; pos < file.size(); pos += piece)
        survey.add(file.data() + pos, std::min(piece, file.size() - pos));
    check(survey.wire_size() == bdat_wire.size());
    std::size_t longest = 0;
    for (const std::string& line : lines) longest = std::max(longest, line.size());
    check(survey.longest_line() == longest);
    check(survey.has_8bit() == std::any_of(file.begin(), file.end(), [](char c) {
              return static_cast<unsigned char>(c) > 0x7F;
          }));

    // XTND XMIT: the text's lines, LF the only line end once the CRs are gone.
    const std::string xmit_wire = xmit_encoded(file, piece);
    check(xmit_wire == ".\r\n" || xmit_wire.find("\r\n.\r\n") == xmit_wire.size() - 5);
    std::vector<std::string> text_lines;
    const std::string text = xmit_text(file);
    std::string line;
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        text_lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty()) text_lines.push_back(std::move(line));
    check(data_lines(xmit_wire) == text_lines);
    return 0;
}
