/*
 * Checks a file that keeps UIDs one to a line, from reading it at open() to adding lines and
 * syncing them. The tests open a UidRecord on the path that SetUp puts in a fresh temporary
 * folder, ask contains() and size() what was read, and then read the file itself to see what
 * open() and add() left there. add() writes at once, while the sync waits for make_durable().
 * Failures that root or a roomy disk would hide are provoked in a child process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "mailfiles/uid_record.h"
#include "temp_folder_test_base.h"

namespace velkox {
namespace {

// Global because counting_sync gets nothing but the descriptor; SetUp sets it back to 0 for each
// test.
int syncs = 0;
int counting_sync(int fd)
{
    ++syncs;
    return fsync(fd);
}

class UidRecordTest : public testing::TempFolderTest {
protected:
    void SetUp() override
    {
        // Comes first, since in_dir() builds on the folder made here.
        TempFolderTest::SetUp();
        path = in_dir("uids");
        syncs = 0;
    }
    std::string path;
};

TEST_F(UidRecordTest, AMissingRecordIsEmptyAndKeepsWhatIsAdded)
{
    UidRecord record(counting_sync);
    ASSERT_TRUE(record.open(path.c_str())) << record.failure();
    EXPECT_EQ(record.size(), 0u);
    EXPECT_FALSE(record.contains("AbC123"));
    ASSERT_TRUE(record.add("AbC123"));
    ASSERT_TRUE(record.add("~!x"));
    EXPECT_TRUE(record.contains("AbC123"));
    // In the file at once, before any sync.
    EXPECT_EQ(read_file(path), "AbC123\n~!x\n");
    EXPECT_EQ(syncs, 0);
    ASSERT_TRUE(record.make_durable());
    EXPECT_EQ(syncs, 1);

    UidRecord again;
    ASSERT_TRUE(again.open(path.c_str())) << again.failure();
    EXPECT_EQ(again.size(), 2u);
    EXPECT_TRUE(again.contains("AbC123"));
    EXPECT_TRUE(again.contains("~!x"));
    EXPECT_FALSE(again.contains("AbC12"));
}

TEST_F(UidRecordTest, ALastLineCutByAKillCountsForNothing)
{
    // A last line without its line end may be the front part of a longer UID, so open() drops it
    // from the record and from the file. Without that, adding next after AbC would produce the
    // line AbCnext.
    struct Case {
        std::string file, kept_file;
        std::vector<std::string> uids, not_uids;
    } cases[] = {
        {"a1\nb2\nAbC", "a1\nb2\n", {"a1", "b2"}, {"AbC"}},
        {"AbC", "", {}, {"AbC"}},
        {"a1\n", "a1\n", {"a1"}, {}},
        {"", "", {}, {}},
        // Lines that are no UIDs are passed over; CR LF ends are read too.
        {"\n\na b\nc3\r\n" + std::string(71, 'x') + "\nd4\n",
         "\n\na b\nc3\r\n" + std::string(71, 'x') + "\nd4\n",
         {"c3", "d4"},
         {"a b", std::string(71, 'x'), std::string(70, 'x')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.file));
        write_file(path, c.file);
        UidRecord record;
        ASSERT_TRUE(record.open(path.c_str())) << record.failure();
        for (const std::string& uid : c.uids) EXPECT_TRUE(record.contains(uid)) << uid;
        for (const std::string& uid : c.not_uids) EXPECT_FALSE(record.contains(uid)) << uid;
        EXPECT_EQ(record.size(), c.uids.size());
        // The cut line is gone, so the next UID starts a line of its own.
        EXPECT_EQ(read_file(path), c.kept_file);
        ASSERT_TRUE(record.add("next"));
        EXPECT_EQ(read_file(path), c.kept_file + "next\n");
    }
}

TEST_F(UidRecordTest, ReadsRecordsLargerThanOneRead)
{
    // Lines run across the reader's 64 KB chunks.
    std::string file;
    // These are 188,890 bytes, so the reader needs three chunks and two of their borders fall
    // inside a line.
    for (int i = 0; i < 20000; ++i) file += "uid-" + std::to_string(i) + "\n";
    write_file(path, file + "cut-off");
    UidRecord record;
    ASSERT_TRUE(record.open(path.c_str())) << record.failure();
    EXPECT_EQ(record.size(), 20000u);
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(record.contains("uid-" + std::to_string(i))) << i;
    EXPECT_EQ(read_file(path), file);
}

TEST_F(UidRecordTest, RefusesWhatIsNoUid)
{
    UidRecord record;
    ASSERT_TRUE(record.open(path.c_str())) << record.failure();
    // A line end inside a UID would make two lines of one entry; 0x7F lies just past the upper
    // bound, and the blank at 0x20 just below the lower one.
    for (const std::string& uid :
         {std::string(), std::string(71, 'a'), std::string("a b"), std::string("a\nb"),
          std::string("\x7f"), std::string("\xc3\xa9")}) {
        SCOPED_TRACE(::testing::PrintToString(uid));
        EXPECT_FALSE(record.add(uid));
        EXPECT_EQ(record.failure(), "not a UID: 1 to 70 characters from 0x21 to 0x7E");
    }
    EXPECT_TRUE(record.add(std::string(70, 'a')));
    EXPECT_EQ(read_file(path), std::string(70, 'a') + "\n");
}

TEST_F(UidRecordTest, RefusesAFifoAtOnceAndAReadOnlyFolderClearly)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    UidRecord record;
    EXPECT_FALSE(record.open(path.c_str()));
    EXPECT_EQ(record.failure(), "cannot open UID record " + path + ": not a regular file");

    const std::string locked = in_dir("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    // The child hands its finding back as text, because a failed expectation there would not count
    // in the parent.
    const std::string text = as_ordinary_user([&] {
        UidRecord record;
        if (record.open((locked + "/uids").c_str())) return std::string("opened");
        return record.failure();
    });
    EXPECT_EQ(text, "cannot open UID record " + locked + "/uids: Permission denied");
}

TEST_F(UidRecordTest, AFailedWriteIsReportedAndLeavesNoLinePart)
{
    write_file(path, "a1\n");
    // The file holds 3 bytes and the new line needs 11, so the limit of 10 lets at most 7 of them
    // in before writing fails. add() has to take such a part out again and must not count the UID.
    const std::string text = with_file_size_limit(10, [&] {
        UidRecord record;
        if (!record.open(path.c_str())) return "open: " + record.failure();
        if (record.add("0123456789")) return std::string("added");
        if (record.contains("0123456789")) return std::string("counted");
        return record.failure();
    });
    EXPECT_EQ(text, "cannot write UID record " + path + ": No space left on device");
    EXPECT_EQ(read_file(path), "a1\n");
}

}  // namespace
}  // namespace velkox
