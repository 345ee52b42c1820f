/*
 * Checks how parse_capabilities turns a server's EHLO reply into flags, a size limit and a list of
 * login mechanisms. reply_of builds the reply in SMTP's multi-line form, with a greeting line
 * ahead of the keywords. One test reads a realistic full offer, a table goes through spellings and
 * malformed values, and the last test shows which lines and reply codes count at all.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "smtp/capabilities.h"

namespace velkox::smtp {
namespace {

// Builds the lines as they come from a server: a dash after the code means more lines follow, a
// blank marks the last. For 250 and {"VRFY"} that is "250-mx.example.test Hello" and then "250
// VRFY".
Reply reply_of(int code, std::vector<std::string> keyword_lines)
{
    Reply reply;
    reply.code = code;
    // Without keywords the greeting is itself the last line and takes the blank.
    reply.lines.push_back(std::to_string(code) + (keyword_lines.empty() ? " " : "-") +
                          "mx.example.test Hello");
    for (std::size_t i = 0; i < keyword_lines.size(); ++i)
        reply.lines.push_back(std::to_string(code) + (i + 1 < keyword_lines.size() ? "-" : " ") +
                              keyword_lines[i]);
    return reply;
}

TEST(SmtpCapabilities, ReadsWhatPostfixOffersAfterStarttls)
{
    const Capabilities caps = parse_capabilities(
        reply_of(250, {"PIPELINING", "SIZE 10240000", "VRFY", "ETRN", "AUTH PLAIN LOGIN",
                       "ENHANCEDSTATUSCODES", "8BITMIME", "DSN", "SMTPUTF8", "CHUNKING"}));
    EXPECT_TRUE(caps.pipelining);
    EXPECT_TRUE(caps.chunking);
    EXPECT_TRUE(caps.eightbitmime);
    EXPECT_TRUE(caps.smtputf8);
    EXPECT_FALSE(caps.starttls);
    EXPECT_TRUE(caps.enhanced_status_codes);
    EXPECT_TRUE(caps.size);
    EXPECT_EQ(caps.size_limit, 10240000u);
    EXPECT_EQ(caps.auth_mechanisms, (std::vector<std::string>{"PLAIN", "LOGIN"}));
    // Lower case on purpose: the mechanism was offered as PLAIN and the lookup ignores case.
    EXPECT_TRUE(caps.offers_auth("plain"));
    EXPECT_FALSE(caps.offers_auth("XOAUTH2"));
    // The limit itself still fits; only a mail larger than it is too big.
    EXPECT_TRUE(caps.too_big(10240001));
    EXPECT_FALSE(caps.too_big(10240000));
}

struct KeywordCase {
    const char* name;
    std::vector<std::string> lines;
    bool starttls;
    bool pipelining;
    bool size;
    // Is 0 when SIZE is absent, has no number, says 0, or gives something that is not a number or
    // does not fit 64 bits. The size flag tells an absent keyword from the others.
    std::uint64_t size_limit;
    std::vector<std::string> auth;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const KeywordCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeywordCases : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(KeywordCases, AreRead)
{
    const KeywordCase& c = GetParam();
    const Capabilities caps = parse_capabilities(reply_of(250, c.lines));
    EXPECT_EQ(caps.starttls, c.starttls);
    EXPECT_EQ(caps.pipelining, c.pipelining);
    EXPECT_EQ(caps.size, c.size);
    EXPECT_EQ(caps.size_limit, c.size_limit);
    EXPECT_EQ(caps.auth_mechanisms, c.auth);
}

// Mechanisms come out in upper case, in the order first seen and without repeats: "AUTH=LOGIN
// PLAIN" followed by "AUTH PLAIN LOGIN CRAM-MD5" gives LOGIN, PLAIN, CRAM-MD5. The largest
// accepted size is 2^64 - 1. The case names become part of the test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Smtp, KeywordCases,
    ::testing::Values(
        KeywordCase{"nothing", {}, false, false, false, 0, {}},
        KeywordCase{"lower_case",
                    {"starttls", "pipelining", "size 42", "auth plain"},
                    true,
                    true,
                    true,
                    42,
                    {"PLAIN"}},
        KeywordCase{"size_without_number", {"SIZE"}, false, false, true, 0, {}},
        KeywordCase{"size_zero", {"SIZE 0"}, false, false, true, 0, {}},
        KeywordCase{"size_not_a_number", {"SIZE lots"}, false, false, true, 0, {}},
        KeywordCase{"size_overflows", {"SIZE 99999999999999999999999"}, false, false, true, 0, {}},
        KeywordCase{"size_largest",
                    {"SIZE 18446744073709551615"},
                    false,
                    false,
                    true,
                    18446744073709551615u,
                    {}},
        KeywordCase{"old_auth_form",
                    {"AUTH=LOGIN PLAIN", "AUTH PLAIN LOGIN CRAM-MD5"},
                    false,
                    false,
                    false,
                    0,
                    {"LOGIN", "PLAIN", "CRAM-MD5"}},
        KeywordCase{"auth_blanks",
                    {"AUTH   xoauth2\tOAUTHBEARER  "},
                    false,
                    false,
                    false,
                    0,
                    {"XOAUTH2", "OAUTHBEARER"}},
        KeywordCase{"auth_empty", {"AUTH"}, false, false, false, 0, {}},
        KeywordCase{"near_names_are_not_keywords",
                    {"STARTTLSX", "PIPELINING2", "SIZES 5"},
                    false,
                    false,
                    false,
                    0,
                    {}},
        KeywordCase{"leading_blank", {" STARTTLS"}, true, false, false, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpCapabilities, TheGreetingLineIsNoKeywordAndOnlyA250Counts)
{
    Reply greeting_named_like_a_keyword;
    greeting_named_like_a_keyword.code = 250;
    // Both lines look like keywords, but the first is the greeting and is skipped whatever it
    // says, so STARTTLS stays off while PIPELINING is read.
    greeting_named_like_a_keyword.lines = {"250-STARTTLS", "250 PIPELINING"};
    const Capabilities caps = parse_capabilities(greeting_named_like_a_keyword);
    EXPECT_FALSE(caps.starttls);
    EXPECT_TRUE(caps.pipelining);

    // The same keyword in a reply with code 550 offers nothing.
    EXPECT_FALSE(parse_capabilities(reply_of(550, {"STARTTLS"})).starttls);
}

}  // namespace
}  // namespace velkox::smtp
