/*
 * Drives closing, disconnecting, sending and raw receiving against an in-memory server, checking
 * the returned status together with the message left on the connection. Replies and faults are set
 * on the fake server before the call under test, because the fake acts on them during that call.
 * Time is a fake clock, so its value tells how long a call waited. Most messages are compared over
 * their recorded length, which counts a closing NUL for the library's own texts but none for a
 * server's reply.
 */
#include <gtest/gtest.h>

#include <string>

#include "connection/connect.h"
#include "pop3/commands.h"
#include "connection/raw_receive.h"
#include "pop3/reply_reader.h"
#include "fake_platform.h"

namespace velkox {
namespace {

using testing::FakeConnection;


TEST(Commands, ClosingTwiceReportsTheClosedSocket)
{
    FakeConnection f;
    auto server = f.platform.server;
    ASSERT_TRUE(close_connection(*f.conn));
    EXPECT_TRUE(server->closed_by_client);
    EXPECT_EQ(f.conn->socket_number(), -1);
    EXPECT_EQ(f.conn->message()[0], '\0');

    ASSERT_FALSE(close_connection(*f.conn));
    // The first close left the socket number at -1, which the message prints as 32-bit hex,
    // ffffffff.
    EXPECT_EQ(f.message(), "-err soclose failed (error code 9, socket ffffffff)" + std::string(1, '\0'));
}

TEST(Commands, FailedCloseStillForgetsTheSocket)
{
    FakeConnection f;
    f.server().fail_close_with = 5;
    ASSERT_FALSE(close_connection(*f.conn));
    // The fake numbers its sockets from 3. The message still names that number although the
    // connection has given the socket up when the call returns.
    EXPECT_EQ(f.message(), "-err soclose failed (error code 5, socket 3)" + std::string(1, '\0'));
    EXPECT_EQ(f.conn->socket_number(), -1);
}

TEST(Commands, WithoutASocketEverythingFailsAtOnce)
{
    // Built without FakeConnection, so no platform or transport is attached and each call has to
    // fail without using one.
    Connection never;
    EXPECT_FALSE(close_connection(never));
    EXPECT_EQ(testing::recorded(never), std::string("-err soclose failed (error code 9, socket ffffffff)\0", 52));
    EXPECT_FALSE(disconnect(never));
    EXPECT_FALSE(send_command_nowait(never, "NOOP"));
    EXPECT_EQ(testing::recorded(never), std::string("-err Send failed\0", 17));
    EXPECT_EQ(receive_raw(never).status, RawReceive::failed);
}

TEST(Commands, DisconnectSendsQuitAndCloses)
{
    FakeConnection f;
    f.server().answer("QUIT\r\n", "+OK bye\r\n");
    auto server = f.platform.server;
    ASSERT_TRUE(disconnect(*f.conn));
    EXPECT_EQ(server->received, "QUIT\r\n");
    EXPECT_TRUE(server->closed_by_client);
    EXPECT_EQ(f.conn->socket_number(), -1);
}

// A failed QUIT makes the whole call fail even though the close succeeds, and that close must not
// overwrite the message. The refusal is the server's line without its CRLF; the other two are
// library texts, so 27 characters and the NUL give 28.
TEST(Commands, DisconnectKeepsTheQuitFailure)
{
    struct Case {
        const char* what;
        std::string reply;
        int send_error;
        std::string expected;
    } cases[] = {
        {"refused", "-ERR not now\r\n", 0, "-ERR not now"},
        {"unanswered", "", 0, std::string("-err Recv timed out (30000)\0", 28)},
        {"send failed", "", 32, std::string("-err Send failed\0", 17)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConnection f;
        auto server = f.platform.server;
        // An empty reply schedules nothing, so in the unanswered case the server stays silent
        // until the 30,000 ms wait runs out.
        if (!c.reply.empty()) f.server().answer("QUIT\r\n", c.reply);
        f.server().fail_send_with = c.send_error;
        ASSERT_FALSE(disconnect(*f.conn));
        EXPECT_EQ(f.message(), c.expected);
        EXPECT_TRUE(server->closed_by_client);
        EXPECT_EQ(f.conn->socket_number(), -1);
    }
}

TEST(Commands, DisconnectWhoseCloseFailsToo)
{
    FakeConnection f;
    f.server().answer("QUIT\r\n", "-ERR no\r\n");
    f.server().fail_close_with = 5;
    ASSERT_FALSE(disconnect(*f.conn));
    // When both steps fail the later one wins: the close error replaces the server's refusal of
    // QUIT.
    EXPECT_EQ(f.message(), "-err soclose failed (error code 5, socket 3)" + std::string(1, '\0'));
}

TEST(Commands, SendAfterCloseFailsAtOnce)
{
    FakeConnection f;
    ASSERT_TRUE(close_connection(*f.conn));
    EXPECT_FALSE(send_command(*f.conn, "STAT"));
    EXPECT_EQ(f.message(), std::string("-err Send failed\0", 17));
    EXPECT_FALSE(send_command_nowait(*f.conn, "STAT"));
    EXPECT_EQ(f.message(), std::string("-err Send failed\0", 17));
    EXPECT_EQ(f.clock().now, 0);
}

TEST(Commands, NowaitSendsTheLineAndReadsNothing)
{
    FakeConnection f;
    f.server().answer("RETR 1\r\n", "+OK\r\nline\r\n.\r\n");
    ASSERT_TRUE(send_command_nowait(*f.conn, "RETR 1"));
    EXPECT_EQ(f.server().received, "RETR 1\r\n");
    // This count would stay 0 even if the reply were read, since it is due at once; the arrival
    // still queued below proves that nothing was taken.
    EXPECT_EQ(f.server().waits, 0);
    EXPECT_EQ(f.server().arrivals.size(), 1u);  // the reply waits in the socket
    // A command as long as the buffer is refused before a byte goes out, so the server's record
    // keeps just the first line.
    EXPECT_FALSE(send_command_nowait(*f.conn, std::string(kBufferCapacity, 'x')));
    EXPECT_STREQ(f.conn->message(), "-err command too long");
    EXPECT_EQ(f.server().received, "RETR 1\r\n");
}

TEST(RawReceive, SilenceGivesNothingAfterTwoMinutes)
{
    FakeConnection f;
    RawReceive r = receive_raw(*f.conn);
    EXPECT_EQ(r.status, RawReceive::nothing);
    // A single wait covers the full 120,000 ms; polling in shorter slices would raise this count.
    EXPECT_EQ(f.server().waits, 1);
    EXPECT_EQ(f.clock().now, 120'000);
}

TEST(RawReceive, DataJustBeforeTheLimitIsTaken)
{
    FakeConnection f;
    f.server().send("+OK late\r\n", 119'600);
    RawReceive r = receive_raw(*f.conn);
    ASSERT_EQ(r.status, RawReceive::data);
    EXPECT_EQ(r.bytes, "+OK late\r\n");
}

// A close by the server gives the same status as silence; the clock, at 1500 instead of 120,000,
// tells them apart.
TEST(RawReceive, ClosedConnectionGivesNothingAtOnce)
{
    FakeConnection f;
    f.server().close_at(1500);
    EXPECT_EQ(receive_raw(*f.conn).status, RawReceive::nothing);
    EXPECT_EQ(f.clock().now, 1500);
}

TEST(RawReceive, HandsOutWhatArrivedUnchangedAndAtMostTheBuffer)
{
    FakeConnection f;
    // A refusal, a line end and a NUL at the front would expose a receive that interprets its
    // bytes or stops at one of them.
    std::string head("-ERR x\r\n\0", 9);
    std::string data = head + std::string(kBufferCapacity + 100 - head.size(), 'd');
    f.server().send(data, 2000);
    RawReceive first = receive_raw(*f.conn);
    ASSERT_EQ(first.status, RawReceive::data);
    ASSERT_EQ(first.bytes.size(), static_cast<std::size_t>(kBufferCapacity));
    EXPECT_EQ(first.bytes, data.substr(0, kBufferCapacity));
    RawReceive second = receive_raw(*f.conn);
    ASSERT_EQ(second.status, RawReceive::data);
    EXPECT_EQ(second.bytes.size(), 100u);
    // The last 100 bytes had already arrived, so the second call did not wait.
    EXPECT_EQ(f.clock().now, 2000);
}

TEST(RawReceive, FailuresComposeTheirMessages)
{
    FakeConnection closed;
    ASSERT_TRUE(close_connection(*closed.conn));
    EXPECT_EQ(receive_raw(*closed.conn).status, RawReceive::failed);
    EXPECT_EQ(closed.message(),
              "-err ioctl failed (error code 9, socket ffffffff)" + std::string(1, '\0'));
    EXPECT_EQ(closed.clock().now, 0);

    FakeConnection receive_fails;
    receive_fails.server().send("+OK\r\n");
    // The fake reports this error before it looks at its arrivals, so the queued reply is not
    // handed out.
    receive_fails.server().fail_receive_with = 104;
    EXPECT_EQ(receive_raw(*receive_fails.conn).status, RawReceive::failed);
    EXPECT_EQ(receive_fails.message(), "-err sRecvData failed (error code 104)" + std::string(1, '\0'));
}

}  // namespace
}  // namespace velkox
