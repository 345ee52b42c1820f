/*
 * Checks logging in over POP3 and SMTP, first through the functions that build and take apart the
 * responses, then through whole logins against an in-memory server. Two fixtures hold the fake
 * platform, the settings and the connection. A test queues the server's replies with answer(),
 * calls run() for the whole dialogue, then compares the bytes the client sent and the message left
 * on the connection. Many expected lines are built with the response functions themselves, so
 * those tests rest on the fixed strings checked in the first one.
 */
#include <gtest/gtest.h>

#include <string>

#include "connection/auth_responses.h"
#include "fake_platform.h"
#include "pop3/login.h"
#include "smtp/session.h"

namespace velkox {
namespace {

using namespace std::string_literals;

TEST(AuthResponses, KnownAnswers)
{
    // RFC 4616's example, RFC 1939's APOP example, RFC 4648's test vectors
    EXPECT_EQ(plain_response("tim", "tanstaaftanstaaf"), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
    // The digest is the MD5 of the timestamp, angle brackets included, followed directly by the
    // secret. The login tests below reuse this result, which is why they log in as "tim" with
    // "tanstaaf".
    EXPECT_EQ(apop_digest("<1896.697170952@dbc.mtview.ca.us>", "tanstaaf"), "c4c9334bac560ecc979e58001b3e22fb");
    for (auto [bytes, text] : {std::pair{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), std::string(bytes));
    }
    // These fail in different ways: "Zg=" lacks a padding sign, "!" is outside the alphabet, a
    // blank splits the third, and a lone "Z" carries six bits, too few for a byte.
    for (const char* bad : {"Zg=", "Zm9v!A==", "Zm 9v", "Z"}) EXPECT_FALSE(base64_decode(bad)) << bad;
    // RFC 4648 strictly: padding only at the end and at most two, no blanks
    // anywhere, the alphabet only
    for (const char* bad : {"====", "    ", "QQ=A", "Zg==Zm9v", " Zg=", "Zg= ", "Z===", "Zm9\n", "Zm9v\t", "Zm9_", "Zm9-", "QR==", "Zm9="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
    // "QQ==" is the accepted twin of "QR==" above: one byte fills the first character and two bits
    // of the second, and the four bits left over must be zero. Q is 010000 and passes, R is 010001
    // and does not. "+/+/" covers the last two characters of the alphabet and bytes above 0x7f.
    for (auto [text, bytes] : {std::pair{"QQ==", "A"}, {"QUI=", "AB"}, {"+/+/", "\xfb\xff\xbf"}})
        EXPECT_EQ(base64_decode(text), std::string(bytes)) << text;
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // the "a" of "auth" is one.
    EXPECT_EQ(*base64_decode(xoauth2_response("a@b", "tok")), "user=a@b\x01" "auth=Bearer tok\x01\x01");
    // The user name stands in a header whose fields end at commas, so its own "," and "=" go out
    // as "=2C" and "=3D".
    EXPECT_EQ(*base64_decode(oauthbearer_response("a,=b", "mail.example", 995, "tok")),
              "n,a=a=2C=3Db,\x01" "host=mail.example\x01" "port=995\x01" "auth=Bearer tok\x01\x01");
    EXPECT_EQ(apop_timestamp("+OK POP3 ready <1.2@host> more"), "<1.2@host>");
    EXPECT_FALSE(apop_timestamp("+OK POP3 ready"));
    EXPECT_FALSE(apop_timestamp("+OK <unclosed"));
}

// A login on a fake server that answers as the case says.
struct AuthLogin {
    // The default greeting carries the timestamp of the known APOP digest, so an APOP login as
    // "tim" has a fixed expected line.
    AuthLogin(AuthMethod method, std::string greeting = "+OK POP3 ready <1896.697170952@dbc.mtview.ca.us>\r\n")
    {
        conn->platform = &platform;
        settings.auth = method;
        platform.greeting.push_back({0, std::move(greeting), false});
    }
    // Replies must be queued before run(), which goes through the whole login before it returns.
    // The trigger is text of the client's that the reply answers.
    void answer(std::string trigger, std::string reply) { platform.answers.push_back({std::move(trigger), std::move(reply)}); }
    bool run(const std::string& user, const std::string& secret)
    {
        // Host and port are part of the OAUTHBEARER response, so expected lines must be built with
        // these same two values.
        return connect_and_login(*conn, settings, Account{"mail.example", 110, user, secret});
    }
    std::string sent() const { return platform.server ? platform.server->received : ""; }
    // The text of a failure ends in a NUL that counts in the comparison, that of a success does
    // not. Expected failures are therefore written with "\0"s or get a '\0' appended.
    std::string message() const { return testing::recorded(*conn); }

    // Declared before conn, which keeps a pointer to it, so that conn is destroyed first.
    testing::FakePlatform platform;
    Settings settings;
    std::unique_ptr<Connection> conn = std::make_unique<Connection>();
};

TEST(Auth, EachMethodSendsWhatItsRfcSays)
{
    // Forty characters keep both token logins on one line: the XOAUTH2 line comes to 103 octets
    // and the OAUTHBEARER line to 143, below the 255 at which the response moves to a line of its
    // own.
    const std::string token(40, 't');
    const std::string plain = "AUTH PLAIN " + plain_response("alice", "secret") + "\r\n";
    const std::string apop = "APOP tim c4c9334bac560ecc979e58001b3e22fb\r\n";
    const std::string xoauth2 = "AUTH XOAUTH2 " + xoauth2_response("alice", token) + "\r\n";
    const std::string bearer = "AUTH OAUTHBEARER " + oauthbearer_response("alice", "mail.example", 110, token) + "\r\n";
    struct Case {
        AuthMethod method;
        std::string user, secret, wire;
    } cases[] = {
        {AuthMethod::plain, "alice", "secret", plain},
        {AuthMethod::apop, "tim", "tanstaaf", apop},
        {AuthMethod::xoauth2, "alice", token, xoauth2},
        {AuthMethod::oauthbearer, "alice", token, bearer},
        // RFC 4422 appendix A: the authorisation identity, "=" when empty
        {AuthMethod::external, "alice", "unused", "AUTH EXTERNAL YWxpY2U=\r\n"},
        {AuthMethod::external, "", "", "AUTH EXTERNAL =\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        AuthLogin l(c.method);
        l.answer(c.wire, "+OK logged in\r\n");
        ASSERT_TRUE(l.run(c.user, c.secret));
        EXPECT_EQ(l.sent(), c.wire);
        EXPECT_EQ(l.message(), "+OK logged in");
    }
}

TEST(Auth, ResponsePastTheCommandLimitFollowsAnEmptyChallenge)
{
    // The response is 325 bytes, 436 in base64, so with "AUTH XOAUTH2 " and CR LF the line would
    // take 451 octets.
    const std::string token(300, 'T');  // as long as real OAuth tokens
    const std::string response = xoauth2_response("alice", token);
    AuthLogin l(AuthMethod::xoauth2);
    l.answer("AUTH XOAUTH2\r\n", "+ \r\n");
    l.answer(response + "\r\n", "+OK welcome\r\n");
    ASSERT_TRUE(l.run("alice", token));
    EXPECT_EQ(l.sent(), "AUTH XOAUTH2\r\n" + response + "\r\n");

    // 253 octets with CR LF still go on the AUTH line, 257 do not
    for (std::size_t length : {177, 180}) {
        std::string secret(length, 's');
        std::string response = plain_response("u", secret);
        std::string line = "AUTH PLAIN " + response + "\r\n";
        const bool on_the_line = line.size() <= 255;
        AuthLogin l2(AuthMethod::plain);
        if (!on_the_line) l2.answer("AUTH PLAIN\r\n", "+ \r\n");
        // One trigger serves both forms, as the response and its CR LF end the AUTH line or make
        // up the second line.
        l2.answer(response + "\r\n", "+OK\r\n");
        EXPECT_TRUE(l2.run("u", secret));
        EXPECT_EQ(l2.sent(), on_the_line ? line : "AUTH PLAIN\r\n" + response + "\r\n") << line.size();
    }
}

TEST(Auth, RefusalsAndErrorExchanges)
{
    // A server refuses a token with a challenge that holds the error, and gives its -ERR only
    // after the client has answered. XOAUTH2 answers with an empty line, OAUTHBEARER with "AQ==",
    // the base64 of a single \x01.
    const std::string error = "+ " + base64_encode(R"({"status":"401","schemes":"bearer"})") + "\r\n";
    struct Case {
        const char* what;
        AuthMethod method;
        std::vector<std::pair<std::string, std::string>> answers;  // trigger, reply
        std::string sent_after_auth;  // what follows the AUTH or APOP line
        // Where the client itself gives up, it sends "*" and the message holds its own reason, not
        // the server's reply to the cancelling.
        std::string message;
    } cases[] = {
        {"PLAIN refused", AuthMethod::plain, {{"AUTH", "-ERR [AUTH] Authentication failed.\r\n"}}, "",
         "AUTH PLAIN not accepted: -ERR [AUTH] Authentication failed.\0"s},
        {"APOP refused", AuthMethod::apop, {{"APOP", "-ERR [AUTH] no\r\n"}}, "", "APOP not accepted: -ERR [AUTH] no\0"s},
        {"XOAUTH2 error challenge", AuthMethod::xoauth2, {{"AUTH", error}, {"\r\n\r\n", "-ERR [AUTH] failed\r\n"}}, "\r\n",
         "AUTH XOAUTH2 not accepted: -ERR [AUTH] failed\0"s},
        {"OAUTHBEARER error challenge", AuthMethod::oauthbearer, {{"AUTH", error}, {"\r\nAQ==\r\n", "-ERR [AUTH] failed\r\n"}},
         "AQ==\r\n", "AUTH OAUTHBEARER not accepted: -ERR [AUTH] failed\0"s},
        {"PLAIN answered with a challenge", AuthMethod::plain, {{"AUTH", "+ \r\n"}, {"*\r\n", "-ERR cancelled\r\n"}}, "*\r\n",
         "-err AUTH PLAIN: unexpected continuation from the server\0"s},
        {"challenge not base64", AuthMethod::xoauth2, {{"AUTH", "+ {not base64}\r\n"}, {"*\r\n", "-ERR\r\n"}}, "*\r\n",
         "-err AUTH XOAUTH2: the server's challenge is not base64\0"s},
        {"second challenge", AuthMethod::oauthbearer, {{"AUTH", error}, {"\r\nAQ==\r\n", "+ \r\n"}, {"*\r\n", "-ERR\r\n"}},
         "AQ==\r\n*\r\n", "-err AUTH OAUTHBEARER: unexpected continuation from the server\0"s},
        {"unanswered", AuthMethod::plain, {}, "", "AUTH PLAIN not accepted: -err Recv timed out (30000)\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AuthLogin l(c.method);
        for (const auto& [trigger, reply] : c.answers) l.answer(trigger, reply);
        EXPECT_FALSE(l.run("tim", "tanstaaf"));
        EXPECT_EQ(l.message(), c.message);
        std::string sent = l.sent();
        // Drops the first line, whose content the test of each method checks. For the XOAUTH2
        // error an empty line remains, which is "\r\n" here.
        std::string after = sent.substr(sent.find("\r\n") + 2);
        EXPECT_EQ(after, c.sent_after_auth);
        EXPECT_EQ(l.platform.clock_.now, c.answers.empty() ? 30'000 : 0);  // no wait beyond the reply-line limit
    }
}

TEST(Auth, InputRefusedBeforeAnythingIsSent)
{
    struct Case {
        AuthMethod method;
        std::string user, secret, greeting, message;
    } cases[] = {
        {AuthMethod::xoauth2, "alice", "tok\r\nDELE 1", "+OK\r\n", "-err access token holds a line break"},
        {AuthMethod::oauthbearer, "al\nice", "tok", "+OK\r\n", "-err user name holds a line break"},
        {AuthMethod::plain, "alice", std::string(60'000, 'p'), "+OK\r\n", "-err password too long"},
        {AuthMethod::xoauth2, std::string(50'000, 'u'), "tok", "+OK\r\n", "-err user name too long"},
        {AuthMethod::xoauth2, "alice", "tok\x01x=y", "+OK\r\n",
         "-err access token holds a ^A, which separates the fields of AUTH"},
        {AuthMethod::oauthbearer, "alice\x01host=elsewhere", "tok", "+OK\r\n",
         "-err user name holds a ^A, which separates the fields of AUTH"},
        {AuthMethod::apop, "alice", "secret", "+OK no timestamp here\r\n",
         "-err APOP needs a timestamp in the server's greeting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        AuthLogin l(c.method, c.greeting);
        EXPECT_FALSE(l.run(c.user, c.secret));
        // The cases hold plain literals, which lose a NUL at their end when they become strings,
        // so it is added here.
        EXPECT_EQ(l.message(), c.message + '\0');
        EXPECT_EQ(l.sent(), "");
    }
}

// The "+OK begin" reply has no timestamp and no new greeting follows the change to TLS, so the
// digest can only come from the greeting read before it.
TEST(Auth, ApopTakesTheTimestampOfTheFirstGreetingBeforeStls)
{
    AuthLogin l(AuthMethod::apop);
    l.settings.security = Security::starttls;
    l.answer("STLS\r\n", "+OK begin\r\n");
    l.answer("APOP", "+OK in\r\n");
    ASSERT_TRUE(l.run("tim", "tanstaaf"));
    EXPECT_EQ(l.sent(), "STLS\r\nAPOP tim c4c9334bac560ecc979e58001b3e22fb\r\n");
}

// An SMTP login on a fake server that offers the mechanisms given.
struct SmtpAuth {
    explicit SmtpAuth(AuthMethod method, const std::string& mechanisms)
    {
        conn->platform = &platform;
        settings.auth = method;
        platform.greeting.push_back({0, "220 mx\r\n", false});
        // The trigger stops after "EHLO " so that it does not depend on the name the client gives
        // itself.
        answer("EHLO ", "250-mx\r\n250 AUTH " + mechanisms + "\r\n");
    }
    void answer(std::string trigger, std::string reply) { platform.answers.push_back({std::move(trigger), std::move(reply)}); }
    bool run(const std::string& user, const std::string& secret)
    {
        return smtp::connect(*conn, session, settings, Account{"mx.example", 587, user, secret});
    }
    // What was sent after EHLO.
    std::string sent() const
    {
        // Call this only after run() has connected: unlike the POP3 fixture's sent(), it does not
        // allow for a null server.
        const std::string& all = platform.server->received;
        return all.substr(all.find("\r\n") + 2);
    }
    std::string message() const { return testing::recorded(*conn); }

    testing::FakePlatform platform;
    Settings settings;
    smtp::Session session;
    std::unique_ptr<Connection> conn = std::make_unique<Connection>();
};

TEST(SmtpAuth, ResponsePastACommandLineFollowsTheEmptyChallenge)
{
    // 512 octets with CR LF still go on the AUTH line (RFC 5321's command
    // line; Postfix cuts at 2048, though RFC 4954 allows 12288), more do not:
    // Microsoft's tokens of several KB follow the 334
    for (std::size_t length : {351, 354, 3000}) {
        // The response has 21 bytes besides the token. With 351 that makes 372, 496 in base64 and
        // a line of 511 octets; with 354 the line would be 515, the next possible length, and with
        // 3000 it would be 4043.
        const std::string token(length, 't');
        const std::string response = xoauth2_response("u", token);
        const std::string line = "AUTH XOAUTH2 " + response + "\r\n";
        const bool on_the_line = line.size() <= 512;
        SmtpAuth a(AuthMethod::xoauth2, "XOAUTH2");
        if (!on_the_line) a.answer("AUTH XOAUTH2\r\n", "334 \r\n");
        a.answer(response + "\r\n", "235 ok\r\n");
        EXPECT_TRUE(a.run("u", token)) << a.message();
        EXPECT_EQ(a.sent(), on_the_line ? line : "AUTH XOAUTH2\r\n" + response + "\r\n") << line.size();
    }
}

TEST(SmtpAuth, ExternalLogsInWithOrWithoutAName)
{
    for (auto [user, line] : {std::pair{"alice", "AUTH EXTERNAL YWxpY2U=\r\n"}, {"", "AUTH EXTERNAL =\r\n"}}) {
        SmtpAuth a(AuthMethod::external, "PLAIN EXTERNAL");
        a.answer("AUTH EXTERNAL", "235 2.7.0 ok\r\n");
        EXPECT_TRUE(a.run(user, "")) << a.message();
        EXPECT_EQ(a.sent(), line);
    }
    // The mechanism is missing from the EHLO reply, so the login fails with the client's own
    // message and no answer needs to be queued.
    SmtpAuth refused(AuthMethod::external, "PLAIN");
    EXPECT_FALSE(refused.run("", ""));
    EXPECT_EQ(refused.message(), "-err the server does not offer AUTH EXTERNAL\0"s);
}

TEST(SmtpAuth, ChallengeOverSeveralLinesIsOne)
{
    // The error of a token login, spread over two 334 lines, answered once.
    const std::string error = base64_encode(R"({"status":"401","schemes":"bearer"})");
    SmtpAuth a(AuthMethod::oauthbearer, "OAUTHBEARER");
    // Twelve characters are whole base64 groups, so each piece would decode by itself; the test
    // holds only if the client joins the lines before it answers.
    a.answer("AUTH OAUTHBEARER ", "334-" + error.substr(0, 12) + "\r\n334 " + error.substr(12) + "\r\n");
    a.answer("\r\nAQ==\r\n", "535 5.7.8 bad token\r\n");
    EXPECT_FALSE(a.run("alice", "token"));
    EXPECT_EQ(a.message(), "AUTH OAUTHBEARER not accepted: 535 5.7.8 bad token\0"s);
    EXPECT_TRUE(a.sent().ends_with("\r\nAQ==\r\n"));
}

}  // namespace
}  // namespace velkox
