/*
 * Checks how one POP3 reply line is read and how a command is sent, against a scripted server with
 * a clock of its own in milliseconds, so a wait of minutes costs no real time. The tests queue
 * bytes with their arrival times, call read_reply_line or send_command, then look at the result,
 * the connection's message and the clock. Messages composed on the client side begin with "-err",
 * while a server's refusal keeps its own "-ERR" text.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "pop3/reply_reader.h"
#include "fake_platform.h"

namespace velkox {
namespace {

using testing::FakeConnection;

TEST(ReplyReader, ReadsLineInOnePiece)
{
    FakeConnection f;
    f.server().send("+OK ready\r\n");
    ASSERT_TRUE(read_reply_line(*f.conn));
    EXPECT_EQ(f.conn->length(), 9);
    EXPECT_STREQ(f.conn->message(), "+OK ready");
}

// The CR at 700 ms and the LF at 20,000 ms are only an end of line together, so the reader has to
// remember across reads that a CR came last.
TEST(ReplyReader, JoinsCrAndLfFromSeparateReads)
{
    FakeConnection f;
    f.server().send("+OK re");
    f.server().send("ady\r", 700);
    f.server().send("\n", 20'000);
    ASSERT_TRUE(read_reply_line(*f.conn));
    EXPECT_EQ(f.conn->length(), 9);
    EXPECT_STREQ(f.conn->message(), "+OK ready");
}

TEST(ReplyReader, SingleLfWaitsAndTimesOutAtTheLimit)
{
    FakeConnection f;
    f.server().send("+OK\n");
    ASSERT_FALSE(read_reply_line(*f.conn));
    // The explicit length keeps the trailing NUL in the comparison: 27 characters of text plus the
    // NUL are 28. Built from the plain literal, the string would stop before it.
    EXPECT_EQ(f.message(), std::string("-err Recv timed out (30000)\0", 28));
    // the bytes were there at once; then one wait, to the limit
    EXPECT_EQ(f.server().waits, 1);
    EXPECT_EQ(f.clock().now, 30'000);
}

// A server that trickles its reply cannot hold the read past its limit.
TEST(ReplyReader, LimitIsABudgetForTheWholeLine)
{
    FakeConnection on_time;
    on_time.server().send("+OK", 20'000);
    on_time.server().send("\r\n", 29'000);
    ASSERT_TRUE(read_reply_line(*on_time.conn));
    EXPECT_STREQ(on_time.conn->message(), "+OK");

    FakeConnection trickle;
    // Each gap is one second, far below the limit, so a timeout restarted at every byte would let
    // all 40 bytes in. The failure at 30,000 shows that arriving bytes do not extend the time.
    for (int second = 1; second <= 40; ++second) trickle.server().send("x", second * 1000);
    ASSERT_FALSE(read_reply_line(*trickle.conn));
    EXPECT_EQ(trickle.message(), std::string("-err Recv timed out (30000)\0", 28));
    EXPECT_EQ(trickle.clock().now, 30'000);
}

TEST(ReplyReader, UnlimitedWaitOutlastsThirtySeconds)
{
    FakeConnection f;
    // The reply comes at twenty times the ordinary limit of 30,000 ms; mail_verdict is what lifts
    // that limit.
    f.server().send("+OK sent\r\n", 600'000);
    ASSERT_TRUE(read_reply_line(*f.conn, ReadKind::mail_verdict));
    EXPECT_STREQ(f.conn->message(), "+OK sent");
}

TEST(ReplyReader, ClosedConnectionFailsAtOnce)
{
    // Both kinds must notice the close: without it the unlimited wait would have nothing to end
    // it. The half line "+OK par" is not passed off as a reply.
    for (ReadKind kind : {ReadKind::reply_line, ReadKind::mail_verdict}) {
        FakeConnection f;
        f.server().send("+OK par");
        f.server().close_at(1000);
        ASSERT_FALSE(read_reply_line(*f.conn, kind));
        EXPECT_EQ(f.message(), std::string("-err Connection closed by server\0", 33));
        EXPECT_EQ(f.clock().now, 1000);
    }
}

TEST(ReplyReader, KeepsOnlyTheFirstLine)
{
    FakeConnection f;
    f.server().send("+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n");
    ASSERT_TRUE(send_command(*f.conn, "LIST"));
    EXPECT_EQ(f.server().received, "LIST\r\n");
    EXPECT_EQ(f.message(), "+OK 2 messages");
}

TEST(ReplyReader, RefusalIsFailureWithServerText)
{
    FakeConnection f;
    f.server().send("-ERR bad command\r\n");
    EXPECT_FALSE(send_command(*f.conn, "XYZ"));
    EXPECT_EQ(f.message(), "-ERR bad command");
}

TEST(ReplyReader, SocketErrorsComposeTheirMessages)
{
    FakeConnection send_fails;
    send_fails.server().fail_send_with = EPIPE;
    EXPECT_FALSE(send_command(*send_fails.conn, "NOOP"));
    EXPECT_EQ(send_fails.message(), std::string("-err Send failed\0", 17));

    FakeConnection receive_fails;
    receive_fails.server().send("+OK\r\n");
    receive_fails.server().fail_receive_with = 104;
    EXPECT_FALSE(read_reply_line(*receive_fails.conn));
    EXPECT_STREQ(receive_fails.conn->message(), "-err Recv failed (rc -1, error code 104, socket 3)");
}

TEST(ReplyReader, LineTooLongIsReadToItsEndAndDropped)
{
    // With "+OK " in front, the shorter case is two bytes over the buffer's capacity and the
    // longer one over a mebibyte. The rest must be read up to its CRLF, or the NOOP that follows
    // would take leftover x's for its reply.
    for (std::size_t length : {std::size_t(kBufferCapacity) - 2, std::size_t(1) << 20}) {
        SCOPED_TRACE(length);
        FakeConnection f;
        f.server().max_receive = 5000;
        f.server().send("+OK " + std::string(length, 'x'));
        f.server().send("\r\n", 10'000);
        f.server().answer("NOOP\r\n", "+OK next\r\n");
        EXPECT_FALSE(read_reply_line(*f.conn));
        EXPECT_EQ(f.message(), std::string("-err Reply line too long\0", 25));
        EXPECT_EQ(f.clock().now, 10'000);
        EXPECT_TRUE(send_command(*f.conn, "NOOP"));
        EXPECT_EQ(f.message(), "+OK next");
    }
}

TEST(ReplyReader, LineTooLongThatNeverEndsFailsAtTheSilenceLimit)
{
    FakeConnection f;
    f.server().send(std::string(kBufferCapacity + 10, 'x'));
    EXPECT_FALSE(read_reply_line(*f.conn));
    EXPECT_EQ(f.message(), std::string("-err Reply line too long\0", 25));
    EXPECT_EQ(f.clock().now, 30'000);
}

// A server that refuses and closes has said why: its refusal is the reason
// of the close that follows, not just "closed".
TEST(ReplyReader, ARefusalBeforeACloseIsTheCloseReason)
{
    FakeConnection f;
    f.server().send("-ERR too many bad commands\r\n");
    f.server().close_at(5);
    EXPECT_FALSE(send_command(*f.conn, "NOOP"));
    EXPECT_EQ(f.message(), "-ERR too many bad commands");
    EXPECT_FALSE(read_reply_line(*f.conn));
    EXPECT_EQ(f.message(), std::string("-err Connection closed by server: -ERR too many bad commands\0", 61));

    FakeConnection accepted;
    accepted.server().send("+OK\r\n");
    accepted.server().close_at(5);
    EXPECT_TRUE(send_command(*accepted.conn, "NOOP"));
    EXPECT_FALSE(read_reply_line(*accepted.conn));
    EXPECT_EQ(accepted.message(), std::string("-err Connection closed by server\0", 33));
}

TEST(ReplyReader, CommandThatDoesNotFitIsNotSent)
{
    FakeConnection f;
    // CRLF is added to the command: capacity - 2 plus 2 fills the buffer completely and is
    // refused, while capacity - 3 leaves one byte over and is sent.
    EXPECT_FALSE(send_command(*f.conn, std::string(kBufferCapacity - 2, 'N')));
    EXPECT_STREQ(f.conn->message(), "-err command too long");
    EXPECT_TRUE(f.server().received.empty());
    f.server().send("+OK\r\n");
    EXPECT_TRUE(send_command(*f.conn, std::string(kBufferCapacity - 3, 'N')));
}

}  // namespace
}  // namespace velkox
