/*
 * Runs retrieve_into_mailbox against a scripted POP3 server and compares the file it leaves, the
 * message it records and the time that passed on a fake clock. Reply bytes are queued with send,
 * whose optional second argument is the arrival time in milliseconds since the clock started, not
 * since the previous send. The fixture supplies the mailbox path and reads the file back. Recorded
 * messages end in a NUL that counts as part of the text, so expected strings are built with an
 * explicit length or an appended '\0'.
 */
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "pop3/reply_reader.h"
#include "fake_platform.h"
#include "temp_file_test_base.h"
#include "pop3/retrieve.h"

namespace velkox {
namespace {

using testing::FakeConnection;

// Appending writes these 24 bytes before the message, even when nothing precedes it in the file: a
// line end, twenty 0x01 bytes and another line end.
const std::string kSeparator = "\r\n" + std::string(20, '\x01') + "\r\n";

class Retrieve : public testing::TempFileTest {
protected:
    Retrieve() : TempFileTest("mbox") {}
    std::string on_disk() const { return read_file(); }
    void put_on_disk(const std::string& bytes) const { write_file(bytes); }
};

TEST_F(Retrieve, WritesTheMessageLinesWithCrLf)
{
    FakeConnection f;
    // A line that begins with a dot travels with that dot doubled, so "..dots" must be stored as
    // ".dots", and the lone dot ends the reply without being stored. The announced 120 octets
    // don't match the 23 that follow, so success also shows that the count isn't relied on.
    f.server().send("+OK 120 octets\r\nSubject: hi\r\n\r\n..dots\r\n.\r\n");
    ASSERT_TRUE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::create));
    EXPECT_EQ(on_disk(), "Subject: hi\r\n\r\n.dots\r\n");
}

TEST_F(Retrieve, CreateTruncatesAndAppendAddsTheSeparator)
{
    const std::string reply = "+OK\r\nSubject: hi\r\n\r\n..dots\r\n.\r\n";
    const std::string lines = "Subject: hi\r\n\r\n.dots\r\n";
    // Without earlier contents, a create mode that forgot to truncate would go unnoticed.
    put_on_disk("older mail that must go\r\n");
    {
        FakeConnection f;
        f.server().send(reply);
        ASSERT_TRUE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::create));
        EXPECT_EQ(on_disk(), lines);
    }
    {
        FakeConnection f;
        f.server().send(reply);
        ASSERT_TRUE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::append));
        EXPECT_EQ(on_disk(), lines + kSeparator + lines);
    }
    {
        FakeConnection f;
        // A message with no lines still gets its separator in append mode, so the file ends with
        // one.
        f.server().send("+OK\r\n.\r\n");
        ASSERT_TRUE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::append));
        EXPECT_EQ(on_disk(), lines + kSeparator + lines + kSeparator);
    }
}

TEST_F(Retrieve, ReplyInManyReadsIsJoined)
{
    FakeConnection f;
    const std::string reply = "+OK\r\nFrom: a\r\nbroken line\r\n..x\r\n.\r\n";
    // Pieces of three bytes arrive 300 ms apart. The last two are "\r\n." and "\r\n", so the end
    // of the message is recognised only if state carries over from one read to the next.
    for (std::size_t i = 0; i < reply.size(); i += 3) f.server().send(reply.substr(i, 3), 100 * i);
    ASSERT_TRUE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::create));
    EXPECT_EQ(on_disk(), "From: a\r\nbroken line\r\n.x\r\n");
}

TEST_F(Retrieve, BytesAfterTheEndStayOutOfTheFile)
{
    FakeConnection f;
    f.server().send("+OK\r\nbody\r\n.\r\n+OK stray\r\n");
    f.server().answer("NOOP\r\n", "+OK noop\r\n");
    ASSERT_TRUE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::create));
    EXPECT_EQ(on_disk(), "body\r\n");
    // the connection is still usable for the next command, which, as every
    // script call does, starts without the bytes read ahead
    f.conn->read_ahead.clear();
    // The stray line and the answer to NOOP have different texts, which shows whose reply was
    // read.
    ASSERT_TRUE(send_command(*f.conn, "NOOP"));
    EXPECT_STREQ(f.conn->message(), "+OK noop");
}

TEST_F(Retrieve, LongLineIsWrittenWhole)
{
    FakeConnection f;
    // A single line of 300,000 bytes must come through with no cut and no extra line break.
    const std::string line(300'000, 'w');
    f.server().send("+OK\r\n" + line + "\r\n.\r\n");
    ASSERT_TRUE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::create));
    EXPECT_EQ(on_disk(), line + "\r\n");
}

TEST_F(Retrieve, SilenceOfSixtySecondsFails)
{
    struct Case {
        const char* what;
        std::string first;
        int waits;
    } cases[] = {
        {"nothing at all", "", 1},
        {"message stops halfway", "+OK\r\nkept line\r\nhalf", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConnection f;
        if (!c.first.empty()) f.server().send(c.first);
        ASSERT_FALSE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::create));
        // The length of 28 covers 27 visible characters and the NUL. Without it, the constructor
        // would stop at the NUL and the comparison would fail.
        EXPECT_EQ(f.message(), std::string("-err Recv timed out (60000)\0", 28));
        EXPECT_EQ(f.server().waits, c.waits);
        EXPECT_EQ(f.clock().now, 60'000);
        // The label's first letter selects the expected contents, so rewording a label can break
        // this check. The unfinished "half" is kept as received, without a line end.
        EXPECT_EQ(on_disk(), c.what[0] == 'm' ? "kept line\r\nhalf" : "");
    }
}

TEST_F(Retrieve, RefusalFailsAtOnce)
{
    FakeConnection f;
    f.server().send("-ERR no such message\r\n", 700);
    ASSERT_FALSE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::create));
    // The refusal arrives at 700 ms and the clock stops there, so no silence limit is waited out.
    EXPECT_EQ(f.clock().now, 700);
    EXPECT_EQ(on_disk(), "");
}

TEST_F(Retrieve, SilenceLimitCountsAfreshAfterData)
{
    FakeConnection f;
    f.server().send("+OK\r\none\r\n", 50'000);
    // The gap is 105,000 - 50,000 = 55,000 ms, below the 60,000 allowed, although the whole
    // retrieval takes longer than that.
    f.server().send(".\r\n", 105'000);
    ASSERT_TRUE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::create));
    EXPECT_EQ(on_disk(), "one\r\n");
}

TEST_F(Retrieve, ServerClosingMidMessageFailsAtOnceKeepingLines)
{
    FakeConnection f;
    f.server().send("+OK\r\nfirst\r\nsecond\r\nthi");
    f.server().close_at(2000);
    ASSERT_FALSE(retrieve_into_mailbox(*f.conn, path.c_str(), MailboxMode::append));
    EXPECT_EQ(f.message(), std::string("-err Connection closed by server\0", 33));
    EXPECT_EQ(f.clock().now, 2000);
    EXPECT_EQ(on_disk(), kSeparator + "first\r\nsecond\r\nthi");
}

TEST_F(Retrieve, SocketFailuresComposeTheirMessages)
{
    FakeConnection receive_fails;
    receive_fails.server().send("+OK\r\n");
    receive_fails.server().fail_receive_with = 104;
    EXPECT_FALSE(retrieve_into_mailbox(*receive_fails.conn, path.c_str(), MailboxMode::create));
    EXPECT_EQ(receive_fails.message(),
              "-err Recv failed (rc -1, error code 104, socket 3)" + std::string(1, '\0'));
}

TEST_F(Retrieve, WriteFailureFailsButDrainsTheReply)
{
    FakeConnection f;
    std::string body;
    // The 5000 lines come to 218,890 bytes, of which 1000 arrive at once and the rest at 3000 ms,
    // so the reply is still under way when the retrieval starts.
    for (int i = 0; i < 5000; ++i) body += "line " + std::to_string(i) + " of a message that fills the disk\r\n";
    f.server().send("+OK\r\n" + body.substr(0, 1000));
    f.server().send(body.substr(1000) + ".\r\n", 3000);
    f.server().answer("STAT\r\n", "+OK 1 100\r\n");
    ASSERT_FALSE(retrieve_into_mailbox(*f.conn, "/dev/full", MailboxMode::create));
    EXPECT_EQ(f.message(), "-err cannot write mail file /dev/full" + std::string(1, '\0'));
    // If part of the reply were left unread, STAT below would take mail text for its answer.
    EXPECT_TRUE(f.server().arrivals.empty());
    ASSERT_TRUE(send_command(*f.conn, "STAT"));
    EXPECT_STREQ(f.conn->message(), "+OK 1 100");
}

TEST_F(Retrieve, UnopenableFileReadsNothing)
{
    // a FIFO without a reader fails at once instead of blocking in open()
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // One path lacks its folder, one is a directory and one is the FIFO made above.
    for (const std::string& file : {dir + "/no/such/folder/mbox", dir, path}) {
        SCOPED_TRACE(file);
        for (MailboxMode mode : {MailboxMode::create, MailboxMode::append}) {
            FakeConnection f;
            f.server().send("+OK\r\n.\r\n");
            ASSERT_FALSE(retrieve_into_mailbox(*f.conn, file.c_str(), mode));
            EXPECT_EQ(f.message(), "-err cannot open mail file " + file + '\0');
            EXPECT_EQ(f.server().waits, 0);
        }
    }
}

TEST_F(Retrieve, DeviceTakesTheMessage)
{
    FakeConnection f;
    f.server().send("+OK\r\nline\r\n.\r\n");
    EXPECT_TRUE(retrieve_into_mailbox(*f.conn, "/dev/null", MailboxMode::append));
}

TEST_F(Retrieve, WithoutASocketNothingIsRead)
{
    // With no socket ever opened, the number is printed as ffffffff, which is -1 in 32-bit
    // hexadecimal.
    Connection never;
    EXPECT_FALSE(retrieve_into_mailbox(never, path.c_str(), MailboxMode::create));
    EXPECT_EQ(testing::recorded(never), std::string("-err ioctl failed (error code 9, socket ffffffff)\0", 50));
}

}  // namespace
}  // namespace velkox
