/*
 * Runs the SMTP client's reading, connecting, sending and disconnecting against an in-memory
 * server. A test first queues the server's bytes or its answers to trigger strings, then makes the
 * call, then compares the exact bytes the client sent, the message left on the connection and
 * whether the transport is still there. A null transport means that the socket was closed, which
 * follows a broken conversation, while most plain refusals leave it open. Sending depends on what
 * connecting stored in the session, so the send fixtures fill in that session by hand. Time comes
 * from a fake clock, which lets time-outs of minutes be checked exactly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "connection/auth_responses.h"
#include "fake_platform.h"
#include "smtp/session.h"
#include "smtp/submission.h"
#include "temp_file_test_base.h"
#include "temp_folder_test_base.h"

namespace velkox {
namespace {

using testing::FakeConnection;
using testing::FakePlatform;

// Offers PIPELINING, a SIZE limit of 1000 and several logins, but no CHUNKING. Tests that need a
// particular offer write their own reply instead.
const std::string kEhlo250 =
    "250-mx.example.test\r\n250-PIPELINING\r\n250-SIZE 1000\r\n250-8BITMIME\r\n"
    "250-STARTTLS\r\n250 AUTH PLAIN LOGIN XOAUTH2\r\n";

// ---- reading replies ----------------------------------------------------------------

TEST(SmtpReply, ReplySplitAnywhereIsReadWholeAndTheNextOneStaysAhead)
{
    const std::string replies =
        "250-mx.example.test\r\n250-PIPELINING\r\n250 SIZE 10\r\n354 go on\r\n";
    // The first reply takes 21 + 16 + 13 = 50 bytes, so the second one starts at offset 50 of 61.
    const std::size_t first_end = replies.find("354");
    // The cuts run from 1 to 60, so they also fall between a CR and its LF, inside a code and
    // exactly between the two replies.
    for (std::size_t cut = 1; cut < replies.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        FakeConnection f;
        f.server().send(replies.substr(0, cut), 0);
        f.server().send(replies.substr(cut), 10);
        smtp::Reply reply;
        ASSERT_TRUE(smtp::read_reply(*f.conn, reply));
        EXPECT_EQ(reply.code, 250);
        EXPECT_EQ(reply.lines.size(), 3u);
        EXPECT_EQ(f.message(), "250 mx.example.test PIPELINING SIZE 10");
        EXPECT_TRUE(f.conn->outcome.succeeded());
        // Here the first piece already holds the start of the second reply. A cut at 53 must leave
        // "354" waiting, neither lost nor added to the first reply.
        if (cut > first_end) {
            EXPECT_EQ(f.conn->read_ahead.pending(), replies.substr(first_end, cut - first_end));
        }
        // The second reply is put together from the bytes kept ahead and those still to be
        // received.
        ASSERT_TRUE(smtp::read_reply(*f.conn, reply));
        EXPECT_EQ(f.message(), "354 go on");
        EXPECT_TRUE(f.conn->read_ahead.pending().empty());
    }
}

TEST(SmtpReply, OneByteAtATimeWithLfOnlyLineEnds)
{
    FakeConnection f;
    // Each receive gives one byte, so a line end is never seen together with the text before it.
    f.server().max_receive = 1;
    f.server().send("550-5.1.1 no such\n550 5.1.1 user\n250 next\n");
    smtp::Reply reply;
    // True means that a whole reply was read, not that the server agreed: this 550 returns true
    // and sets the verdict to refused.
    ASSERT_TRUE(smtp::read_reply(*f.conn, reply));
    EXPECT_EQ(reply.lines, (std::vector<std::string>{"550-5.1.1 no such", "550 5.1.1 user"}));
    EXPECT_EQ(f.message(), "550 5.1.1 no such user");
    EXPECT_EQ(f.conn->outcome.verdict, Verdict::refused);
    ASSERT_TRUE(smtp::read_reply(*f.conn, reply));
    EXPECT_EQ(reply.code, 250);
}

TEST(SmtpReply, WhatCannotBeReadClosesTheSocket)
{
    // In the third case "250 b" has no line end, so the close makes it a broken line and not the
    // end of the reply. The last case has no line end either, and the connection stays open: the
    // length alone must end the reading, without waiting for a time-out.
    struct Case {
        const char* what;
        std::string bytes;
        bool closes;
        std::string message;
    } cases[] = {
        {"not SMTP", "+OK pop3\r\n", false, "-err not an SMTP reply: +OK pop3"},
        {"codes differ", "250-a\r\n251 b\r\n", false,
         "-err reply lines with different codes: 250 then 251 b"},
        {"closed in the middle", "250-a\r\n250 b", true, "-err Connection closed by server"},
        {"a line too long", "250 " + std::string(70000, 'x'), false, "-err reply too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConnection f;
        f.server().send(c.bytes);
        if (c.closes) f.server().close_at(5);
        smtp::Reply reply;
        EXPECT_FALSE(smtp::read_reply(*f.conn, reply));
        EXPECT_EQ(f.conn->message(), c.message);
        // After such a failure nobody can tell where the next reply would start, so the connection
        // is not used again. The message outlives the transport.
        EXPECT_EQ(f.conn->transport, nullptr);
        EXPECT_TRUE(f.server().released);
    }
}

// Exim answers commands sent ahead of their turn with 554 and closes: that
// line, read as the first command's reply, is why the next read fails.
TEST(SmtpReply, TheLastRefusalBeforeACloseIsItsReason)
{
    FakeConnection f;
    f.server().send("554 SMTP synchronization error\r\n");
    f.server().close_at(5);
    smtp::Reply reply;
    // The refusal itself is a good reply, so this first read succeeds.
    ASSERT_TRUE(smtp::read_reply(*f.conn, reply));
    EXPECT_EQ(f.conn->outcome.verdict, Verdict::refused);
    EXPECT_FALSE(smtp::read_reply(*f.conn, reply));
    // The close text comes first and the remembered refusal is added behind it.
    EXPECT_EQ(std::string(f.conn->message()),
              "-err Connection closed by server: 554 SMTP synchronization error");
}

TEST(SmtpReply, SilenceTimesOutAtTheReplyLimit)
{
    FakeConnection f;
    f.conn->limits.reply_line_ms = 3000;
    f.server().send("250-a\r\n", 0);
    // The last line would come at 5000, two seconds after the limit has passed.
    f.server().send("250 b\r\n", 5000);
    smtp::Reply reply;
    EXPECT_FALSE(smtp::read_reply(*f.conn, reply));
    EXPECT_EQ(f.conn->message(), std::string("-err Recv timed out (3000)"));
    // The wait ends at the limit and not when the late line arrives.
    EXPECT_EQ(f.clock().now, 3000);
}

// ---- connecting -----------------------------------------------------------------------

struct SmtpConnect {
    // The connection holds a plain pointer to the platform in this same object, so the object must
    // stay in place while the connection is in use.
    SmtpConnect() { conn->platform = &platform; }
    void greet(std::string greeting)
    {
        platform.greeting.push_back({0, std::move(greeting), false});
    }
    // The same trigger may be queued more than once. The answers are then used in the order they
    // were added, which is how a second EHLO can get a different reply.
    void answer(std::string trigger, std::string reply)
    {
        platform.answers.push_back({std::move(trigger), std::move(reply)});
    }
    // The defaults log in as alice on port 587. An empty user and password leave out the login.
    bool run(const std::string& user = "alice", const std::string& password = "secret",
             std::uint16_t port = 587)
    {
        return smtp::connect(*conn, session, settings,
                             smtp::Account{"mx.example", port, user, password});
    }
    // There is no server until a connection has been made, so a run refused before that gives an
    // empty string.
    std::string sent() const { return platform.server ? platform.server->received : std::string(); }
    // The client's lines with the EHLO name taken out, which is the machine's.
    std::string sent_lines() const
    {
        std::string out = sent();
        const std::string name = "EHLO " + smtp::client_name() + "\r\n";
        // The replacement has no space after EHLO, so it cannot match again, and the loop ends
        // once each full line has been shortened.
        for (std::size_t at; (at = out.find(name)) != std::string::npos;)
            out.replace(at, name.size(), "EHLO\r\n");
        const std::string helo = "HELO " + smtp::client_name() + "\r\n";
        for (std::size_t at; (at = out.find(helo)) != std::string::npos;)
            out.replace(at, helo.size(), "HELO\r\n");
        return out;
    }

    FakePlatform platform;
    Settings settings;
    smtp::Session session;
    // Declared last and therefore destroyed first, while the platform it points to still exists.
    std::unique_ptr<Connection> conn = std::make_unique<Connection>();
};

TEST(SmtpConnect, PlainLoginHandsBackTheAuthReplyAndKeepsWhatWasOffered)
{
    SmtpConnect c;
    c.greet("220 mx ESMTP\r\n");
    c.answer("EHLO ", kEhlo250);
    c.answer("AUTH PLAIN", "235 2.7.0 Authentication successful\r\n");
    ASSERT_TRUE(c.run());
    // PLAIN is taken although LOGIN and XOAUTH2 are offered too, and the response goes on the same
    // line as the command.
    EXPECT_EQ(c.sent_lines(), "EHLO\r\nAUTH PLAIN " + plain_response("alice", "secret") + "\r\n");
    EXPECT_EQ(testing::recorded(*c.conn), "235 2.7.0 Authentication successful");
    // offered.pipelining is what the server announced; session.pipelining is what sending will do.
    // With the default setting the second follows the first.
    EXPECT_TRUE(c.session.offered.pipelining);
    EXPECT_TRUE(c.session.pipelining);
    EXPECT_EQ(c.session.offered.size_limit, 1000u);
}

TEST(SmtpConnect, WithoutUserTheEhloReplyIsHandedBackAndPipeliningFollowsTheOption)
{
    for (Pipelining option : {Pipelining::automatic, Pipelining::on, Pipelining::off}) {
        SmtpConnect c;
        c.settings.pipelining = option;
        c.greet("220 mx\r\n");
        c.answer("EHLO ", "250-mx\r\n250 8BITMIME\r\n");
        ASSERT_TRUE(c.run("", ""));
        EXPECT_EQ(c.sent_lines(), "EHLO\r\n");
        EXPECT_EQ(testing::recorded(*c.conn), "250 mx 8BITMIME");
        // The server does not offer PIPELINING here, so automatic gives false. The setting "on"
        // wins over the missing offer.
        EXPECT_EQ(c.session.pipelining, option == Pipelining::on);
    }
}

TEST(SmtpConnect, HeloWhenEhloIsRefusedForGood)
{
    SmtpConnect c;
    c.greet("220 old\r\n");
    // A 5xx reply means that EHLO will not work later either, so HELO is tried. A 421 to EHLO ends
    // the connect instead, as the table of refusals below shows.
    c.answer("EHLO ", "502 5.5.2 what?\r\n");
    c.answer("HELO ", "250 old.example\r\n");
    ASSERT_TRUE(c.run("", ""));
    EXPECT_EQ(c.sent_lines(), "EHLO\r\nHELO\r\n");
    // A HELO reply lists no extensions, so nothing counts as offered.
    EXPECT_FALSE(c.session.offered.pipelining);
}

TEST(SmtpConnect, AuthLoginWhenOnlyLoginIsOffered)
{
    SmtpConnect c;
    c.greet("220 mx\r\n");
    c.answer("EHLO ", "250-mx\r\n250 AUTH LOGIN\r\n");
    c.answer("AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n");
    // The user name and the password go out one at a time, each on its own line and each after a
    // 334. A client that sent both at once would not match this trigger order.
    c.answer(base64_encode("alice") + "\r\n", "334 UGFzc3dvcmQ6\r\n");
    c.answer(base64_encode("secret") + "\r\n", "235 2.7.0 ok\r\n");
    ASSERT_TRUE(c.run());
    EXPECT_EQ(c.sent_lines(), "EHLO\r\nAUTH LOGIN\r\n" + base64_encode("alice") + "\r\n" +
                                  base64_encode("secret") + "\r\n");
}

TEST(SmtpConnect, TheTraceShowsEveryReplyLineAndNoSecret)
{
    char folder[] = "/tmp/velkox-test-XXXXXX";
    // mkdtemp writes the real name over the X characters, so the template has to be an array that
    // can be changed.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/trace";
    {
        // The inner block destroys the connection before the trace file is read back.
        SmtpConnect c;
        c.settings.trace_path = path;
        c.greet("220 mx\r\n");
        c.answer("EHLO ", "250-mx\r\n250 AUTH LOGIN\r\n");
        c.answer("AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n");
        c.answer(base64_encode("alice") + "\r\n", "334 UGFzc3dvcmQ6\r\n");
        c.answer(base64_encode("secret") + "\r\n", "235 2.7.0 ok\r\n");
        ASSERT_TRUE(c.run());
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    // Drops the first word of each trace line, which differs from run to run. For a line without a
    // space, npos + 1 wraps to 0 and the line is kept whole.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(' ') + 1));
    std::remove(path.c_str());
    rmdir(folder);
    // The server's 334 prompts are masked as well as the client's two answers. The user name is
    // still shown, in the note about the login, and so is the final reply.
    const std::vector<std::string> expected = {
        "*: connected to mx.example port 587",
        "S: 220 mx",
        "C: EHLO " + smtp::client_name(),
        "S: 250-mx",
        "S: 250 AUTH LOGIN",
        "*: login as alice with AUTH LOGIN",
        "C: AUTH LOGIN",
        "S: 334 ********",
        "C: ********",
        "S: 334 ********",
        "C: ********",
        "S: 235 2.7.0 ok",
    };
    EXPECT_EQ(lines, expected);
}

TEST(SmtpConnect, TokenLoginsAnswerTheErrorChallengeSoThatTheRefusalFollows)
{
    // The answer field is what the client must send after the 334: an empty line for XOAUTH2 and a
    // fixed short string for OAUTHBEARER. The queued trigger starts with the CR LF that ends the
    // AUTH line, so it matches only when that answer is a line of its own.
    struct Case {
        AuthMethod method;
        std::string command, answer, message;
    } cases[] = {
        {AuthMethod::xoauth2, "AUTH XOAUTH2 ", "\r\n",
         "AUTH XOAUTH2 not accepted: 535 5.7.8 bad token"},
        {AuthMethod::oauthbearer, "AUTH OAUTHBEARER ", "AQ==\r\n",
         "AUTH OAUTHBEARER not accepted: 535 5.7.8 bad token"},
    };
    for (const Case& k : cases) {
        SmtpConnect c;
        c.settings.auth = k.method;
        c.greet("220 mx\r\n");
        c.answer("EHLO ", "250-mx\r\n250 AUTH XOAUTH2 OAUTHBEARER\r\n");
        c.answer(k.command, "334 eyJzdGF0dXMiOiI0MDEifQ==\r\n");
        // The refusal answers the client's answer to the challenge, not before it.
        c.answer("\r\n" + k.answer, "535 5.7.8 bad token\r\n");
        EXPECT_FALSE(c.run("alice", "token"));
        // The client's answer to the challenge is the last thing sent; no other login is tried
        // after the 535.
        EXPECT_TRUE(c.sent().ends_with("\r\n" + k.answer)) << c.sent();
        EXPECT_EQ(std::string(c.conn->message()), k.message);
        EXPECT_EQ(c.conn->outcome.verdict, Verdict::refused);
    }
}

TEST(SmtpConnect, RefusalsAtEachStepNameTheStep)
{
    // When the server says no, the message starts with the step and then gives the server's reply.
    // When the client finds no login it can use, the message starts with "-err" and no AUTH
    // command is needed to find that out. CRAM-MD5 alone counts as no usable login.
    struct Case {
        const char* what;
        std::string greeting;
        std::vector<std::pair<std::string, std::string>> answers;
        std::string message;
    } cases[] = {
        {"greeting 554",
         "554 5.3.2 busy\r\n",
         {},
         "SMTP server refused connection: 554 5.3.2 busy"},
        {"greeting 421",
         "421 4.3.2 later\r\n",
         {},
         "SMTP server refused connection: 421 4.3.2 later"},
        {"EHLO 421",
         "220 mx\r\n",
         {{"EHLO ", "421 4.7.0 bye\r\n"}},
         "EHLO not accepted: 421 4.7.0 bye"},
        {"HELO 550",
         "220 mx\r\n",
         {{"EHLO ", "500 no\r\n"}, {"HELO ", "550 no you\r\n"}},
         "HELO not accepted: 550 no you"},
        {"AUTH 535",
         "220 mx\r\n",
         {{"EHLO ", kEhlo250}, {"AUTH ", "535 5.7.8 Error: authentication failed\r\n"}},
         "AUTH PLAIN not accepted: 535 5.7.8 Error: authentication failed"},
        {"AUTH 454",
         "220 mx\r\n",
         {{"EHLO ", kEhlo250}, {"AUTH ", "454 4.7.0 try later\r\n"}},
         "AUTH PLAIN not accepted: 454 4.7.0 try later"},
        {"no mechanism",
         "220 mx\r\n",
         {{"EHLO ", "250-mx\r\n250 AUTH CRAM-MD5\r\n"}},
         "-err the server offers neither AUTH PLAIN nor AUTH LOGIN"},
        {"no AUTH at all",
         "220 mx\r\n",
         {{"EHLO ", "250 mx\r\n"}},
         "-err the server offers neither AUTH PLAIN nor AUTH LOGIN"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SmtpConnect c;
        c.greet(k.greeting);
        for (const auto& a : k.answers) c.answer(a.first, a.second);
        // Runs with the default user, so the cases that get past EHLO need a login.
        EXPECT_FALSE(c.run());
        std::string message = c.conn->message();
        EXPECT_EQ(message, k.message);
        EXPECT_FALSE(c.conn->outcome.succeeded());
        // A plain connection stays for the script to end with QUIT.
        EXPECT_NE(c.conn->transport, nullptr);
    }
}

TEST(SmtpConnect, StartTlsIsRefusedWhenBytesFollowItsReplyAndNothingMoreIsSent)
{
    SmtpConnect c;
    c.settings.security = Security::starttls;
    c.greet("220 mx\r\n");
    c.answer("EHLO ", kEhlo250);
    // The two 250 lines come in the clear together with the 220. If they were kept, they could be
    // taken for the reply to the EHLO sent after the handshake, and so for something the server
    // said under TLS.
    c.answer("STARTTLS\r\n", "220 2.0.0 Ready\r\n250-injected\r\n250 AUTH PLAIN\r\n");
    EXPECT_FALSE(c.run());
    EXPECT_EQ(std::string(c.conn->message()),
              "-err data arrived after the STARTTLS reply before TLS started");
    EXPECT_EQ(c.sent_lines(), "EHLO\r\nSTARTTLS\r\n");
    // npos here means that the handshake was not started.
    EXPECT_EQ(c.platform.tls_started_after, std::string::npos);
    // The socket is closed because the stray bytes leave the conversation in an unknown state.
    EXPECT_EQ(c.conn->transport, nullptr);
}

TEST(SmtpConnect, StartTlsThenEhloAgainThenAuth)
{
    SmtpConnect c;
    c.settings.security = Security::starttls;
    c.greet("220 mx\r\n");
    c.answer("EHLO ", "250-mx\r\n250 STARTTLS\r\n");
    c.answer("STARTTLS\r\n", "220 2.0.0 Ready\r\n");
    // This second EHLO reply is the one that offers a login; the first had none.
    c.answer("EHLO ", "250-mx\r\n250 AUTH PLAIN\r\n");
    c.answer("AUTH PLAIN", "235 ok\r\n");
    ASSERT_TRUE(c.run());
    // "STARTTLS\r\n" is 10 bytes long, so TLS must start right behind it, before the client sends
    // anything else.
    EXPECT_EQ(c.platform.tls_started_after, c.sent().find("STARTTLS\r\n") + 10);
    EXPECT_EQ(c.sent_lines(), "EHLO\r\nSTARTTLS\r\nEHLO\r\nAUTH PLAIN " +
                                  plain_response("alice", "secret") + "\r\n");
    // The second EHLO reply replaces the first one's offers completely; STARTTLS would otherwise
    // still be set.
    EXPECT_FALSE(c.session.offered.starttls);
}

TEST(SmtpConnect, StartTlsRefusedClosesTheSocket)
{
    SmtpConnect c;
    c.settings.security = Security::starttls;
    c.greet("220 mx\r\n");
    c.answer("EHLO ", kEhlo250);
    c.answer("STARTTLS\r\n", "454 4.7.0 TLS not available\r\n");
    EXPECT_FALSE(c.run());
    EXPECT_EQ(std::string(c.conn->message()), "-err STARTTLS refused: 454 4.7.0 TLS not available");
    // Other refusals leave the socket open for QUIT. This one closes it, because the script asked
    // for TLS and the connection has none; no login is sent on it.
    EXPECT_EQ(c.conn->transport, nullptr);
    EXPECT_EQ(c.sent_lines(), "EHLO\r\nSTARTTLS\r\n");
}

TEST(SmtpConnect, TlsFromTheFirstByteAndAFailureBeforeItClosesTheSocket)
{
    SmtpConnect c;
    c.settings.security = Security::tls;
    // The handshake is set to fail before any SMTP is spoken.
    c.platform.tls_outcome = {platform::TlsStatus::certificate_refused, "unknown ca"};
    c.greet("220 mx\r\n");
    EXPECT_FALSE(c.run());
    EXPECT_EQ(std::string(c.conn->message()),
              "-err TLS certificate of mx.example not accepted: unknown ca");
    // Not even an EHLO goes out when the certificate is not accepted.
    EXPECT_EQ(c.sent(), "");
    EXPECT_EQ(c.conn->transport, nullptr);
}

TEST(SmtpConnect, LineBreaksAndNulsInTheLoginAreRefusedBeforeConnecting)
{
    // The length 7 is needed for the third password: without it the string would end at the NUL
    // and hold just "se".
    struct Case {
        std::string user, password;
        std::uint16_t port;
        std::string message;
    } cases[] = {
        {"al\rice", "secret", 587, "-err user name holds a line break"},
        {"alice", "sec\nret", 587, "-err password holds a line break"},
        {"alice", std::string("se\0cret", 7), 587, "-err password holds a NUL"},
        // SMTPS (and POP3S) wait for a handshake: plain text is refused at once.
        {"alice", "secret", 465, "-err port 465 expects TLS from the first byte: set VelkoOption('SECURITY','TLS')"},
        {"", "", 995, "-err port 995 expects TLS from the first byte: set VelkoOption('SECURITY','TLS')"},
    };
    for (const Case& k : cases) {
        SmtpConnect c;
        // A greeting is ready in each case, so the failure cannot come from a silent server.
        c.greet("220 mx\r\n");
        EXPECT_FALSE(c.run(k.user, k.password, k.port));
        EXPECT_EQ(std::string(c.conn->message()), k.message);
        // No host was recorded, so the platform was not asked to connect.
        EXPECT_EQ(c.platform.last_host, "");
    }
}

// ---- sending --------------------------------------------------------------------------

// One mail file: a stem of one, its RCPT replies as the script gets them.
bool send_one(Connection& conn, const smtp::Session& session, std::vector<std::string> recipients,
              const std::string& path, std::vector<std::string>& rcpt_replies)
{
    smtp::Envelope envelope{"alice@example.test", std::move(recipients)};
    smtp::SendReport report;
    const bool sent = smtp::send_mails(conn, session, envelope, {path}, report);
    // Copied whether or not the mail was sent, so that a test can also look at the replies of a
    // refused mail.
    rcpt_replies = report.rcpt_replies;
    return sent;
}

class SmtpSend : public testing::TempFileTest {
protected:
    SmtpSend() : TempFileTest("mail.txt") {}
    void SetUp() override
    {
        // The base class must run first: it prepares the path that write_file() uses.
        TempFileTest::SetUp();
        // The file has LF line ends and a line that starts with a dot, so it shows both changes
        // that DATA makes on the way: CR LF line ends and the doubled dot.
        write_file("Subject: x\n\n.dot\nbody\n");
        session.offered.size = true;
        session.offered.eightbitmime = true;
        // No connect runs in this fixture. Without this flag send_mails refuses to start.
        session.connected = true;
    }
    bool send(std::vector<std::string> recipients = {"bob@example.test"})
    {
        return send_one(*f.conn, session, std::move(recipients), path, rcpt_replies);
    }
    std::string sent() { return f.server().received; }

    FakeConnection f;
    smtp::Session session;
    std::vector<std::string> rcpt_replies;
};

// The mail as DATA sends it: the line that starts with a dot gets a second one, and a dot alone on
// a line ends the mail.
const std::string kBody = "Subject: x\r\n\r\n..dot\r\nbody\r\n.\r\n";
// SIZE counts the file with CR LF line ends: 12 + 2 + 6 + 6 = 26. The doubled dot and the closing
// dot are not counted.
const std::string kMail = "MAIL FROM:<alice@example.test> SIZE=26\r\n";

TEST_F(SmtpSend, OneByOneEachCommandWaitsForItsReply)
{
    f.server().answer("MAIL", "250 2.1.0 Ok\r\n");
    f.server().answer("RCPT TO:<bob", "250 2.1.5 Ok\r\n");
    f.server().answer("RCPT TO:<carol", "550 5.1.1 no carol\r\n");
    f.server().answer("DATA\r\n", "354 go\r\n");
    // This matches the end of the mail and not the "..dot" line, since no CR LF follows that
    // line's first dot.
    f.server().answer("\r\n.\r\n", "250 2.0.0 Ok: queued as ABC\r\n");
    // One refused recipient does not fail the mail as long as another one is accepted.
    ASSERT_TRUE(send({"bob@example.test", "carol@example.test"}));
    EXPECT_EQ(sent(), kMail +
                          "RCPT TO:<bob@example.test>\r\nRCPT TO:<carol@example.test>\r\nDATA\r\n" +
                          kBody);
    EXPECT_EQ(f.message(), "250 2.0.0 Ok: queued as ABC");
    EXPECT_EQ(rcpt_replies, (std::vector<std::string>{"250 2.1.5 Ok", "550 5.1.1 no carol"}));
}

TEST_F(SmtpSend, PipelinedMailRcptAndDataGoOutBeforeAnyReplyIsRead)
{
    session.pipelining = true;
    // The server answers only once DATA has come: a client that waited for
    // MAIL's reply first would wait for ever.
    f.server().answer("DATA\r\n",
                      "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n550 5.1.1 no carol\r\n354 go\r\n");
    f.server().answer("\r\n.\r\n", "250 2.0.0 Ok: queued as ABC\r\n");
    ASSERT_TRUE(send({"bob@example.test", "carol@example.test"}));
    // The bytes are the same as when each command waits; pipelining changes only when the replies
    // are read.
    EXPECT_EQ(sent(), kMail +
                          "RCPT TO:<bob@example.test>\r\nRCPT TO:<carol@example.test>\r\nDATA\r\n" +
                          kBody);
    EXPECT_EQ(f.message(), "250 2.0.0 Ok: queued as ABC");
    // The replies are matched to the commands by their order, so the first and the last of the
    // four must not end up in this list.
    EXPECT_EQ(rcpt_replies, (std::vector<std::string>{"250 2.1.5 Ok", "550 5.1.1 no carol"}));
}

TEST_F(SmtpSend, PipelinedRepliesArrivingTogetherAreReadOneAfterAnother)
{
    session.pipelining = true;
    // With 7 bytes per receive the replies are cut at odd places and a single receive can hold the
    // end of one and the start of the next.
    f.server().max_receive = 7;
    // The first two lines are one reply, the one to MAIL. Counting lines instead of replies would
    // give "250 2.1.0 Ok" to the recipient.
    f.server().answer("DATA\r\n", "250-2.1.0 first\r\n250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 go\r\n");
    f.server().answer("\r\n.\r\n", "250 2.0.0 queued\r\n");
    ASSERT_TRUE(send());
    EXPECT_EQ(f.message(), "250 2.0.0 queued");
    EXPECT_EQ(rcpt_replies, (std::vector<std::string>{"250 2.1.5 Ok"}));
}

TEST_F(SmtpSend, RefusedTransactionsEndWithRsetAndSendNoMail)
{
    // RSET ends each refused transaction, so that the connection could take another mail. Without
    // pipelining the client stops at the refused command. With it DATA is already out, so its
    // reply must be read too: if that is 354 although no recipient was accepted, a lone dot closes
    // the empty mail before RSET. When several commands fail, the message names the first cause,
    // as with MAIL's 553 before the two 503 replies.
    struct Case {
        const char* what;
        bool pipelining;
        std::vector<std::pair<std::string, std::string>> answers;
        std::string wire, message;
    } cases[] = {
        {"MAIL refused",
         false,
         {{"MAIL", "553 5.1.8 bad sender\r\n"}, {"RSET", "250 Ok\r\n"}},
         kMail + "RSET\r\n",
         "MAIL FROM not accepted: 553 5.1.8 bad sender"},
        {"no recipient",
         false,
         {{"MAIL", "250 Ok\r\n"}, {"RCPT", "550 5.1.1 unknown\r\n"}, {"RSET", "250 Ok\r\n"}},
         kMail + "RCPT TO:<bob@example.test>\r\nRSET\r\n",
         "no recipient accepted: 550 5.1.1 unknown"},
        {"DATA refused",
         false,
         {{"MAIL", "250 Ok\r\n"},
          {"RCPT", "250 Ok\r\n"},
          {"DATA", "451 4.3.0 later\r\n"},
          {"RSET", "250 Ok\r\n"}},
         kMail + "RCPT TO:<bob@example.test>\r\nDATA\r\nRSET\r\n",
         "DATA not accepted: 451 4.3.0 later"},
        {"end of data refused",
         false,
         {{"MAIL", "250 Ok\r\n"},
          {"RCPT", "250 Ok\r\n"},
          {"DATA", "354 go\r\n"},
          {"\r\n.\r\n", "554 5.7.1 spam\r\n"},
          {"RSET", "250 Ok\r\n"}},
         kMail + "RCPT TO:<bob@example.test>\r\nDATA\r\n" + kBody + "RSET\r\n",
         "mail not accepted: 554 5.7.1 spam"},
        {"pipelined, no recipient",
         true,
         {{"DATA\r\n", "250 Ok\r\n550 5.1.1 unknown\r\n554 5.5.1 no valid recipients\r\n"},
          {"RSET", "250 Ok\r\n"}},
         kMail + "RCPT TO:<bob@example.test>\r\nDATA\r\nRSET\r\n",
         "no recipient accepted: 550 5.1.1 unknown"},
        {"pipelined, no recipient but DATA let through",
         true,
         {{"DATA\r\n", "250 Ok\r\n550 5.1.1 unknown\r\n354 go\r\n"},
          {".\r\n", "554 5.5.1 no valid recipients\r\n"},
          {"RSET", "250 Ok\r\n"}},
         kMail + "RCPT TO:<bob@example.test>\r\nDATA\r\n.\r\nRSET\r\n",
         "no recipient accepted: 550 5.1.1 unknown"},
        {"pipelined, MAIL refused",
         true,
         {{"DATA\r\n", "553 bad sender\r\n503 5.5.1 need MAIL\r\n503 5.5.1 need RCPT\r\n"},
          {"RSET", "250 Ok\r\n"}},
         kMail + "RCPT TO:<bob@example.test>\r\nDATA\r\nRSET\r\n",
         "MAIL FROM not accepted: 553 bad sender"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeConnection g;
        // Should the client wait for a reply that is not queued, the case ends with a time-out
        // text and fails on the message.
        g.conn->limits.reply_line_ms = 1000;
        // The session is shared by the cases, so this is set anew in each round.
        session.pipelining = k.pipelining;
        for (const auto& a : k.answers) g.server().answer(a.first, a.second);
        EXPECT_FALSE(send_one(*g.conn, session, {"bob@example.test"}, path, rcpt_replies));
        EXPECT_EQ(g.server().received, k.wire);
        EXPECT_EQ(std::string(g.conn->message()), k.message);
        EXPECT_EQ(g.conn->outcome.verdict, Verdict::refused);
        // The server answered everything in turn, so the connection is still good.
        EXPECT_NE(g.conn->transport, nullptr);
    }
}

TEST_F(SmtpSend, ChunkingSendsTheFileAsBdatWithoutDotStuffing)
{
    session.offered.chunking = true;
    session.pipelining = true;
    // The one answer holds the replies to MAIL and RCPT, which were sent together. No DATA command
    // follows them.
    f.server().answer("RCPT", "250 Ok\r\n250 Ok\r\n");
    f.server().answer("LAST\r\n", "250 2.0.0 queued\r\n");
    ASSERT_TRUE(send());
    // The file's 22 bytes and one CR for each of its 4 lines make the 26 that BDAT announces. The
    // length marks the end, so the dot line stays as it is and no closing dot is sent.
    const std::string chunk = "Subject: x\r\n\r\n.dot\r\nbody\r\n";
    EXPECT_EQ(sent(), kMail + "RCPT TO:<bob@example.test>\r\nBDAT 26 LAST\r\n" + chunk);
    EXPECT_EQ(f.message(), "250 2.0.0 queued");
}

TEST_F(SmtpSend, LargeFileGoesInSeveralChunksAndARefusedChunkEndsWithRset)
{
    session.offered.chunking = true;
    session.offered.size = false;
    std::string file;
    // 1600 lines of 100 bytes make 160000 bytes, which is more than two reads of 64 KiB.
    for (int i = 0; i < 1600; ++i) file += std::string(99, 'a') + "\n";
    write_file(file);
    f.server().answer("MAIL", "250 Ok\r\n");
    f.server().answer("RCPT", "250 Ok\r\n");
    f.server().answer("BDAT ", "452 4.3.1 no room\r\n");
    f.server().answer("RSET", "250 Ok\r\n");
    EXPECT_FALSE(send());
    EXPECT_EQ(std::string(f.conn->message()), "BDAT not accepted: 452 4.3.1 no room");
    // One chunk of the first 64 KiB read, its LFs sent as CR LF, then RSET.
    const std::size_t first_chunk = 65536 + 655;
    // 65536 bytes hold 655 whole lines of 100 bytes, so 655 LFs each gain a CR and the first chunk
    // is 66191 bytes.
    const std::size_t bdat = sent().find("BDAT ");
    // The number has five digits, so the command line is 5 + 5 + 2 = 12 bytes. It has no LAST,
    // because more of the file is still to come.
    EXPECT_EQ(sent().substr(bdat, 12), "BDAT " + std::to_string(first_chunk) + "\r\n");
    // The last 6 bytes are "RSET\r\n". The exact total shows that no second chunk followed the
    // refused one.
    EXPECT_EQ(sent().size(), bdat + 12 + first_chunk + 6);
    EXPECT_TRUE(sent().ends_with("RSET\r\n"));
}

TEST_F(SmtpSend, TheFileIsSurveyedBeforeAnythingIsSent)
{
    // The line length leaves out the line end, so 999 is one too many. The total counts CR LF: 12
    // + 2 + 6 = 20 octets against a limit of 10.
    struct Case {
        const char* what;
        std::string file;
        bool eightbitmime;
        std::uint64_t size_limit;
        std::string message;
    } cases[] = {
        {"a line of 999 octets", "Subject: x\n\n" + std::string(999, 'x') + "\n", true, 0,
         "-err line 3 of the mail file is 999 octets long; SMTP allows 998"},
        {"8-bit text without 8BITMIME", "Subject: x\n\ncaf\xc3\xa9\n", false, 0,
         "-err the mail file holds 8-bit bytes and the server does not offer 8BITMIME"},
        {"bigger than SIZE", "Subject: x\n\nbody\n", true, 10,
         "-err the mail is 20 octets; the server takes at most 10"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        write_file(k.file);
        // Both offers are set in every round, so that one case's values do not carry over to the
        // next.
        session.offered.eightbitmime = k.eightbitmime;
        session.offered.size_limit = k.size_limit;
        EXPECT_FALSE(send());
        EXPECT_EQ(std::string(f.conn->message()), k.message);
        // The same connection serves all the cases, so one byte sent in any of them would still
        // show here.
        EXPECT_EQ(sent(), "");
    }
}

TEST_F(SmtpSend, EightBitTextAndUtf8AddressesAskForTheirParameters)
{
    session.offered.smtputf8 = true;
    write_file("Subject: x\n\ncaf\xc3\xa9\n");
    f.server().answer("MAIL", "250 Ok\r\n");
    f.server().answer("RCPT", "250 Ok\r\n");
    f.server().answer("DATA", "354 go\r\n");
    f.server().answer("\r\n.\r\n", "250 queued\r\n");
    // The non-ASCII recipient is what asks for SMTPUTF8, and the two bytes above 127 in the body
    // ask for 8BITMIME. The size is 12 + 2 + 7 = 21, counted in bytes and not in letters.
    ASSERT_TRUE(send({"j\xc3\xb6rg@example.test"}));
    EXPECT_TRUE(
        sent().starts_with("MAIL FROM:<alice@example.test> SIZE=21 BODY=8BITMIME SMTPUTF8\r\n"))
        << sent();
}

TEST_F(SmtpSend, BadArgumentsAreRefusedBeforeAnythingIsSent)
{
    // An empty path stands for the fixture's own mail file. A line break in an address would put
    // the rest on the wire as a command of its own, here RSET. One empty address is enough to
    // refuse the whole list, even next to a good one. A directory is refused like a missing file.
    struct Case {
        std::vector<std::string> recipients;
        std::string path, message;
    } cases[] = {
        {{}, "", "-err no recipient given"},
        {{"bob@example.test\r\nRSET"}, "", "-err recipient address holds a line break"},
        {{"bob@example.test", ""}, "", "-err recipient address is empty"},
        {{"bob@example.test"}, "/nonexistent/mail", "-err cannot open mail file /nonexistent/mail"},
        {{"bob@example.test"}, "/tmp", "-err cannot open mail file /tmp"},
    };
    for (const Case& k : cases) {
        std::string file = k.path.empty() ? path : k.path;
        EXPECT_FALSE(send_one(*f.conn, session, k.recipients, file, rcpt_replies));
        EXPECT_EQ(std::string(f.conn->message()), k.message);
        EXPECT_EQ(sent(), "");
    }
}

TEST(SmtpDisconnect, QuitIsAnsweredAndTheSocketClosed)
{
    FakeConnection f;
    f.server().answer("QUIT\r\n", "221 2.0.0 Bye\r\n");
    // The result tells whether the server answered QUIT; the socket is closed in either case, as
    // the next test shows.
    EXPECT_TRUE(smtp::disconnect(*f.conn));
    EXPECT_EQ(f.message(), "221 2.0.0 Bye");
    EXPECT_TRUE(f.server().closed_by_client);
    EXPECT_EQ(f.conn->transport, nullptr);
}

TEST(SmtpDisconnect, ASilentServerLeavesTheTimeoutText)
{
    FakeConnection f;
    f.conn->limits.reply_line_ms = 2000;
    // Nothing is queued for QUIT, so the wait runs to its limit.
    EXPECT_FALSE(smtp::disconnect(*f.conn));
    EXPECT_EQ(std::string(f.conn->message()), "-err Recv timed out (2000)");
    EXPECT_EQ(f.conn->transport, nullptr);
}

}  // namespace
}  // namespace velkox

namespace velkox {
namespace {

using testing::FakeConnection;

// ---- honest SMTP ------------------------------------------------------------------------

// A reply that came before its command would answer it: a "235" behind
// EHLO's reply, taken for AUTH's, would log in a client the server refuses.
TEST(SmtpHonest, AReplyBeforeItsCommandFailsTheConnectAndClosesTheSocket)
{
    SmtpConnect c;
    c.greet("220 mx\r\n");
    // Both replies arrive in one piece, so the 235 is already waiting when AUTH would be the next
    // command.
    c.answer("EHLO ", kEhlo250 + "235 2.7.0 Authentication successful\r\n");
    // The server's real answer to the login. It is not reached, because the client stops before it
    // sends AUTH.
    c.answer("AUTH PLAIN", "535 5.7.8 Error: authentication failed\r\n");
    EXPECT_FALSE(c.run());
    EXPECT_EQ(std::string(c.conn->message()), "-err the server is out of step: a reply came before its command");
    EXPECT_EQ(c.sent_lines(), "EHLO\r\n");
    EXPECT_EQ(c.conn->transport, nullptr);
    // The flag stays false, so a later send on this session is refused as well.
    EXPECT_FALSE(c.session.connected);
}

class SmtpHonestSend : public testing::TempFileTest {
protected:
    SmtpHonestSend() : TempFileTest("mail.txt") {}
    void SetUp() override
    {
        TempFileTest::SetUp();
        write_file("Subject: x\n\n.dot\nbody\n");
        session.offered.size = true;
        // Stands in for a successful connect, as in the fixture above.
        session.connected = true;
    }
    bool send() { return send_one(*f.conn, session, {"bob@example.test"}, path, rcpt_replies); }

    FakeConnection f;
    smtp::Session session;
    std::vector<std::string> rcpt_replies;
};

// "354" and "250 queued" together, before the mail went: the mail's verdict
// cannot have come yet, so the server is out of step and the real verdict
// (a refusal) would be lost.
TEST_F(SmtpHonestSend, AVerdictBeforeTheMailFailsAndClosesTheSocket)
{
    for (bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining);
        // A new connection for each round, since the one before was closed by the failure.
        FakeConnection g;
        session.pipelining = pipelining;
        if (pipelining) {
            // Three of the four replies belong to MAIL, RCPT and DATA. The fourth has no command
            // that it could answer.
            g.server().answer("DATA\r\n", "250 Ok\r\n250 Ok\r\n354 go\r\n250 2.0.0 Ok: queued\r\n");
        } else {
            g.server().answer("MAIL", "250 Ok\r\n");
            g.server().answer("RCPT", "250 Ok\r\n");
            g.server().answer("DATA", "354 go\r\n250 2.0.0 Ok: queued\r\n");
        }
        // The real verdict would come only after the closing dot.
        g.server().answer("\r\n.\r\n", "554 5.7.1 rejected\r\n");
        EXPECT_FALSE(send_one(*g.conn, session, {"bob@example.test"}, path, rcpt_replies));
        EXPECT_EQ(std::string(g.conn->message()), "-err the server is out of step: a reply came before its command");
        // The client notices the extra reply after the 354 and before the first byte of the mail.
        EXPECT_TRUE(g.server().received.ends_with("DATA\r\n")) << g.server().received;
        EXPECT_EQ(g.conn->transport, nullptr);
    }
}

// No mail goes on a session whose connect failed: after a refused greeting
// (the socket stays for QUIT) or a login that could not be made.
TEST(SmtpHonest, NothingIsSentAfterAFailedConnect)
{
    // In each case the server is still there and could take commands. The user is empty in the
    // first case, where the greeting alone stops the connect.
    struct Case {
        const char* what;
        std::string greeting;
        std::vector<std::pair<std::string, std::string>> answers;
        std::string user;
    } cases[] = {
        {"greeting 554", "554 5.3.2 busy\r\n", {}, ""},
        {"a user and no AUTH offered", "220 mx\r\n", {{"EHLO ", "250-mx\r\n250 PIPELINING\r\n"}}, "alice"},
        {"a user and not the mechanism asked for", "220 mx\r\n",
         {{"EHLO ", "250-mx\r\n250 AUTH CRAM-MD5\r\n"}}, "alice"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SmtpConnect c;
        c.greet(k.greeting);
        for (const auto& a : k.answers) c.answer(a.first, a.second);
        EXPECT_FALSE(c.run(k.user, "secret"));
        // The socket must still be open, or the send could fail for that reason and say nothing
        // about the session.
        ASSERT_NE(c.conn->transport, nullptr);
        const std::string before = c.sent();
        std::vector<std::string> replies;
        char folder[] = "/tmp/velkox-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        const std::string file = std::string(folder) + "/mail";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before it is sent.
        std::ofstream(file) << "Subject: x\n\nbody\n";
        EXPECT_FALSE(send_one(*c.conn, c.session, {"bob@example.test"}, file, replies));
        std::remove(file.c_str());
        rmdir(folder);
        EXPECT_EQ(std::string(c.conn->message()), "-err no SMTP session: VelkoSmtpConnect did not succeed");
        // Not even a RSET was added to what the failed connect had sent.
        EXPECT_EQ(c.sent(), before);
    }
}

// SMTP waits RFC 5321's ten minutes for the verdict after the end of the
// data unless the script chose MAILTIMEOUT; XTND XMIT keeps no limit.
TEST(SmtpHonest, TheVerdictWaitsTenMinutesUnlessTheScriptChose)
{
    for (bool chosen : {false, true}) {
        SCOPED_TRACE(chosen);
        SmtpConnect c;
        if (chosen) {
            // The value counts as the script's choice only together with the flag below it.
            c.settings.limits.mail_verdict_ms = 5000;
            c.settings.limits.mail_verdict_chosen = true;
        }
        c.greet("220 mx\r\n");
        // CHUNKING lets the mail go as BDAT, for which no answer is queued. MAIL and RCPT are
        // answered, so the wait that runs out is the one for the verdict.
        c.answer("EHLO ", "250-mx\r\n250 CHUNKING\r\n");
        c.answer("MAIL", "250 Ok\r\n");
        c.answer("RCPT", "250 Ok\r\n");
        ASSERT_TRUE(c.run("", ""));
        // Connecting is what puts the ten minutes into the connection's limits, so it is checked
        // before anything is sent.
        EXPECT_EQ(c.conn->limits.mail_verdict_ms, chosen ? 5000 : smtp::kSmtpMailVerdictMs);
        char folder[] = "/tmp/velkox-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        const std::string file = std::string(folder) + "/mail";
        std::ofstream(file) << "Subject: x\n\nbody\n";
        std::vector<std::string> replies;
        // Taken after the connect, so that the difference covers the sending alone.
        const std::int64_t start = c.platform.clock_.now;
        EXPECT_FALSE(send_one(*c.conn, c.session, {"bob@example.test"}, file, replies));
        std::remove(file.c_str());
        rmdir(folder);
        EXPECT_EQ(std::string(c.conn->message()),
                  chosen ? "-err Recv timed out (5000)" : "-err Recv timed out (600000)");
        // The earlier replies take no time on the fake clock, so the whole difference is the wait
        // for the verdict.
        EXPECT_EQ(c.platform.clock_.now - start, chosen ? 5000 : 600'000);
    }
}

}  // namespace
}  // namespace velkox

namespace velkox {
namespace {

using testing::FakeConnection;

// ---- send_mails: every failure path's texts, on the in-memory server -------------------

using Answers = std::vector<std::pair<std::string, std::string>>;

// The verdicts as the results stem holds them.
std::vector<std::string> texts(const std::vector<Outcome>& verdicts)
{
    std::vector<std::string> out;
    out.reserve(verdicts.size());
    // compose_text() builds the same kind of text as a message, so server replies and "-err" texts
    // can be compared in one list.
    for (const Outcome& v : verdicts) out.push_back(compose_text(v).text);
    return out;
}

// A mail to bob and carol answered as the server pleases, one command at a time.
Answers one_by_one(const std::string& mail, const std::string& carol, const std::string& data,
                   const std::string& verdict)
{
    Answers a{{"MAIL", mail}};
    // After a refused MAIL the client sends no RCPT or DATA for this mail. Answers queued for them
    // would be left over and meet the commands of the next mail.
    if (!mail.starts_with("250")) return a;
    a.push_back({"RCPT TO:<bob", "250 2.1.5 Ok\r\n"});
    a.push_back({"RCPT TO:<carol", carol});
    a.push_back({"DATA\r\n", data});
    // Without a 354 no mail text follows, so there is no end of data to answer.
    if (data.starts_with("354")) a.push_back({"\r\n.\r\n", verdict});
    return a;
}

// Two small mail files and a session marked as connected, for tests of how one mail's fate touches
// the next.
class SendMails : public testing::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        for (int n = 1; n <= 2; ++n) {
            paths.push_back(dir + "/m" + std::to_string(n));
            // With CR LF line ends each file comes to 12 + 2 + 8 = 22 bytes.
            std::ofstream(paths.back()) << "Subject: " << n << "\n\nbody " << n << "\n";
        }
        session.connected = true;
    }
    bool send(FakeConnection& f)
    {
        smtp::Envelope envelope{"alice@example.test", {"bob@example.test", "carol@example.test"}};
        // The report is a member used again in each round. The tests compare its full contents
        // every time, so send_mails must start it afresh and not add to it.
        return smtp::send_mails(*f.conn, session, envelope, paths, report);
    }

    std::vector<std::string> paths;
    smtp::Session session;
    smtp::SendReport report;
};

TEST_F(SendMails, EachMailHasItsVerdictARefusalIsFollowedByRsetAndTheNextGoesOn)
{
    const std::string ok = "250 2.1.0 Ok\r\n";
    const std::string rset = "250 2.0.0 Ok\r\n";
    // The message keeps the first refusal even when the second mail is accepted; with no refusal
    // it is the last verdict. The reply count is 2 for each mail whose MAIL was accepted, so a
    // mail refused at MAIL leaves 2 in all instead of 4.
    struct Case {
        const char* what;
        Answers answers;
        bool sent;
        std::string message;
        std::vector<std::string> verdicts;
        std::size_t rcpt_replies;
    } cases[] = {
        {"refused MAIL",
         [&] {
             // The answers follow the order of the commands: the first mail up to its refusal,
             // then RSET, then the second mail.
             Answers a = one_by_one("553 5.1.8 bad sender\r\n", "", "", "");
             a.push_back({"RSET", rset});
             for (auto& x : one_by_one(ok, "250 Ok\r\n", "354 go\r\n", "250 queued B\r\n")) a.push_back(x);
             return a;
         }(),
         false, "MAIL FROM not accepted: 553 5.1.8 bad sender", {"553 5.1.8 bad sender", "250 queued B"}, 2},
        {"one of several recipients refused",
         [&] {
             // Both mails are accepted for bob, so no RSET stands between them.
             Answers a = one_by_one(ok, "550 5.1.1 no carol\r\n", "354 go\r\n", "250 queued A\r\n");
             for (auto& x : one_by_one(ok, "550 5.1.1 no carol\r\n", "354 go\r\n", "250 queued B\r\n")) a.push_back(x);
             return a;
         }(),
         true, "250 queued B", {"250 queued A", "250 queued B"}, 4},
        {"refused DATA",
         [&] {
             Answers a = one_by_one(ok, "250 Ok\r\n", "451 4.3.0 later\r\n", "");
             a.push_back({"RSET", rset});
             for (auto& x : one_by_one(ok, "250 Ok\r\n", "354 go\r\n", "250 queued B\r\n")) a.push_back(x);
             return a;
         }(),
         false, "DATA not accepted: 451 4.3.0 later", {"451 4.3.0 later", "250 queued B"}, 4},
        {"refused end of data",
         [&] {
             Answers a = one_by_one(ok, "250 Ok\r\n", "354 go\r\n", "554 5.7.1 spam\r\n");
             a.push_back({"RSET", rset});
             for (auto& x : one_by_one(ok, "250 Ok\r\n", "354 go\r\n", "250 queued B\r\n")) a.push_back(x);
             return a;
         }(),
         false, "mail not accepted: 554 5.7.1 spam", {"554 5.7.1 spam", "250 queued B"}, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeConnection f;
        f.conn->limits.reply_line_ms = 1000;
        for (const auto& a : k.answers) f.server().answer(a.first, a.second);
        // The call reports false as soon as one mail was refused, although the other one went.
        EXPECT_EQ(send(f), k.sent);
        EXPECT_EQ(std::string(f.conn->message()), k.message);
        EXPECT_EQ(texts(report.verdicts), k.verdicts);
        EXPECT_EQ(report.rcpt_replies.size(), k.rcpt_replies);
        // The second mail went whatever became of the first.
        EXPECT_NE(f.server().received.find("MAIL", f.server().received.find("MAIL") + 1), std::string::npos);
        // A refused mail does not cost the connection.
        EXPECT_NE(f.conn->transport, nullptr);
    }
}

TEST_F(SendMails, AFailedConnectionGivesItsTextToTheMailsThatWentAndNotSentToTheRest)
{
    // A time-out, a reply too many and a close all end the connection. The first mail was under
    // way and gets the failure as its verdict; the second one is told that it was not sent. In the
    // second case the extra 250 comes before RCPT has gone out.
    struct Case {
        const char* what;
        bool pipelining;
        Answers answers;
        bool closes;
        std::string message;
        std::vector<std::string> verdicts;
    } cases[] = {
        {"a time-out", false, {{"MAIL", "250 Ok\r\n"}}, false, "-err Recv timed out (1000)",
         {"-err Recv timed out (1000)", "-err not sent: an earlier mail failed"}},
        {"out of step", false, {{"MAIL", "250 Ok\r\n250 Ok\r\n"}}, false,
         "-err the server is out of step: a reply came before its command",
         {"-err the server is out of step: a reply came before its command", "-err not sent: an earlier mail failed"}},
        {"a close mid-flight", true, {{"DATA\r\n", "250 Ok\r\n250 Ok\r\n"}}, true, "-err Connection closed by server",
         {"-err Connection closed by server", "-err not sent: an earlier mail failed"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeConnection f;
        f.conn->limits.reply_line_ms = 1000;
        session.pipelining = k.pipelining;
        for (const auto& a : k.answers) f.server().answer(a.first, a.second);
        // In the last case the server has answered two of the four commands sent together when it
        // closes.
        if (k.closes) f.server().close_at(10);
        EXPECT_FALSE(send(f));
        EXPECT_EQ(std::string(f.conn->message()), k.message);
        EXPECT_EQ(texts(report.verdicts), k.verdicts);
        // A connection that failed in the middle is closed, unlike one where a mail was merely
        // refused.
        EXPECT_EQ(f.conn->transport, nullptr);
    }
}

// With PIPELINING and CHUNKING the mails go out in flights that overlap:
// both envelopes and chunks before any reply, each mail with its RSET.
TEST_F(SendMails, PipelinedChunksOfSeveralMailsGoTogetherEachWithItsRset)
{
    session.pipelining = true;
    session.offered.chunking = true;
    FakeConnection f;
    // The replies to MAIL and to the two RCPT commands of one mail. Its chunk's verdict and the
    // reply to its RSET follow, which makes ten replies for the two mails.
    const std::string mail = "250 Ok\r\n250 Ok\r\n250 Ok\r\n";
    // Nothing is answered before the second mail has come.
    f.server().answer("body 2\r\nRSET\r\n", mail + "250 queued A\r\n250 Ok\r\n" + mail + "250 queued B\r\n250 Ok\r\n");
    ASSERT_TRUE(send(f));
    EXPECT_EQ(texts(report.verdicts), (std::vector<std::string>{"250 queued A", "250 queued B"}));
    // RSET follows the chunk at once because the client cannot know the verdict yet; after an
    // accepted mail it does no harm. BDAT announces 22, the length of the mail with CR LF line
    // ends.
    const std::string first = "MAIL FROM:<alice@example.test>\r\nRCPT TO:<bob@example.test>\r\n"
                              "RCPT TO:<carol@example.test>\r\nBDAT 22 LAST\r\nSubject: 1\r\n\r\nbody 1\r\nRSET\r\n";
    EXPECT_TRUE(f.server().received.starts_with(first)) << f.server().received;
    // The last reply read is the 250 to RSET, yet the message is the verdict of the second mail.
    EXPECT_EQ(std::string(f.conn->message()), "250 queued B");
}

}  // namespace
}  // namespace velkox
