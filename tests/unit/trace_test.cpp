/*
 * Checks that the trace file gets the right permissions and content, and that secrets are masked
 * in it and in a script's own lines. The fixture's tests write through a Trace, then read the file
 * back with mode_of and lines_of. The last test needs no file and calls the masking helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "connection/trace.h"
#include "pop3/script_secrets.h"
#include "temp_folder_test_base.h"

namespace velkox {
namespace {

class TraceFile : public testing::TempFolderTest {
protected:
    unsigned mode_of(const std::string& path)
    {
        // Zeroed first, so after a failed stat the result is 0 and not a leftover value. stat
        // follows symlinks, and the mask drops the file type bits.
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 0777;
    }
    std::vector<std::string> lines_of(const std::string& path)
    {
        std::ifstream in(path);
        std::vector<std::string> lines;
        // Cuts each line after its first space. A line without one stays whole, because npos + 1
        // wraps to 0; that is how "before" survives next to "*: opened".
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
};

TEST_F(TraceFile, OnlyAFileItMakesIsTheOwnersAlone)
{
    const std::string made = dir + "/made";
    const std::string there = dir + "/there";
    const std::string target = dir + "/target";
    const std::string link = dir + "/link";
    std::ofstream(there) << "before\n";
    std::ofstream(target) << "before\n";
    // Set explicitly, since the umask shapes the mode ofstream gives a file. Both modes differ
    // from 0600, so tightening an existing file would show.
    ASSERT_EQ(::chmod(there.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    for (const std::string& path : {made, there, link}) {
        Trace trace;
        ASSERT_TRUE(trace.open(path.c_str())) << path;
        trace.event("opened");
    }
    EXPECT_EQ(mode_of(made), 0600u);
    EXPECT_EQ(mode_of(there), 0644u);
    EXPECT_EQ(mode_of(target), 0640u);
    // appended to, after what was there
    EXPECT_EQ(lines_of(there), (std::vector<std::string>{"before", "*: opened"}));
    EXPECT_EQ(lines_of(target), (std::vector<std::string>{"before", "*: opened"}));
    // a symlink that leads nowhere is not followed to make a file
    const std::string dangling = dir + "/dangling";
    ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);
    Trace trace;
    EXPECT_FALSE(trace.open(dangling.c_str()));
    EXPECT_NE(::access((dir + "/nowhere").c_str(), F_OK), 0);
}

TEST_F(TraceFile, ChallengesKeepOnlyTheirStatusWord)
{
    const std::string path = dir + "/trace";
    {
        Trace trace;
        ASSERT_TRUE(trace.open(path.c_str()));
        for (const char* line : {"+ eyJzdGF0dXMiOiI0MDEifQ==", "334 eyJzdGF0dXMi", "334-eyJzdGF0dXMi", "+", "334"})
            trace.received(line, true);
        // Without the flag the text stays, though it has the shape of a challenge: the caller
        // decides, not the line.
        trace.received("334-not a challenge");
    }
    EXPECT_EQ(lines_of(path), (std::vector<std::string>{"S: + ********", "S: 334 ********", "S: 334-********",
                                                        "S: +", "S: 334", "S: 334-not a challenge"}));
}

TEST(TraceMask, WhatAScriptsOwnLinesShow)
{
    struct Case {
        const char* line;
        // How many leading characters may be shown, separator included: "PASS " is 5, "APOP alice
        // " is 11. npos means there is nothing to hide.
        std::size_t shown;
    } cases[] = {
        {"PASS secret", 5},
        {"pass secret", 5},
        {"PASS", std::string_view::npos},
        {"APOP alice c4c9334bac560ecc979e58001b3e22fb", 11},
        {"apop alice", std::string_view::npos},
        {"AUTH PLAIN AGFsaWNlAHNlY3JldA==", 11},
        {"auth xoauth2 dXNlcj1h", 13},
        {"AUTH LOGIN", std::string_view::npos},
        {"AUTH", std::string_view::npos},
        {"USER alice", std::string_view::npos},
        {"PASSWORD x", std::string_view::npos},
        {"RETR 1", std::string_view::npos},
    };
    for (const Case& c : cases) EXPECT_EQ(script_secret_shown(c.line), c.shown) << c.line;
    EXPECT_TRUE(starts_auth_exchange("auth login"));
    EXPECT_TRUE(starts_auth_exchange("AUTH"));
    EXPECT_FALSE(starts_auth_exchange("AUTHX"));
    // Six letters become eight asterisks, so the mask does not tell the secret's length.
    EXPECT_EQ(masked("PASS secret", 5), "PASS ********");
}

}  // namespace
}  // namespace velkox
