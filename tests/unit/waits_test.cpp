// The waits a script can set, and waits that a signal cuts short, on the
// injected clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pop3/login.h"
#include "connection/raw_receive.h"
#include "pop3/reply_reader.h"
#include "fake_platform.h"
#include "lockfiles/lock_files.h"
#include "pop3/retrieve.h"
#include "temp_file_test_base.h"

namespace velkox {
namespace {

using testing::FakeConnection;

TEST(Waits, SetLimitsEndEachWaitInOne)
{
    {
        FakeConnection f;
        f.conn->limits.reply_line_ms = 5'000;
        EXPECT_FALSE(read_reply_line(*f.conn));
        EXPECT_EQ(f.message(), std::string("-err Recv timed out (5000)\0", 27));
        // The limit is spent in a single wait and not in several shorter ones that add up to it.
        EXPECT_EQ(f.server().waits, 1);
        EXPECT_EQ(f.clock().now, 5'000);
    }
    {
        FakeConnection f;
        f.conn->limits.mail_verdict_ms = 90'000;
        // Without a limit set, the wait for a verdict goes on for as long as it takes.
        EXPECT_FALSE(read_reply_line(*f.conn, ReadKind::mail_verdict));
        EXPECT_EQ(f.clock().now, 90'000);
    }
    {
        FakeConnection f;
        f.conn->limits.raw_receive_ms = 2'000;
        // Running out of time is no failure here, unlike for a reply line: the status says that
        // nothing came.
        EXPECT_EQ(receive_raw(*f.conn).status, RawReceive::nothing);
        EXPECT_EQ(f.server().waits, 1);
        EXPECT_EQ(f.clock().now, 2'000);
    }
}

TEST(Waits, ConnectUsesTheSettingsOfTheConnect)
{
    testing::FakePlatform platform;
    platform.greeting.push_back({0, "+OK\r\n", false});
    platform.answers.push_back({"USER u\r\n", "+OK\r\n"});
    Connection conn;
    conn.platform = &platform;
    Settings settings;
    // The limits go into the settings and not into conn, so the test passes only if the login
    // takes them over from there.
    settings.limits.connect_ms = 4'000;
    settings.limits.reply_line_ms = 2'000;
    EXPECT_FALSE(connect_and_login(conn, settings, Account{"h", 110, "u", "p"}));  // PASS unanswered
    EXPECT_EQ(platform.last_connect_limit_ms, 4'000);
    // USER is answered at once and PASS not at all, so the time that passed is one reply wait of
    // 2,000 ms. The connect limit was handed on but not used up.
    EXPECT_EQ(platform.clock_.now, 2'000);
}

class Interrupts : public testing::TempFileTest {
protected:
    Interrupts() : TempFileTest("mbox") {}
};

TEST_F(Interrupts, ASignalEndsEveryWaitAtOnce)
{
    const std::string interrupted("-err Recv interrupted by a signal\0", 34);
    struct Case {
        const char* what;
        // A plain function pointer, which only lambdas without captures convert to, so the path is
        // a parameter even where it is not used.
        bool (*run)(Connection&, const std::string& path);
        std::string expected;
    } cases[] = {
        {"reply line", [](Connection& c, const std::string&) { return read_reply_line(c); }, interrupted},
        {"mail verdict, which has no limit",
         [](Connection& c, const std::string&) { return read_reply_line(c, ReadKind::mail_verdict); },
         interrupted},
        {"retrieval",
         [](Connection& c, const std::string& p) {
             return retrieve_into_mailbox(c, p.c_str(), MailboxMode::create);
         },
         interrupted},
        {"raw receive",
         [](Connection& c, const std::string&) { return receive_raw(c).status != RawReceive::failed; },
         interrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConnection f;
        // Well before the 30,000 ms a reply line waits by default, so a timeout cannot be mistaken
        // for the signal. For the raw receive the interruption has to be a failure and not
        // "nothing".
        f.server().interrupt_at_ms = 7'250;
        EXPECT_FALSE(c.run(*f.conn, path));
        EXPECT_EQ(f.message(), c.expected);
        EXPECT_EQ(f.clock().now, 7'250);
    }
}

TEST(Pause, LastsOneHundredMillisecondsUnlessInterrupted)
{
    testing::FakeClock clock;
    EXPECT_TRUE(pause_100_ms(clock));
    EXPECT_EQ(clock.now, 100);
    // The first pause ran its full 100 ms; this one reports the interruption by returning false,
    // so a caller can stop waiting.
    clock.interrupt_sleep = true;
    EXPECT_FALSE(pause_100_ms(clock));
}

}  // namespace
}  // namespace velkox
