/*
 * Checks the two passes over a mail file: MessageSurvey measures it, and MailEncoder turns it into
 * the bytes for the wire. Both see the file in pieces of several sizes and must give the same
 * result for each. The survey's wire_size has to equal the length of the BDAT output, and its
 * first long line is what makes plan_mail refuse the file. Framing decides whether dots at line
 * starts are doubled and a closing dot line is added (data), or neither (bdat).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "mailfiles/mail_encoder.h"
#include "smtp/commands.h"
#include "text_of.h"

namespace velkox {
namespace {

using namespace std::string_literals;
using testing::text_of;

// Why SMTP would refuse to send the surveyed file to a server that takes
// any mail: only a line too long is left.
std::string problem_of(const MessageSurvey& survey)
{
    smtp::Capabilities takes_anything;
    takes_anything.eightbitmime = true;
    takes_anything.smtputf8 = true;
    return text_of(smtp::plan_mail(takes_anything, survey, false).error);
}

// The encoder's output for file, fed in pieces of piece bytes, through the
// buffer interface so that its room promise is checked too.
std::string encode_all(const std::string& file, std::size_t piece, Framing framing)
{
    MailEncoder encoder(framing);
    std::string wire;
    for (std::size_t pos = 0; pos < file.size(); pos += piece) {
        const std::size_t n = std::min(piece, file.size() - pos);
        // The 8 extra '#' lie beyond the promised maximum. The check below finds a write past that
        // bound even when the returned count looks right.
        std::string room(MailEncoder::max_encoded_size(n) + 8, '#');
        const std::size_t written = encoder.encode(file.data() + pos, n, room.data());
        EXPECT_LE(written, MailEncoder::max_encoded_size(n));
        EXPECT_EQ(room.substr(MailEncoder::max_encoded_size(n)), std::string(8, '#'));
        wire.append(room.data(), written);
    }
    // Needed even for an empty file: it ends an open last line and, for DATA, adds the closing dot
    // line.
    encoder.finish(wire);
    return wire;
}

MessageSurvey survey_all(const std::string& file, std::size_t piece)
{
    MessageSurvey survey;
    for (std::size_t pos = 0; pos < file.size(); pos += piece)
        survey.add(file.data() + pos, std::min(piece, file.size() - pos));
    return survey;
}

// One file and what both framings and the survey must make of it. longest counts the octets of a
// line without its line end and before a dot is doubled: "..x" counts 3 although DATA sends
// "...x".
struct MessageCase {
    const char* name;
    std::string file;
    std::string data_wire;  // after DATA, "." CR LF included
    std::string bdat_wire;  // the BDAT chunks together
    bool eight_bit;
    std::uint64_t longest;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const MessageCase& c, std::ostream* os)
{
    *os << c.name;
}

class MessageCases : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageCases, EncodeAndSurveyInPiecesOfAnySize)
{
    const MessageCase& c = GetParam();
    // Pieces of one byte separate each CR from its LF and each dot from the line end before it, so
    // the state kept between calls is tested at every position.
    for (std::size_t piece : {1, 2, 3, 5, 64, 100000}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_EQ(encode_all(c.file, piece, Framing::data), c.data_wire);
        EXPECT_EQ(encode_all(c.file, piece, Framing::bdat), c.bdat_wire);
        const MessageSurvey survey = survey_all(c.file, piece);
        EXPECT_EQ(survey.has_8bit(), c.eight_bit);
        EXPECT_EQ(survey.longest_line(), c.longest);
        EXPECT_EQ(survey.wire_size(), c.bdat_wire.size());
        // 0 stands for no long line, since lines are counted from 1.
        EXPECT_EQ(survey.first_long_line(), 0u);
        EXPECT_EQ(problem_of(survey), "");
    }
}

// In dot_lines, ".\n..x\n." has three lines that start with a dot. DATA doubles each first dot,
// BDAT leaves them, and both add the missing last CR LF. The smuggle cases hold a lone dot line
// with several kinds of line end; undoubled it would end the message, and the text after it would
// be read as commands. Strings with a NUL use the s suffix, as a plain literal would stop there.
// The name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Smtp, MessageCases,
    ::testing::Values(
        MessageCase{"empty", "", ".\r\n", "", false, 0},
        MessageCase{"lf", "a: b\n\nbody\n", "a: b\r\n\r\nbody\r\n.\r\n", "a: b\r\n\r\nbody\r\n",
                    false, 4},
        MessageCase{"crlf_kept", "a\r\nbb\r\n", "a\r\nbb\r\n.\r\n", "a\r\nbb\r\n", false, 2},
        MessageCase{"lone_cr_ends_a_line", "a\rb\r\rc", "a\r\nb\r\n\r\nc\r\n.\r\n",
                    "a\r\nb\r\n\r\nc\r\n", false, 1},
        MessageCase{"lf_cr_is_two_ends", "a\n\rb", "a\r\n\r\nb\r\n.\r\n", "a\r\n\r\nb\r\n", false,
                    1},
        MessageCase{"no_last_line_end", "x\ny", "x\r\ny\r\n.\r\n", "x\r\ny\r\n", false, 1},
        MessageCase{"dot_lines", ".\n..x\n.", "..\r\n...x\r\n..\r\n.\r\n", ".\r\n..x\r\n.\r\n",
                    false, 3},
        MessageCase{"dot_inside_line_kept", "a.b\n a.\n", "a.b\r\n a.\r\n.\r\n", "a.b\r\n a.\r\n",
                    false, 3},
        MessageCase{"dot_after_cr", "a\r.\r", "a\r\n..\r\n.\r\n", "a\r\n.\r\n", false, 1},
        MessageCase{"smuggle_lf_dot_lf", "a\n.\nMAIL FROM:<x>\n",
                    "a\r\n..\r\nMAIL FROM:<x>\r\n.\r\n", "a\r\n.\r\nMAIL FROM:<x>\r\n", false, 13},
        MessageCase{"smuggle_crlf_dot_crlf", "a\r\n.\r\nRSET\r\n", "a\r\n..\r\nRSET\r\n.\r\n",
                    "a\r\n.\r\nRSET\r\n", false, 4},
        MessageCase{"smuggle_lf_dot_cr_lf", "a\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n", "a\r\n.\r\nb\r\n",
                    false, 1},
        MessageCase{"ctrl_z_and_nul_kept", "a\x1A"s + "\0b\n"s, "a\x1A"s + "\0b\r\n.\r\n"s,
                    "a\x1A"s + "\0b\r\n"s, false, 4},
        MessageCase{"eight_bit", "Gr\xc3\xbc\xc3\x9f\x65\n", "Gr\xc3\xbc\xc3\x9f\x65\r\n.\r\n",
                    "Gr\xc3\xbc\xc3\x9f\x65\r\n", true, 7},
        MessageCase{"eight_bit_late", std::string(100, 'a') + "\xff",
                    std::string(100, 'a') + "\xff\r\n.\r\n", std::string(100, 'a') + "\xff\r\n",
                    true, 101},
        MessageCase{"longest_allowed", std::string(998, 'x') + "\r\n",
                    std::string(998, 'x') + "\r\n.\r\n", std::string(998, 'x') + "\r\n", false,
                    998}),
    [](const auto& info) { return std::string(info.param.name); });

// A file with a line over 998 octets: the number of the first such line, and its length without
// the line end.
struct LongLineCase {
    const char* name;
    std::string file;
    std::uint64_t line;
    std::uint64_t octets;
};

void PrintTo(const LongLineCase& c, std::ostream* os)
{
    *os << c.name;
}

class LongLineCases : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(LongLineCases, AreFoundAndRefused)
{
    const LongLineCase& c = GetParam();
    for (std::size_t piece : {1, 7, 100000}) {
        const MessageSurvey survey = survey_all(c.file, piece);
        EXPECT_EQ(survey.first_long_line(), c.line);
        EXPECT_EQ(survey.first_long_line_octets(), c.octets);
        EXPECT_EQ(problem_of(survey), "-err line " + std::to_string(c.line) +
                                        " of the mail file is " + std::to_string(c.octets) +
                                        " octets long; SMTP allows 998");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Smtp, LongLineCases,
    ::testing::Values(LongLineCase{"first", std::string(999, 'x') + "\n", 1, 999},
                      LongLineCase{"last_unended", "a\r\nb\r" + std::string(1200, 'x'), 3, 1200},
                      LongLineCase{"first_of_two",
                                   "a\n" + std::string(1000, 'x') + "\r\rb\n" +
                                       std::string(5000, 'y') + "\n",
                                   2, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpMessage, LongestLineCountsTheLineStillOpen)
{
    MessageSurvey survey;
    survey.add("ab\n" + std::string(2000, 'z'));
    EXPECT_EQ(survey.longest_line(), 2000u);
    // "ab" with CR LF makes 4. The open line counts 2000 and the CR LF it will get when the file
    // ends there.
    EXPECT_EQ(survey.wire_size(), 4u + 2002u);
    survey.add("\nshort\n");
    EXPECT_EQ(survey.longest_line(), 2000u);
    EXPECT_EQ(survey.first_long_line(), 2u);
}

TEST(SmtpMessage, StringInterfaceAppendsAndMatchesTheBufferOne)
{
    const std::string file = "From: a\n.hidden\r\rend";
    MailEncoder encoder;
    std::string wire = "DATA-ALREADY-HERE|";
    encoder.encode(std::string_view(file).substr(0, 9), wire);
    encoder.encode(std::string_view(file).substr(9), wire);
    encoder.finish(wire);
    EXPECT_EQ(wire, "DATA-ALREADY-HERE|" + encode_all(file, 100, Framing::data));
}

TEST(SmtpMessage, AnEmptyPieceChangesNothing)
{
    // A CR at the end of a piece waits for the next byte even across empty pieces.
    MailEncoder encoder;
    std::string wire;
    encoder.encode("a\r", wire);
    // If this empty piece settled the CR as a lone line end, the LF that follows would count as
    // another and add an empty line.
    encoder.encode("", wire);
    encoder.encode("\n.b", wire);
    encoder.finish(wire);
    EXPECT_EQ(wire, "a\r\n..b\r\n.\r\n");
}

TEST(SmtpMessage, BdatChunksAreTheEncodedPiecesAndTheEndingTheLastChunk)
{
    MailEncoder encoder(Framing::bdat);
    char out[64];
    EXPECT_EQ(std::string(out, encoder.encode("x\n.y", 4, out)), "x\r\n.y");
    EXPECT_EQ(std::string(out, encoder.finish(out)), "\r\n");

    MailEncoder ended(Framing::bdat);
    // This piece ends its own line, so nothing is left for finish.
    EXPECT_EQ(ended.encode("x\n", 2, out), 3u);
    EXPECT_EQ(ended.finish(out), 0u);  // "BDAT 0 LAST"
}

}  // namespace
}  // namespace velkox
