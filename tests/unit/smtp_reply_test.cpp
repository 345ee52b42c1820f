/*
 * Feeds SMTP reply lines, already without their line ends, to a ReplyAssembler and checks what it
 * builds from them. A table of cases covers how lines are joined and which ones are refused; the
 * tests after it cover the raw text, the reuse of one assembler and the size limits. The status
 * from add_line() decides what is looked at next: reply() after complete, error() after malformed,
 * and another line after more.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "text_of.h"
#include "smtp/reply.h"

namespace velkox::smtp {
namespace {

using Status = ReplyAssembler::Status;

// One row of the table. A malformed row has 0 as its code, which the test does not look at.
struct ReplyCase {
    const char* name;
    std::vector<std::string> lines;
    Status status;            // after the last line
    int code;                 // when complete
    std::string script_text;  // when complete; the error when malformed
};

// Failures name the case rather than dump its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplyCases : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCases, AssemblesOrRefuses)
{
    const ReplyCase& c = GetParam();
    ReplyAssembler assembler;
    Status status = Status::more;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        status = assembler.add_line(c.lines[i]);
        // A row is about its last line, so the lines before it must leave the reply open; an early
        // end or refusal stops the row here.
        if (i + 1 < c.lines.size()) {
            ASSERT_EQ(status, Status::more) << "line " << i;
        }
    }
    ASSERT_EQ(status, c.status);
    if (status == Status::malformed) {
        EXPECT_EQ(testing::text_of(assembler.error()), c.script_text);
        return;
    }
    const Reply& reply = assembler.reply();
    EXPECT_EQ(reply.code, c.code);
    // The class is the first digit of the code: 550 / 100 is 5.
    EXPECT_EQ(reply.reply_class(), c.code / 100);
    EXPECT_EQ(reply.lines, c.lines);
    EXPECT_EQ(reply.script_text(), c.script_text);
}

INSTANTIATE_TEST_SUITE_P(
    Smtp, ReplyCases,
    ::testing::Values(
        ReplyCase{"queued",
                  {"250 2.0.0 Ok: queued as ABC"},
                  Status::complete,
                  250,
                  "250 2.0.0 Ok: queued as ABC"},
        ReplyCase{"bare_code", {"354"}, Status::complete, 354, "354"},
        ReplyCase{"code_and_space", {"221 "}, Status::complete, 221, "221 "},
        ReplyCase{"multi_line",
                  {"550-5.7.1 The user does not", "550-5.7.1 accept mail", "550 5.7.1 from you"},
                  Status::complete,
                  550,
                  "550 5.7.1 The user does not accept mail from you"},
        ReplyCase{"other_enhanced_codes_kept",
                  {"451-4.3.0 try later", "451 4.7.1 greylisted"},
                  Status::complete,
                  451,
                  "451 4.3.0 try later 4.7.1 greylisted"},
        ReplyCase{"empty_continuations", {"250-", "250 last"}, Status::complete, 250, "250 last"},
        ReplyCase{
            "bare_last_line", {"250-mx.example", "250"}, Status::complete, 250, "250 mx.example"},
        ReplyCase{"temporary",
                  {"421 4.3.2 shutting down"},
                  Status::complete,
                  421,
                  "421 4.3.2 shutting down"},
        ReplyCase{"too_short", {"25"}, Status::malformed, 0, "-err not an SMTP reply: 25"},
        ReplyCase{"empty", {""}, Status::malformed, 0, "-err not an SMTP reply: "},
        ReplyCase{"letters", {"OK fine"}, Status::malformed, 0, "-err not an SMTP reply: OK fine"},
        ReplyCase{"pop3", {"+OK ready"}, Status::malformed, 0, "-err not an SMTP reply: +OK ready"},
        ReplyCase{"first_digit_1",
                  {"150 what"},
                  Status::malformed,
                  0,
                  "-err not an SMTP reply: 150 what"},
        ReplyCase{"second_digit_6",
                  {"260 what"},
                  Status::malformed,
                  0,
                  "-err not an SMTP reply: 260 what"},
        ReplyCase{
            "four_digits", {"2500 x"}, Status::malformed, 0, "-err not an SMTP reply: 2500 x"},
        ReplyCase{"control_bytes_shown",
                  {std::string("25\x01\x7f", 4)},
                  Status::malformed,
                  0,
                  "-err not an SMTP reply: 25??"},
        ReplyCase{"codes_differ",
                  {"250-one", "251 two"},
                  Status::malformed,
                  0,
                  "-err reply lines with different codes: 250 then 251 two"},
        ReplyCase{"garbage_in_middle",
                  {"250-one", "hello"},
                  Status::malformed,
                  0,
                  "-err not an SMTP reply: hello"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpReply, KeepsTheWholeTextAsSentAndTheTextOfEachLine)
{
    ReplyAssembler assembler;
    ASSERT_EQ(assembler.add_line("250-mx.example.test"), Status::more);
    ASSERT_EQ(assembler.add_line("250-PIPELINING"), Status::more);
    ASSERT_EQ(assembler.add_line("250 SIZE 1000"), Status::complete);
    const Reply& reply = assembler.reply();
    // CR LF stands between the lines and not after the last one. line_text() leaves out the code
    // and the separator behind it.
    EXPECT_EQ(reply.text(), "250-mx.example.test\r\n250-PIPELINING\r\n250 SIZE 1000");
    EXPECT_EQ(reply.line_text(0), "mx.example.test");
    EXPECT_EQ(reply.line_text(2), "SIZE 1000");
}

TEST(SmtpReply, TheNextLineAfterAnEndStartsANewReply)
{
    ReplyAssembler assembler;
    ASSERT_EQ(assembler.add_line("250 first"), Status::complete);
    ASSERT_EQ(assembler.add_line("354 go ahead"), Status::complete);
    // The finished reply gives way as soon as the next line is added, so a caller has to use it
    // before then.
    EXPECT_EQ(assembler.reply().lines, std::vector<std::string>{"354 go ahead"});
    ASSERT_EQ(assembler.add_line("junk"), Status::malformed);
    ASSERT_EQ(assembler.add_line("221 bye"), Status::complete);
    EXPECT_EQ(assembler.reply().code, 221);
    // A good reply also clears the error that the junk line left.
    EXPECT_FALSE(assembler.error());
}

TEST(SmtpReply, LongGarbageIsShownShortened)
{
    ReplyAssembler assembler;
    ASSERT_EQ(assembler.add_line(std::string(500, 'x')), Status::malformed);
    // Of the 500 bytes 60 are shown, then three dots.
    EXPECT_EQ(testing::text_of(assembler.error()), "-err not an SMTP reply: " + std::string(60, 'x') + "...");
}

TEST(SmtpReply, AReplyThatNeverEndsIsRefused)
{
    ReplyAssembler by_lines;
    Status status = Status::more;
    std::size_t lines = 0;
    // The bound of ten times the limit ends the loop should no refusal come.
    while (status == Status::more && lines < 10 * kMaxReplyLines)
        status = by_lines.add_line("250-x"), ++lines;
    EXPECT_EQ(status, Status::malformed);
    // A reply may have kMaxReplyLines lines; the one after them is refused.
    EXPECT_EQ(lines, kMaxReplyLines + 1);
    EXPECT_EQ(testing::text_of(by_lines.error()), "-err reply too long");

    ReplyAssembler by_bytes;
    const std::string line = "250-" + std::string(1000, 'y');
    status = Status::more;
    // This bound keeps the number of lines within its own limit, so the refusal here comes from
    // the bytes.
    for (lines = 0; status == Status::more && lines < kMaxReplyLines; ++lines)
        status = by_bytes.add_line(line);
    EXPECT_EQ(status, Status::malformed);
    // Each line counts 1004 bytes. The division gives the whole lines that fit into the limit, and
    // the next line goes over it.
    EXPECT_EQ(lines, kMaxReplyBytes / line.size() + 1);
}

}  // namespace
}  // namespace velkox::smtp
