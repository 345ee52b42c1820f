#include <gtest/gtest.h>

#include <string>

#include "connection/auth_responses.h"
#include "fake_platform.h"
#include "pop3/login.h"
#include "pop3/retrieve_list.h"
#include "pop3/session.h"

namespace velkox {
namespace {

using namespace std::string_literals;

ReplyLines lines_of(const std::string& text)
{
    ReplyLines lines;
    lines.write(text.data(), text.size());
    return lines;
}

TEST(Pop3Capa, ReadsPipeliningUserAndTheSaslList)
{
    Pop3Capabilities offered = parse_capa(lines_of("TOP\r\nuser\r\nSASL  plain SCRAM-SHA-256\r\npipelining\r\n"));
    EXPECT_TRUE(offered.pipelining);
    EXPECT_TRUE(offered.user);
    EXPECT_EQ(offered.sasl, (std::vector<std::string>{"PLAIN", "SCRAM-SHA-256"}));
    EXPECT_TRUE(offered.offers_sasl("scram-sha-256"));
    EXPECT_FALSE(offered.offers_sasl("SCRAM-SHA-1"));
    Pop3Capabilities none = parse_capa(lines_of("SASLX PLAIN\r\nPIPELININGX\r\n"));
    EXPECT_FALSE(none.pipelining);
    EXPECT_TRUE(none.sasl.empty());
}

// A login on the in-memory platform: the flights the client sent, and
// the round trips it waited for.
struct Flights {
    explicit Flights(AuthMethod method, Pipelining pipelining, const std::string& capa = "")
    {
        conn->platform = &platform;
        settings.auth = method;
        settings.pipelining = pipelining;
        platform.greeting.push_back({0, "+OK ready\r\n", false});
        if (!capa.empty()) platform.answers.push_back({"CAPA\r\n", "+OK\r\n" + capa + ".\r\n"});
    }
    void answer(std::string trigger, std::string reply) { platform.answers.push_back({std::move(trigger), std::move(reply)}); }
    bool run() { return connect_and_login(*conn, session, settings, Account{"pop.example", 110, "alice", "secret"}); }
    const testing::FakeServer& server() const { return *platform.server; }

    testing::FakePlatform platform;
    Settings settings;
    Pop3Session session;
    std::unique_ptr<Connection> conn = std::make_unique<Connection>();
};

TEST(Pop3Flights, ALoginInFewerRoundTrips)
{
    const std::string plain = "AUTH PLAIN " + plain_response("alice", "secret") + "\r\n";
    struct Case {
        const char* what;
        AuthMethod method;
        Pipelining pipelining;
        std::string capa;  // empty: CAPA is not listed (refused in the answers, or not asked)
        std::vector<std::pair<std::string, std::string>> answers;
        std::string sent;
        int flights;
    } cases[] = {
        // PIPELINING AUTO asks CAPA first: USER and PASS in one flight where it
        // lists PIPELINING, lock-step where it is refused
        {"USER, PIPELINING AUTO, CAPA lists PIPELINING", AuthMethod::user, Pipelining::automatic,
         "USER\r\nPIPELINING\r\n", {{"USER", "+OK\r\n"}, {"PASS", "+OK in\r\n"}},
         "CAPA\r\nUSER alice\r\nPASS secret\r\n", 2},
        {"USER, PIPELINING AUTO, CAPA refused", AuthMethod::user, Pipelining::automatic, "",
         {{"CAPA", "-ERR unknown command\r\n"}, {"USER", "+OK\r\n"}, {"PASS", "+OK in\r\n"}},
         "CAPA\r\nUSER alice\r\nPASS secret\r\n", 3},
        // no CAPA at login: the lock-step USER, PASS of old
        {"USER, PIPELINING OFF", AuthMethod::user, Pipelining::off, "",
         {{"USER", "+OK\r\n"}, {"PASS", "+OK in\r\n"}}, "USER alice\r\nPASS secret\r\n", 2},
        // known to pipeline: USER and PASS in one flight
        {"USER, PIPELINING ON", AuthMethod::user, Pipelining::on, "",
         {{"USER", "+OK\r\n"}, {"PASS", "+OK in\r\n"}}, "USER alice\r\nPASS secret\r\n", 1},
        {"AUTO to USER, CAPA lists PIPELINING", AuthMethod::automatic, Pipelining::automatic, "USER\r\nPIPELINING\r\n",
         {{"USER", "+OK\r\n"}, {"PASS", "+OK in\r\n"}}, "CAPA\r\nUSER alice\r\nPASS secret\r\n", 2},
        {"AUTO to USER, CAPA without PIPELINING", AuthMethod::automatic, Pipelining::automatic, "USER\r\n",
         {{"USER", "+OK\r\n"}, {"PASS", "+OK in\r\n"}}, "CAPA\r\nUSER alice\r\nPASS secret\r\n", 3},
        {"AUTO to USER, PIPELINING OFF", AuthMethod::automatic, Pipelining::off, "USER\r\nPIPELINING\r\n",
         {{"USER", "+OK\r\n"}, {"PASS", "+OK in\r\n"}}, "CAPA\r\nUSER alice\r\nPASS secret\r\n", 3},
        // PLAIN with its initial response: one round trip
        {"PLAIN", AuthMethod::plain, Pipelining::automatic, "", {{"AUTH", "+OK in\r\n"}}, plain, 1},
        {"AUTO to PLAIN", AuthMethod::automatic, Pipelining::automatic, "SASL PLAIN\r\n", {{"AUTH", "+OK in\r\n"}},
         "CAPA\r\n" + plain, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Flights f(c.method, c.pipelining, c.capa);
        for (const auto& [trigger, reply] : c.answers) f.answer(trigger, reply);
        ASSERT_TRUE(f.run()) << f.conn->message();
        EXPECT_EQ(f.server().received, c.sent);
        EXPECT_EQ(f.server().flights, c.flights);
        EXPECT_EQ(std::string(f.conn->message()), "+OK in");
        EXPECT_EQ(f.session.capa_asked, c.sent.starts_with("CAPA"));
    }
}

TEST(Pop3Flights, PipelinedRefusalsReadBothRepliesAndKeepTheirTexts)
{
    struct Case {
        const char* what;
        std::string user_reply, pass_reply, message;
    } cases[] = {
        {"USER refused", "-ERR no such user\r\n", "-ERR no USER\r\n", "user id not accepted: -ERR no such user\0"s},
        {"PASS refused", "+OK\r\n", "-ERR [AUTH] Authentication failed.\r\n",
         "password not accepted: -ERR [AUTH] Authentication failed.\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Flights f(AuthMethod::user, Pipelining::on);
        f.answer("PASS", c.user_reply + c.pass_reply + "+OK 0 0\r\n");
        EXPECT_FALSE(f.run());
        EXPECT_EQ(testing::recorded(*f.conn), c.message);
        EXPECT_EQ(f.server().flights, 1);
        // nothing of the login is left to answer a later command
        EXPECT_EQ(f.conn->read_ahead.pending(), "+OK 0 0\r\n");
    }
}

TEST(Pop3Flights, TheRetrievalTakesTheKeptCapa)
{
    Flights f(AuthMethod::automatic, Pipelining::automatic, "USER\r\nPIPELINING\r\n");
    f.answer("PASS", "+OK\r\n+OK in\r\n");
    ASSERT_TRUE(f.run());
    EXPECT_TRUE(ask_capabilities(*f.conn, f.session, true));
    EXPECT_EQ(f.server().received, "CAPA\r\nUSER alice\r\nPASS secret\r\n");
    // a CAPA from before the login without PIPELINING is asked again once
    // logged in (RFC 2449 lets the list grow), then kept
    Flights g(AuthMethod::automatic, Pipelining::automatic, "USER\r\n");
    g.answer("USER", "+OK\r\n");
    g.answer("PASS", "+OK in\r\n");
    g.answer("CAPA\r\n", "+OK\r\nUSER\r\nPIPELINING\r\n.\r\n");
    ASSERT_TRUE(g.run());
    EXPECT_TRUE(ask_capabilities(*g.conn, g.session, true));
    EXPECT_TRUE(g.session.offered.pipelining);
    EXPECT_TRUE(ask_capabilities(*g.conn, g.session, true));
    EXPECT_EQ(g.server().received, "CAPA\r\nUSER alice\r\nPASS secret\r\nCAPA\r\n");
}

}  // namespace
}  // namespace velkox
