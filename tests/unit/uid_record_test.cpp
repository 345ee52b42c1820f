/*
 * Checks a UidRecord, which keeps UIDs in a file, one to a line. open takes the lock and reads the
 * file in, contains looks a UID up, add appends to the file at once, and make_durable is the
 * separate step that syncs. The tests compare the bytes of the file and the text of failure()
 * after these steps, and use counting_sync where the number of syncs matters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "mailfiles/uid_record.h"
#include "record_holder.h"
#include "temp_folder_test_base.h"

namespace velkox {
namespace {

int syncs = 0;
// Still does the real fsync. The count lives outside the fixture, where a plain function can reach
// it.
int counting_sync(int fd)
{
    ++syncs;
    return fsync(fd);
}

class UidRecordTest : public testing::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        path = in_dir("uids");
        // The counter is shared by the tests of this process, so it starts again for each. The
        // file is not made here: a test that does not write it starts with a missing record.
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

    // Opened while the first record is still open, so what it finds can only have come from the
    // file.
    UidRecord again;
    ASSERT_TRUE(again.open(path.c_str())) << again.failure();
    EXPECT_EQ(again.size(), 2u);
    EXPECT_TRUE(again.contains("AbC123"));
    EXPECT_TRUE(again.contains("~!x"));
    // A UID matches as a whole; the beginning of a stored one is not enough.
    EXPECT_FALSE(again.contains("AbC12"));
}

TEST_F(UidRecordTest, ALastLineWithoutItsLfIsAWholeUid)
{
    // A line is only ever appended whole, so a last line without LF was
    // written so (by an editor, a script): it is a UID, and the next
    // append ends it first.
    struct Case {
        // appended is the whole file after "next" is added. For "a1", CR the append supplies just
        // the missing LF, which makes a CR LF end, and the CR is not part of the UID.
        std::string file, appended;
        std::vector<std::string> uids, not_uids;
    } cases[] = {
        {"a1\nb2\nAbC", "a1\nb2\nAbC\nnext\n", {"a1", "b2", "AbC"}, {"AbC\n"}},
        {"AbC", "AbC\nnext\n", {"AbC"}, {}},
        {"a1\n", "a1\nnext\n", {"a1"}, {}},
        {"", "next\n", {}, {}},
        {"a1\r", "a1\r\nnext\n", {"a1"}, {}},
        // Lines that are no UIDs are passed over; CR LF ends are read too.
        {"\n\na b\nc3\r\n" + std::string(71, 'x') + "\nd4",
         "\n\na b\nc3\r\n" + std::string(71, 'x') + "\nd4\nnext\n",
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
        // Passed-over lines must not count. The 70 x among not_uids show that a line of 71 is not
        // cut down to a UID that would fit.
        EXPECT_EQ(record.size(), c.uids.size());
        // Reading alone leaves a missing LF missing; it is written together with the next UID.
        EXPECT_EQ(read_file(path), c.file);  // nothing cut
        ASSERT_TRUE(record.add("next"));
        EXPECT_EQ(read_file(path), c.appended);
    }
}

TEST_F(UidRecordTest, ABatchGoesInOneAppend)
{
    write_file(path, "a1");
    UidRecord record(counting_sync);
    ASSERT_TRUE(record.open(path.c_str())) << record.failure();
    ASSERT_TRUE(record.add(std::vector<std::string_view>{"b2", "c3", "d4"}));
    EXPECT_EQ(read_file(path), "a1\nb2\nc3\nd4\n");
    EXPECT_TRUE(record.contains("c3"));
    // One bad UID refuses the batch: nothing of it is written.
    EXPECT_FALSE(record.add(std::vector<std::string_view>{"e5", "no uid"}));
    EXPECT_EQ(read_file(path), "a1\nb2\nc3\nd4\n");
    // "e5" is good and stands before the bad one, so the batch has to be checked through before
    // anything is written or remembered.
    EXPECT_FALSE(record.contains("e5"));
    EXPECT_EQ(syncs, 0);
}

TEST_F(UidRecordTest, ASecondRunWaitsForTheLockThenRefuses)
{
    write_file(path, "a1\n");
    testing::RecordHolder other(path);
    ASSERT_TRUE(other.locked());
    {
        UidRecord record;
        int asked = 0;
        // The function is asked whether to go on waiting. It answers true twice and false the
        // third time, and open then gives up.
        EXPECT_FALSE(record.open(path.c_str(), [&] { return ++asked < 3; }));
        EXPECT_EQ(asked, 3);
        EXPECT_EQ(record.failure(), "UID record " + path + " is in use by another run");
        // A record that did not get the lock must not write to the file either.
        EXPECT_FALSE(record.add("b2"));
    }
    {
        // Let go while this run waits: it then reads and goes on.
        UidRecord record;
        // The lock is freed inside the question, so open succeeds only if it tries again after a
        // true answer.
        ASSERT_TRUE(record.open(path.c_str(), [&] {
            other.let_go();
            return true;
        })) << record.failure();
        EXPECT_TRUE(record.contains("a1"));
    }
    // Within one process the record is opened again freely.
    UidRecord first, second;
    ASSERT_TRUE(first.open(path.c_str()));
    EXPECT_TRUE(second.open(path.c_str())) << second.failure();
}

TEST_F(UidRecordTest, ReadsRecordsLargerThanOneRead)
{
    // Lines run across the reader's 64 KB chunks.
    std::string file;
    // 188,890 bytes in all. The first boundary, at 65,536, falls one byte into the line of
    // uid-7405, so that line has to be put together from two reads.
    for (int i = 0; i < 20000; ++i) file += "uid-" + std::to_string(i) + "\n";
    write_file(path, file + "last");
    UidRecord record;
    ASSERT_TRUE(record.open(path.c_str())) << record.failure();
    EXPECT_EQ(record.size(), 20001u);
    // ASSERT stops at the first missing UID; a broken reader would otherwise report thousands.
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(record.contains("uid-" + std::to_string(i))) << i;
    EXPECT_TRUE(record.contains("last"));
    EXPECT_EQ(read_file(path), file + "last");
}

TEST_F(UidRecordTest, RefusesWhatIsNoUid)
{
    UidRecord record;
    ASSERT_TRUE(record.open(path.c_str())) << record.failure();
    // Empty, one too long, then characters just outside the range or far from it. An LF inside a
    // UID would turn it into two lines of the file.
    for (const std::string& uid :
         {std::string(), std::string(71, 'a'), std::string("a b"), std::string("a\nb"),
          std::string("\x7f"), std::string("\xc3\xa9")}) {
        SCOPED_TRACE(::testing::PrintToString(uid));
        EXPECT_FALSE(record.add(uid));
        EXPECT_EQ(record.failure(), "not a UID: 1 to 70 characters from 0x21 to 0x7E");
    }
    EXPECT_TRUE(record.add(std::string(70, 'a')));
    // 70 is the longest allowed. The file holds this line alone, so the refused ones left nothing
    // behind and did not spoil the record.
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
    // Root may write despite mode 0555, so this part runs as an ordinary user. The lambda returns
    // a text for the comparison below.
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
    // The file has 3 bytes and the new line needs 11, which would make 14. Up to 7 could still be
    // written before the limit of 10, and that part must be gone afterwards.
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
