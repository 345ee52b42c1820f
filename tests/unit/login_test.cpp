/*
 * Runs connect_and_login against a fake server and checks three things: what was sent, which
 * message the connection recorded, and what the caller is handed back. A test scripts the greeting
 * and the replies through Login, calls run, then compares. Spaces in a failure text become dashes
 * on the way to the caller, so most failures are checked in both forms. Texts the login makes up
 * itself may end in a NUL that counts as part of the text, while quoted server replies have none.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pop3/login.h"
#include "fake_platform.h"
#include "package/arguments.h"
#include "package/hand_back.h"

namespace velkox {
namespace {

using testing::FakePlatform;

// A process connection that has never connected, on a fake platform whose
// servers greet with greeting, refuse the CAPA the login asks first and answer
// USER and PASS as told.
struct Login {
    Login()
    {
        // Must be set before run, which reaches the network only through this pointer.
        conn->platform = &platform;
        platform.refuse_capa();
    }
    void greet(std::string greeting) { platform.greeting.push_back({0, std::move(greeting), false}); }
    void answer(std::string trigger, std::string reply)
    {
        platform.answers.push_back({std::move(trigger), std::move(reply)});
    }
    // The defaults fit the replies most tests script, "USER alice" and "PASS secret". Another user
    // or password needs answers of its own, or the login waits until the reply limit. It can be
    // called again on the same connection.
    bool run(const std::string& user = "alice", const std::string& password = "secret",
             const char* host = "mail.example", std::uint16_t port = 110)
    {
        return connect_and_login(*conn, settings, Account{host, port, user, password});
    }
    // What the caller would receive.
    std::string handed_back(bool outcome)
    {
        // Stands for the caller's buffer of 256 bytes. The text is read by its length and not up
        // to a NUL, so a NUL at its end shows up in the comparison.
        std::string storage(256, '#');
        RXSTRING r{storage.size(), storage.data()};
        hand_back_result(conn->outcome, TextForm::classic, r, outcome, [](std::size_t n) { return std::malloc(n); });
        std::string text(r.strptr, r.strlength);
        // A result too long for storage comes in memory from the malloc passed above, which strptr
        // then points to. Only that may be freed, and only after text has copied it.
        if (r.strptr != storage.data()) std::free(r.strptr);
        return text;
    }
    // Without a server there was no connection, which reads the same as a connection on which
    // nothing was sent.
    std::string sent() const { return platform.server ? platform.server->received : std::string(); }
    std::string message() const { return testing::recorded(*conn); }

    FakePlatform platform;
    Settings settings;
    // Declared after platform so that it is destroyed first: the connection holds a pointer to
    // platform.
    std::unique_ptr<Connection> conn = std::make_unique<Connection>();
};

TEST(Login, SuccessfulLoginSendsUserAndPassAndKeepsTheLastReply)
{
    Login l;
    l.greet("+OK POP3 ready\r\n");
    l.answer("USER alice\r\n", "+OK\r\n");
    l.answer("PASS secret\r\n", "+OK maildrop ready\r\n");
    ASSERT_FALSE(l.conn->connect_called);
    ASSERT_TRUE(l.run());
    EXPECT_TRUE(l.conn->connect_called);
    // The refused CAPA does not end the login; USER and PASS follow it.
    EXPECT_EQ(l.sent(), "CAPA\r\nUSER alice\r\nPASS secret\r\n");
    EXPECT_EQ(l.message(), "+OK maildrop ready");
    EXPECT_EQ(l.handed_back(true), "+OK maildrop ready");
    EXPECT_EQ(l.platform.last_host, "mail.example");
    EXPECT_EQ(l.platform.last_port, 110);
}

TEST(Login, RefusedGreetingSendsNothing)
{
    Login l;
    l.greet("-ERR busy\r\n");
    ASSERT_FALSE(l.run());
    EXPECT_EQ(l.sent(), "");
    // Of the two dashes before ERR one was the space after the colon, the other belongs to "-ERR".
    EXPECT_EQ(l.handed_back(false), "-err-POP-server-refused-connection:--ERR-busy");
}

TEST(Login, RefusalsQuoteAtMost1023Characters)
{
    const std::string long_refusal = "-ERR " + std::string(3000, 'r');
    // The limit counts the "-ERR " too, which leaves 1018 of the 3000 r's.
    const std::string quoted = long_refusal.substr(0, 1023);
    struct Case {
        const char* what;
        std::string user_reply, pass_reply;
        std::string expected_message, expected_sent;
    } cases[] = {
        {"USER refused", "-ERR no such user\r\n", "", "user id not accepted: -ERR no such user",
         "USER alice\r\n"},
        {"PASS refused", "+OK\r\n", "-ERR [AUTH] failed\r\n", "password not accepted: -ERR [AUTH] failed",
         "USER alice\r\nPASS secret\r\n"},
        {"long USER refusal", long_refusal + "\r\n", "", "user id not accepted: " + quoted, "USER alice\r\n"},
        {"long PASS refusal", "+OK\r\n", long_refusal + "\r\n", "password not accepted: " + quoted,
         "USER alice\r\nPASS secret\r\n"},
        {"USER unanswered", "", "", std::string("user id not accepted: -err Recv timed out (30000)"),
         "USER alice\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Login l;
        l.greet("+OK hi\r\n");
        // An empty reply in the table means that the server stays silent at that step, so the
        // login runs into the reply limit.
        if (!c.user_reply.empty()) l.answer("USER alice\r\n", c.user_reply);
        if (!c.pass_reply.empty()) l.answer("PASS secret\r\n", c.pass_reply);
        ASSERT_FALSE(l.run());
        EXPECT_EQ(l.sent(), "CAPA\r\n" + c.expected_sent);
        EXPECT_STREQ(l.conn->message(), c.expected_message.c_str());
        // the hand-back quotes at most 1,023 characters of the message again
        std::string expected = "-err " + c.expected_message.substr(0, 1023);
        // The second cut counts the words before the quote. "password not accepted: " has 23
        // characters, so 1000 of the server's remain, and "-err " brings the result to 1028, more
        // than the 256 bytes of the caller's buffer.
        for (char& ch : expected)
            if (ch == ' ') ch = '-';
        EXPECT_EQ(l.handed_back(false), expected);  // no trailing NUL
    }
}

// A line break inside a name would end the USER line early and turn the rest into a command of its
// own: "alice\r\nDELE 1" would send DELE 1. The checks therefore come before any socket is opened,
// although a greeting is ready here.
TEST(Login, UnacceptableArgumentsAreRefusedBeforeConnecting)
{
    // The cases use longest + 1, the first length refused; LongestArgumentsStillFitOneLine logs in
    // with exactly this length.
    const std::size_t longest = kBufferCapacity - 8;  // "USER " + name + CR LF + NUL
    struct Case {
        const char* what;
        std::string user, password, host;
        std::uint16_t port;
        const char* expected;
    } cases[] = {
        {"user with CR LF", "alice\r\nDELE 1", "secret", "h", 110, "-err user name holds a line break"},
        {"user with LF", "alice\n", "secret", "h", 110, "-err user name holds a line break"},
        {"password with CR", "alice", "se\rcret", "h", 110, "-err password holds a line break"},
        {"user too long", std::string(longest + 1, 'u'), "secret", "h", 110, "-err user name too long"},
        {"password too long", "alice", std::string(longest + 1, 'p'), "h", 110, "-err password too long"},
        {"host too long", "alice", "secret", std::string(kBufferCapacity, 'h'), 110, "-err host name too long"},
        // A POP3S port waits for a handshake and would say nothing until the
        // reply limit: plain text to it is refused at once.
        {"plain text to POP3S", "alice", "secret", "h", 995,
         "-err port 995 expects TLS from the first byte: set VelkoOption('SECURITY','TLS')"},
        {"plain text to SMTPS", "alice", "secret", "h", 465,
         "-err port 465 expects TLS from the first byte: set VelkoOption('SECURITY','TLS')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Login l;
        l.greet("+OK hi\r\n");
        ASSERT_FALSE(l.run(c.user, c.password, c.host.c_str(), c.port));
        EXPECT_EQ(l.platform.server, nullptr);  // never connected
        // The NUL is added as a character, since it is part of the recorded message.
        EXPECT_EQ(l.message(), std::string(c.expected) + '\0');
    }
}

TEST(Login, LongestArgumentsStillFitOneLine)
{
    const std::string user(kBufferCapacity - 8, 'u');
    Login l;
    l.greet("+OK hi\r\n");
    l.answer("USER " + user + "\r\n", "+OK\r\n");
    l.answer("PASS " + user + "\r\n", "+OK in\r\n");
    ASSERT_TRUE(l.run(user, user));
    EXPECT_EQ(l.sent(), "CAPA\r\nUSER " + user + "\r\nPASS " + user + "\r\n");
}

// After a refused connect the connection still owns its transport, while the two earlier failures
// leave none. In none of the three cases is a byte sent.
TEST(Login, ConnectFailuresNameTheStep)
{
    using platform::ConnectStatus;
    struct Case {
        ConnectStatus status;
        std::string expected;
        bool socket_kept;
    } cases[] = {
        {ConnectStatus::unresolved, "-err nowhere.example is not reachable", false},
        {ConnectStatus::no_socket, "-err Failed to create a Socket", false},
        {ConnectStatus::refused, "-err Failed to Connect with nowhere.example", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Login l;
        l.platform.status = c.status;
        ASSERT_FALSE(l.run("alice", "secret", "nowhere.example"));
        EXPECT_EQ(l.message(), c.expected + '\0');
        EXPECT_EQ(l.conn->transport != nullptr, c.socket_kept);
        EXPECT_EQ(l.sent(), "");
        std::string dashed = c.expected;
        for (char& ch : dashed)
            if (ch == ' ') ch = '-';
        EXPECT_EQ(l.handed_back(false), dashed + '\0');
    }
}

TEST(Login, SilentServerTimesOutAtTheLimit)
{
    Login l;  // no greeting at all
    ASSERT_FALSE(l.run());
    // The length is given because the literal alone would end at its NUL: 27 visible characters
    // and the NUL make 28.
    EXPECT_EQ(l.message(), std::string("-err Recv timed out (30000)\0", 28));
    EXPECT_EQ(l.platform.server->waits, 1);
    // The time is that of the fake clock, so the whole limit passes in one wait and the test
    // itself does not take 30 seconds.
    EXPECT_EQ(l.platform.clock_.now, 30'000);
    EXPECT_EQ(l.handed_back(false), std::string("-err-Recv-timed-out-(30000)\0", 28));
}

TEST(Login, NewConnectDropsTheSocketOfTheEarlierOne)
{
    Login l;
    l.greet("+OK hi\r\n");
    l.answer("USER alice\r\n", "+OK\r\n");
    l.answer("PASS secret\r\n", "+OK in\r\n");
    ASSERT_TRUE(l.run());
    // Kept aside because the second run puts a new server in platform.server.
    auto first = l.platform.server;
    EXPECT_FALSE(first->released);
    ASSERT_TRUE(l.run());
    EXPECT_TRUE(first->released);
    EXPECT_NE(l.platform.server, first);
    EXPECT_EQ(l.conn->socket_number(), 4);
}

// Leading white space and one sign are accepted, text after the digits is ignored, and no digits
// give 0. Only the low 16 bits stay: 65646 - 65536 = 110, -1 becomes 65535 and 65536 becomes 0.
TEST(Login, PortIsReadLikeAtoiKeepingSixteenBits)
{
    struct Case {
        const char* text;
        std::uint16_t port;
    } cases[] = {
        {"110", 110}, {" 110abc", 110}, {"\t\n 995", 995}, {"abc", 0},   {"", 0},
        {"65646", 110}, {"-1", 65535},  {"+25", 25},       {"+-25", 0},  {"65535", 65535},
        {"65536", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
}  // namespace velkox
