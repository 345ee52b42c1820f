// VelkoOption's names and values: what each option takes, refuses and
// hands back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "package/options.h"

namespace velkox {
namespace {

TEST(Options, WaitLimitsAreWholeSecondsWithinADay)
{
    struct Case {
        const char* name;
        const char* value;
        bool taken;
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
        ScriptSettings settings;
        std::optional<std::string> before = exchange_option(settings, c.name, c.value);
        EXPECT_EQ(before.has_value(), c.taken);
        EXPECT_EQ(settings.limits.*c.limit, c.expected_ms);
        // handed back as given, or unchanged
        EXPECT_EQ(*exchange_option(settings, c.name, std::nullopt) == c.value, c.taken);
    }
}

TEST(Options, DefaultsAreTodaysLimits)
{
    ScriptSettings settings;
    const char* expected[][2] = {{"CONNECTTIMEOUT", "30"}, {"REPLYTIMEOUT", "30"},
                                 {"RETRIEVETIMEOUT", "60"}, {"RECVTIMEOUT", "120"}, {"MAILTIMEOUT", "0"}};
    for (auto& [name, value] : expected) EXPECT_EQ(*exchange_option(settings, name, std::nullopt), value);
    const WaitLimits today;
    EXPECT_EQ(settings.limits.reply_line_ms, today.reply_line_ms);
    EXPECT_EQ(settings.limits.mail_verdict_ms, kNoLimit);
}

}  // namespace
}  // namespace velkox
