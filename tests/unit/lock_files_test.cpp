/*
 * Checks that a lock path is built whole or not at all in a fixed buffer, and that creating the
 * lock file succeeds for one caller at a time. The path test only handles strings; the other works
 * in a temporary folder, where each result depends on the calls before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include <unistd.h>

#include "lockfiles/lock_files.h"

namespace velkox {
namespace {

TEST(LockPath, JoinsPrefixNameAndSuffixUpTo1023Characters)
{
    // ".lck" adds four characters, so 1019 gives a path of 1023, the longest that fits, while 1020
    // gives 1024 and is refused.
    struct Case {
        std::size_t prefix, name;
        bool fits;
    } cases[] = {
        {1019, 0, true}, {0, 1019, true}, {500, 519, true},
        {1020, 0, false}, {500, 520, false}, {0, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.prefix) + " + " + std::to_string(c.name));
        const std::string prefix(c.prefix, 'p'), name(c.name, 'n');
        // The extra byte lies beyond the capacity and must keep its '#'.
        char buffer[kLockPathCapacity + 1];
        std::fill(std::begin(buffer), std::end(buffer), '#');
        ASSERT_EQ(build_lock_path(buffer, prefix.c_str(), name.c_str()), c.fits);
        if (c.fits) {
            EXPECT_EQ(std::string(buffer), prefix + name + ".lck");
        } else {
            EXPECT_EQ(buffer[0], '#');  // nothing written
        }
        EXPECT_EQ(buffer[kLockPathCapacity], '#');  // never past the buffer
    }
    char buffer[kLockPathCapacity];
    ASSERT_TRUE(build_lock_path(buffer, "C:\\mail\\", "inbox"));
    EXPECT_STREQ(buffer, "C:\\mail\\inbox.lck");
}

TEST(LockFiles, OnlyTheFirstCreatorHoldsTheLock)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/velkox-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char path[kLockPathCapacity];
    ASSERT_TRUE(build_lock_path(path, (std::string(dir) + "/").c_str(), "inbox"));
    EXPECT_TRUE(create_lock_file(path));
    EXPECT_FALSE(create_lock_file(path));
    EXPECT_TRUE(delete_lock_file(path));
    EXPECT_FALSE(delete_lock_file(path));
    EXPECT_TRUE(create_lock_file(path));
    EXPECT_TRUE(delete_lock_file(path));
    // A missing folder gives the same false as a lock that is already held.
    EXPECT_FALSE(create_lock_file((std::string(dir) + "/missing/x.lck").c_str()));
    rmdir(dir);
}

}  // namespace
}  // namespace velkox
