#include <gtest/gtest.h>

#include <string>

#include "pop3/login.h"
#include "fake_platform.h"

namespace velkox {
namespace {

using platform::TlsStatus;
using testing::FakePlatform;

// A login with TLS on a fake platform: the fake records where in the
// client's bytes TLS started and answers with the outcome it is given.
struct SecureLogin {
    explicit SecureLogin(Security security)
    {
        conn->platform = &platform;
        settings.security = security;
        settings.ca_file = "/ca.pem";
        platform.greeting.push_back({0, "+OK POP3 ready\r\n", false});
        platform.refuse_capa();
        platform.answers.push_back({"USER alice\r\n", "+OK\r\n"});
        platform.answers.push_back({"PASS secret\r\n", "+OK in\r\n"});
    }
    bool run() { return connect_and_login(*conn, settings, Account{"mail.example", 995, "alice", "secret"}); }
    std::string sent() const { return platform.server->received; }
    std::string message() const { return testing::recorded(*conn); }

    // Declared ahead of conn because members are destroyed in reverse order: conn points to the
    // platform, so the platform has to outlive it.
    FakePlatform platform;
    Settings settings;
    std::unique_ptr<Connection> conn = std::make_unique<Connection>();
};

TEST(TlsStart, TlsStartsBeforeTheGreeting)
{
    SecureLogin l(Security::tls);
    ASSERT_TRUE(l.run());
    EXPECT_EQ(l.platform.tls_started_after, 0u);
    EXPECT_EQ(l.platform.tls_host, "mail.example");
    EXPECT_EQ(l.platform.tls_ca_file, "/ca.pem");
    EXPECT_EQ(l.sent(), "CAPA\r\nUSER alice\r\nPASS secret\r\n");
    EXPECT_EQ(l.message(), "+OK in");
}

TEST(TlsStart, StarttlsSendsStlsAfterTheGreetingAndLogsInAfterTheHandshake)
{
    SecureLogin l(Security::starttls);
    l.platform.answers.push_front({"STLS\r\n", "+OK Begin TLS negotiation\r\n"});
    ASSERT_TRUE(l.run());
    EXPECT_EQ(l.platform.tls_started_after, std::string("STLS\r\n").size());
    // CAPA inside TLS only (RFC 2595)
    EXPECT_EQ(l.sent(), "STLS\r\nCAPA\r\nUSER alice\r\nPASS secret\r\n");
}

TEST(TlsStart, StarttlsNeverFallsBackToPlainText)
{
    // The limit of 8 is the length of "+OK go" with CR LF, so the first receive ends with the
    // reply and the injected line is still unread. The login must look for it in the socket as
    // well as in what it has already received.
    struct Case {
        const char* what;
        std::string reply;
        std::size_t max_receive;  // how much one receive hands over
        std::string expected;
    } cases[] = {
        {"refused", "-ERR not now\r\n", SIZE_MAX, "-err STLS refused: -ERR not now"},
        {"injected in the same read", "+OK go\r\n+OK injected\r\n", SIZE_MAX,
         "-err data arrived after the STLS reply before TLS started"},
        {"injected, still in the socket", "+OK go\r\n+OK injected\r\n", 8,
         "-err data arrived after the STLS reply before TLS started"},
        {"unanswered", "", SIZE_MAX, "-err Recv timed out (30000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecureLogin l(Security::starttls);
        if (!c.reply.empty()) l.platform.answers.push_front({"STLS\r\n", c.reply});
        l.platform.max_receive = c.max_receive;
        ASSERT_FALSE(l.run());
        // Errors the client words itself are recorded with a closing NUL; a server's reply, such
        // as "+OK in" above, has none.
        EXPECT_EQ(l.message(), c.expected + '\0');
        EXPECT_EQ(l.sent(), "STLS\r\n");
        EXPECT_EQ(l.platform.tls_started_after, std::string::npos);
    }
}

TEST(TlsStart, FailuresNameTheStepAndCloseTheSocket)
{
    struct Case {
        TlsStatus status;
        const char* reason;
        std::string expected;
    } cases[] = {
        {TlsStatus::ca_file_unreadable, "No such file or directory",
         "-err cannot read CA file /ca.pem: No such file or directory"},
        {TlsStatus::certificate_refused, "certificate has expired",
         "-err TLS certificate of mail.example not accepted: certificate has expired"},
        {TlsStatus::handshake_failed, "wrong version number",
         "-err TLS handshake with mail.example failed: wrong version number"},
        {TlsStatus::timed_out, "", "-err TLS handshake with mail.example timed out (30000)"},
    };
    for (Security security : {Security::tls, Security::starttls}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.expected);
            SecureLogin l(security);
            // With Security::tls this answer stays unused, because the handshake comes before any
            // client byte.
            l.platform.answers.push_front({"STLS\r\n", "+OK go\r\n"});
            l.platform.tls_outcome = {c.status, c.reason};
            ASSERT_FALSE(l.run());
            EXPECT_EQ(l.message(), c.expected + '\0');
            EXPECT_EQ(l.sent(), security == Security::starttls ? "STLS\r\n" : "");
            EXPECT_TRUE(l.platform.server->released);  // nothing more can go out in clear
        }
    }
}

}  // namespace
}  // namespace velkox
