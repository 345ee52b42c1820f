/*
 * Checks the text side of SMTP sending without any connection: which addresses may be placed in a
 * command, how commands are spelled, and how plan_mail matches a surveyed mail file against the
 * server's capabilities. The address and plan checks are tables, in which an empty error text
 * means the input is acceptable. A plan's parameters are tested through mail_from_command, so
 * those rows cover the choice and the spelling together.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "smtp/commands.h"
#include "text_of.h"

namespace velkox::smtp {
namespace {

using namespace std::string_literals;
using velkox::testing::text_of;

struct AddressCase {
    const char* name;
    std::string address;
    AddressRole role;
    std::string problem;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.name;
}

class AddressCases : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressCases, AreCheckedBeforeTheyAreSent)
{
    const AddressCase& c = GetParam();
    EXPECT_EQ(text_of(address_problem(c.address, c.role)), c.problem);
}

constexpr auto kFrom = AddressRole::sender;
constexpr auto kTo = AddressRole::recipient;

// Quotes permit blanks but not angle brackets or line breaks, not even escaped ones. A tab counts
// as a blank, not as a control character. In "escaped_closing_quote" the backslash takes the last
// quote as text, so the quoted part never ends. The "nul" row needs the s suffix, because a plain
// literal would be cut at its NUL and pass on just "a".
INSTANTIATE_TEST_SUITE_P(
    Smtp, AddressCases,
    ::testing::Values(
        AddressCase{"plain", "alice@example.test", kTo, ""},
        AddressCase{"null_sender", "", kFrom, ""},
        AddressCase{"empty_recipient", "", kTo, "-err recipient address is empty"},
        AddressCase{"quoted_blank", "\"john doe\"@example.test", kTo, ""},
        AddressCase{"quoted_escape", "\"a\\\"b c\"@example.test", kTo, ""},
        AddressCase{"utf8", "j\xc3\xb6rg@example.test", kTo, ""},
        AddressCase{"cr", "a@b\r\nRCPT TO:<x@y>", kTo, "-err recipient address holds a line break"},
        AddressCase{"lf", "a@b\nDATA", kFrom, "-err sender address holds a line break"},
        AddressCase{"nul", "a\0@b"s, kTo, "-err recipient address holds a NUL"},
        AddressCase{"control", "a\x01@b", kTo, "-err recipient address holds a control character"},
        AddressCase{"del", "a\x7f@b", kTo, "-err recipient address holds a control character"},
        AddressCase{"angle_open", "<a@b", kTo, "-err recipient address holds \"<\" or \">\""},
        AddressCase{"angle_close", "a@b> SIZE=1", kFrom,
                    "-err sender address holds \"<\" or \">\""},
        AddressCase{"angle_in_quotes", "\"a>\"@b", kTo,
                    "-err recipient address holds \"<\" or \">\""},
        AddressCase{"blank", "a b@c", kTo, "-err recipient address holds a blank outside quotes"},
        AddressCase{"tab", "a@c\t", kTo, "-err recipient address holds a blank outside quotes"},
        AddressCase{"blank_after_quotes", "\"a\" b@c", kTo,
                    "-err recipient address holds a blank outside quotes"},
        AddressCase{"escaped_cr_in_quotes", "\"a\\\rb\"@c", kTo,
                    "-err recipient address holds a line break"},
        AddressCase{"unclosed_quote", "\"a b@c", kTo,
                    "-err recipient address holds an unclosed quote"},
        AddressCase{"escaped_closing_quote", "\"a\\\"@c", kTo,
                    "-err recipient address holds an unclosed quote"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpCommands, AreComposedWithTheParametersAsked)
{
    EXPECT_EQ(mail_from_command("a@b", {}), "MAIL FROM:<a@b>");
    // An empty sender is valid and becomes "<>"; an empty recipient is refused in the table above.
    EXPECT_EQ(mail_from_command("", {}), "MAIL FROM:<>");
    EXPECT_EQ(mail_from_command("a@b", {1234, true, true}),
              "MAIL FROM:<a@b> SIZE=1234 BODY=8BITMIME SMTPUTF8");
    // A size of 0 leaves SIZE out instead of announcing an empty mail.
    EXPECT_EQ(mail_from_command("a@b", {0, false, true}), "MAIL FROM:<a@b> SMTPUTF8");
    EXPECT_EQ(rcpt_to_command("bob@example.test"), "RCPT TO:<bob@example.test>");
    EXPECT_EQ(ehlo_command("client.example"), "EHLO client.example");
    EXPECT_EQ(bdat_command(65536, false), "BDAT 65536");
    EXPECT_EQ(bdat_command(0, true), "BDAT 0 LAST");
    EXPECT_EQ(auth_command("PLAIN", "\0alice\0secret"s), "AUTH PLAIN AGFsaWNlAHNlY3JldA==");
    // An initial response that is empty is written as "=", which keeps it distinct from sending
    // none.
    EXPECT_EQ(auth_command("EXTERNAL", ""), "AUTH EXTERNAL =");
}

TEST(SmtpCommands, TellWhetherAnAddressIsNotAscii)
{
    EXPECT_FALSE(needs_smtputf8("alice@example.test"));
    EXPECT_FALSE(needs_smtputf8(""));
    // The literal is split because "c" is a hexadecimal digit: joined, "\xbcc" would be read as
    // one escape.
    EXPECT_TRUE(needs_smtputf8("alice@b\xc3\xbc"
                               "cher.test"));
    // Any byte from 0x80 up counts, even one that isn't valid UTF-8 by itself.
    EXPECT_TRUE(needs_smtputf8("\x80"));
}

Capabilities postfix_like()
{
    Capabilities caps;
    caps.eightbitmime = caps.smtputf8 = caps.size = true;
    // Small enough for the rows to reach the limit and to pass it by one octet.
    caps.size_limit = 100;
    return caps;
}

MessageSurvey surveyed(const std::string& file)
{
    MessageSurvey survey;
    survey.add(file);
    return survey;
}

struct PlanCase {
    const char* name;
    Capabilities caps;
    std::string file;
    bool utf8_addresses;
    std::string error;
    std::string mail_from;  // when there is no error
};

void PrintTo(const PlanCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlanCases : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanCases, PicksTheParametersOrRefuses)
{
    const PlanCase& c = GetParam();
    const MailPlan plan = plan_mail(c.caps, surveyed(c.file), c.utf8_addresses);
    EXPECT_EQ(text_of(plan.error), c.error);
    // A refused plan has no parameters worth comparing, so mail_from stays empty in those rows.
    if (c.error.empty()) {
        EXPECT_EQ(mail_from_command("a@b", plan.parameters), c.mail_from);
    }
}

// SIZE counts the mail as it is sent, each line ending in two bytes: "a\nb\n" is 4 bytes on disk
// and 6 on the wire, and "a" becomes 3 because the missing line end is added. So 98 characters
// make exactly the allowed 100, and 99 make 101 and are refused. Without an announced SIZE the
// parameter is left out. The limit of 998 octets per line applies whatever the server offers, and
// it excludes the line end. The "utf8" row shows that SMTPUTF8 follows from the addresses, since
// its file is plain ASCII.
INSTANTIATE_TEST_SUITE_P(
    Smtp, PlanCases,
    ::testing::Values(
        PlanCase{"ascii", postfix_like(), "a\nb\n", false, "", "MAIL FROM:<a@b> SIZE=6"},
        PlanCase{"eight_bit", postfix_like(), "\xe9\n", false, "",
                 "MAIL FROM:<a@b> SIZE=3 BODY=8BITMIME"},
        PlanCase{"utf8", postfix_like(), "a", true, "", "MAIL FROM:<a@b> SIZE=3 SMTPUTF8"},
        PlanCase{"no_size_announced", Capabilities{}, "a", false, "", "MAIL FROM:<a@b>"},
        PlanCase{"at_the_limit", postfix_like(), std::string(98, 'x'), false, "",
                 "MAIL FROM:<a@b> SIZE=100"},
        PlanCase{"too_big", postfix_like(), std::string(99, 'x'), false,
                 "-err the mail is 101 octets; the server takes at most 100", ""},
        PlanCase{"line_too_long", Capabilities{}, std::string(999, 'x'), false,
                 "-err line 1 of the mail file is 999 octets long; SMTP allows 998", ""},
        PlanCase{"eight_bit_refused", Capabilities{}, "\xe9", false,
                 "-err the mail file holds 8-bit bytes and the server does not offer 8BITMIME", ""},
        PlanCase{"utf8_refused", Capabilities{}, "a", true,
                 "-err an address is not ASCII and the server does not offer SMTPUTF8", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkox::smtp
