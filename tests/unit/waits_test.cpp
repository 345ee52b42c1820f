// The waits a script can set, and waits that a signal cuts short, on the
// injected clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connection/login.h"
#include "connection/raw_receive.h"
#include "connection/reply_reader.h"
#include "fake_platform.h"
#include "lockfiles/lock_files.h"
#include "mailfiles/retrieve.h"
#include "package/options.h"
#include "temp_file_test_base.h"

namespace velkox {
namespace {

using testing::FakeConnection;

// A day is 86,400 seconds, so 86401 is refused. Zero is taken for MAILTIMEOUT, where it means no
// limit, while REPLYTIMEOUT refuses it with or without extra zeros.
TEST(Options, WaitLimitsAreWholeSecondsWithinADay)
{
    struct Case {
        const char* name;
        const char* value;
        bool taken;
        // The field of WaitLimits the option should set, so that one loop can check all the
        // options.
        int WaitLimits::*limit;
        int expected_ms;
    } cases[] = {
        {"CONNECTTIMEOUT", "5", true, &WaitLimits::connect_ms, 5'000},
        {"replytimeout", " 007 ", true, &WaitLimits::reply_line_ms, 7'000},
        {"RetrieveTimeout", "86400", true, &WaitLimits::retrieval_ms, 86'400'000},
        {"RECVTIMEOUT", "1", true, &WaitLimits::raw_receive_ms, 1'000},
        {"MAILTIMEOUT", "0", true, &WaitLimits::mail_verdict_ms, kNoLimit},
        {"MAILTIMEOUT", "90", true, &WaitLimits::mail_verdict_ms, 90'000},
        {"REPLYTIMEOUT", "0", false, &WaitLimits::reply_line_ms, 30'000},
        {"REPLYTIMEOUT", "86401", false, &WaitLimits::reply_line_ms, 30'000},
        {"REPLYTIMEOUT", "1.5", false, &WaitLimits::reply_line_ms, 30'000},
        {"REPLYTIMEOUT", "-5", false, &WaitLimits::reply_line_ms, 30'000},
        {"REPLYTIMEOUT", "", false, &WaitLimits::reply_line_ms, 30'000},
        {"REPLYTIMEOUT", "5 s", false, &WaitLimits::reply_line_ms, 30'000},
        {"RECVTIMEOUT", "9999999", false, &WaitLimits::raw_receive_ms, 120'000},
        // Leading zeros, any number of them: the value alone counts.
        {"RETRIEVETIMEOUT", "0086400", true, &WaitLimits::retrieval_ms, 86'400'000},
        {"CONNECTTIMEOUT", " 0000000000000007 ", true, &WaitLimits::connect_ms, 7'000},
        {"MAILTIMEOUT", "00000000", true, &WaitLimits::mail_verdict_ms, kNoLimit},
        {"REPLYTIMEOUT", "0000000", false, &WaitLimits::reply_line_ms, 30'000},
        {"REPLYTIMEOUT", "0000000086401", false, &WaitLimits::reply_line_ms, 30'000},
        {"RECVTIMEOUT", "000001000000", false, &WaitLimits::raw_receive_ms, 120'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        Settings settings;
        // The result holds the previous value when the new one is taken and is empty when it is
        // refused, so a caller can tell the two apart.
        std::optional<std::string> before = exchange_option(settings, c.name, c.value);
        EXPECT_EQ(before.has_value(), c.taken);
        EXPECT_EQ(settings.limits.*c.limit, c.expected_ms);
        // handed back as given, or unchanged
        EXPECT_EQ(*exchange_option(settings, c.name, std::nullopt) == c.value, c.taken);
    }
}

TEST(Options, DefaultsAreTodaysLimits)
{
    Settings settings;
    // The option text is in seconds, while the fields hold milliseconds.
    const char* expected[][2] = {{"CONNECTTIMEOUT", "30"}, {"REPLYTIMEOUT", "30"},
                                 {"RETRIEVETIMEOUT", "60"}, {"RECVTIMEOUT", "120"}, {"MAILTIMEOUT", "0"}};
    for (auto& [name, value] : expected) EXPECT_EQ(*exchange_option(settings, name, std::nullopt), value);
    const WaitLimits today;
    EXPECT_EQ(settings.limits.reply_line_ms, today.reply_line_ms);
    EXPECT_EQ(settings.limits.mail_verdict_ms, kNoLimit);
}

TEST(Waits, SetLimitsEndEachWaitInOne)
{
    {
        FakeConnection f;
        f.conn->limits.reply_line_ms = 5'000;
        // No reply is scripted, so the fake clock moves by the full limit. A single wait shows
        // that the time is not cut into polls.
        EXPECT_FALSE(read_reply_line(*f.conn));
        EXPECT_EQ(f.message(), std::string("-err Recv timed out (5000)\0", 27));
        EXPECT_EQ(f.server().waits, 1);
        EXPECT_EQ(f.clock().now, 5'000);
    }
    {
        FakeConnection f;
        f.conn->limits.mail_verdict_ms = 90'000;
        // This wait has no limit by default; once one is set it ends like the others.
        EXPECT_FALSE(read_reply_line(*f.conn, ReadKind::mail_verdict));
        EXPECT_EQ(f.clock().now, 90'000);
    }
    {
        FakeConnection f;
        f.conn->limits.raw_receive_ms = 2'000;
        // Running out of time is no failure for a raw receive: the status is nothing, while a
        // signal gives failed.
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
    settings.limits.connect_ms = 4'000;
    settings.limits.reply_line_ms = 2'000;
    // The greeting and the USER reply take no time on the fake clock, so the 2,000 ms at the end
    // are the wait for the PASS reply alone.
    EXPECT_FALSE(connect_and_login(conn, settings, Account{"h", 110, "u", "p"}));  // PASS unanswered
    EXPECT_EQ(platform.last_connect_limit_ms, 4'000);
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
        // Lambdas without captures convert to this plain function pointer. Each returns false when
        // its wait was broken off, which for the raw receive means the status failed.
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
        // Earlier than the default limits, the shortest being 30,000 ms, so a clock stopped at
        // 7,250 shows that the signal ended the wait and no time limit did.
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
    clock.interrupt_sleep = true;
    // False tells the caller that the pause was cut short by a signal.
    EXPECT_FALSE(pause_100_ms(clock));
}

}  // namespace
}  // namespace velkox
