/*
 * Checks the three steps that turn an MDA command and a message into the words of a program call.
 * split_command_words cuts the command into words, message_sender finds the sender in the
 * message's header, and put_sender_into fills it in for %F. The filling comes after the splitting,
 * so blanks or quotes in a sender cannot make new words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailfiles/mda_command.h"

namespace velkox {
namespace {

using Words = std::vector<std::string>;

// Only blanks, tabs and double quotes mean anything; single quotes, backslashes, $ and ; stay as
// text. Quotes may open inside a word, so x"a b"y is the one word "xa by", and "" makes an empty
// word.
TEST(MdaCommandWords, BlanksSeparateAndDoubleQuotesGroup)
{
    struct Case {
        const char* command;
        Words words;
    } cases[] = {
        {"/usr/lib/dovecot/dovecot-lda -d alice -f %F", {"/usr/lib/dovecot/dovecot-lda", "-d", "alice", "-f", "%F"}},
        {"  procmail\t \t-f   %F  ", {"procmail", "-f", "%F"}},
        {"mda \"a b\" c", {"mda", "a b", "c"}},
        {"mda x\"a b\"y", {"mda", "xa by"}},
        {"mda \"\" end", {"mda", "", "end"}},
        {"mda \"\"", {"mda", ""}},
        {"mda 'single quotes' stay", {"mda", "'single", "quotes'", "stay"}},
        {"mda back\\slash $HOME `x` ;|&", {"mda", "back\\slash", "$HOME", "`x`", ";|&"}},
        {"\"/opt/my mda/deliver\" -o \"deliver_log_format=%$ from <%e>\"",
         {"/opt/my mda/deliver", "-o", "deliver_log_format=%$ from <%e>"}},
    };
    for (const Case& c : cases) {
        // The left-over word must be gone afterwards: the call replaces the content and does not
        // append. A null result means success, other results are the reason.
        Words words{"left over"};
        EXPECT_EQ(split_command_words(c.command, words), nullptr) << c.command;
        EXPECT_EQ(words, c.words) << c.command;
    }
}

TEST(MdaCommandWords, CommandsThatCannotBeSplit)
{
    struct Case {
        const char* command;
        const char* why;
    } cases[] = {
        {"", "no MDA command after |"},
        {" \t ", "no MDA command after |"},
        {"mda \"open", "unclosed quote in the MDA command"},
        {"mda \"a\" \"", "unclosed quote in the MDA command"},
    };
    for (const Case& c : cases) {
        Words words;
        const char* why = split_command_words(c.command, words);
        ASSERT_NE(why, nullptr) << c.command;
        EXPECT_STREQ(why, c.why) << c.command;
    }
}

// The words are read once and the inserted sender is not read again: a sender "%F%%" arrives
// unchanged. "%%" gives one percent sign, so "%%F" ends as the text "%F", and other uses of % stay
// as they are.
TEST(MdaCommandSender, PercentFIsTheSenderAndNeverMoreThanOneWord)
{
    const Words words{"lda", "-f", "%F", "--from=%F,%F", "100%%", "%e %$ %", "%%F"};
    struct Case {
        const char* sender;
        Words filled;
    } cases[] = {
        {"a@example.org", {"lda", "-f", "a@example.org", "--from=a@example.org,a@example.org", "100%", "%e %$ %", "%F"}},
        {"", {"lda", "-f", "", "--from=,", "100%", "%e %$ %", "%F"}},
        {"\"a b;$(rm -rf x)\"@example.org",
         {"lda", "-f", "\"a b;$(rm -rf x)\"@example.org",
          "--from=\"a b;$(rm -rf x)\"@example.org,\"a b;$(rm -rf x)\"@example.org", "100%", "%e %$ %", "%F"}},
        {"%F%%", {"lda", "-f", "%F%%", "--from=%F%%,%F%%", "100%", "%e %$ %", "%F"}},
    };
    for (const Case& c : cases) EXPECT_EQ(put_sender_into(words, c.sender), c.filled) << c.sender;
}

// Return-Path wins wherever it stands in the header, even when it is "<>" and the sender is empty.
// Otherwise the first address of the first From counts. The search ends at the empty line before
// the body. An address that starts with a dash or holds a control character gives an empty sender.
// The literal with \x01 is split because the b after it would be read as another hex digit.
TEST(MdaCommandSender, FoundInReturnPathOrTheFirstFrom)
{
    struct Case {
        const char* header;
        const char* sender;
    } cases[] = {
        {"Return-Path: <bounce@example.org>\r\nFrom: Alice <alice@example.org>\r\n\r\nbody\r\n", "bounce@example.org"},
        {"From: Alice <alice@example.org>\r\nReturn-Path: <bounce@example.org>\r\n\r\n", "bounce@example.org"},
        {"Subject: x\nFrom: Alice <alice@example.org>\nFrom: other@example.org\n\n", "alice@example.org"},
        {"return-path:<late@example.org>\r\n\r\n", "late@example.org"},
        {"Return-Path: <>\r\nFrom: a@example.org\r\n\r\n", ""},
        {"From: \"Doe, John\" <john@example.org>\r\n\r\n", "john@example.org"},
        {"From: \"<not this>\" <this@example.org>\r\n\r\n", "this@example.org"},
        {"From: john@example.org (John <Doe>)\r\n\r\n", "john@example.org"},
        {"From: first@example.org, second@example.org\r\n\r\n", "first@example.org"},
        {"From:\r\n Folded Name\r\n\t<folded@example.org>\r\nSubject: x\r\n\r\n", "folded@example.org"},
        {"From : spaced@example.org\r\n\r\n", "spaced@example.org"},
        {"Subject: no sender\r\n\r\nFrom: in-the-body@example.org\r\n", ""},
        {"\r\nFrom: body@example.org\r\n", ""},
        {"From: <-oQ/tmp/x@example.org>\r\n\r\n", ""},
        {"From: <a\x01"
         "b@example.org>\r\n\r\n",
         ""},
        {"From: Cut <cut@example.org", "cut@example.org"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(message_sender(c.header), c.sender) << c.header;
}

}  // namespace
}  // namespace velkox
