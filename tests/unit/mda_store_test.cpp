/*
 * Delivers messages through a MessageStore whose target is "|" and a command, with real child
 * processes and a temporary folder. Opening the store only reads the command; each message then
 * starts a run of its own, gets its bytes through a pipe and counts as stored when the command
 * exits with 0. Most commands are small shell scripts that leave files in the folder, which the
 * tests read afterwards. A short limit_ms keeps the tests of hanging commands quick.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "mailfiles/message_store.h"
#include "temp_folder_test_base.h"

namespace velkox {
namespace {

// A message as the retrieval scanner writes it: CR LF lines, in pieces.
const std::vector<std::string> kMessage = {
    "Return-Path: <bounce@example.org>\r\nFrom: A <a@example.org>\r", "\n\r\nline one\r\n",
    "a lone \r inside\r\n.\r\n", "last\r\n"};
// kMessage after the conversion: the CR before each LF is gone, also where the pieces part the
// two, while the lone CR and the line with just a dot stay.
const std::string kDelivered =
    "Return-Path: <bounce@example.org>\nFrom: A <a@example.org>\n\nline one\na lone \r inside\n.\nlast\n";

class MdaStoreTest : public testing::TempFolderTest {
protected:
    std::unique_ptr<MessageStore> open(const std::string& command, int limit_ms = 10'000)
    {
        failure.clear();
        return open_message_store(("|" + command).c_str(), failure, nullptr, limit_ms);
    }
    // A shell as the command, with the test's folder as $1 and the sender as $2.
    std::unique_ptr<MessageStore> shell(const std::string& script, int limit_ms = 10'000)
    {
        // The double quotes keep the script one word, so a script may hold none itself, and dir
        // must be free of blanks. The word sh after the script becomes $0, which makes dir $1 and
        // the sender $2.
        return open("/bin/sh -c \"" + script + "\" sh " + dir + " %F", limit_ms);
    }
    static bool deliver(MessageStore& store, const std::vector<std::string>& pieces = kMessage)
    {
        if (!store.begin_message()) return false;
        // The writes are not checked one by one; a failure shows in the result of end_message.
        for (const std::string& piece : pieces) store.message_bytes().write(piece.data(), piece.size());
        return store.end_message();
    }
    std::string failure;
};

TEST_F(MdaStoreTest, EachMessageGoesToItsOwnRunWithLfLineEndsAndTheSender)
{
    // n is the number of files before the run writes its own. The first run finds 0 and makes m0
    // and s0; the second finds those two and makes m2 and s2.
    auto store = shell("n=$(ls $1 | wc -l); cat > $1/m$n; printf %s $2 > $1/s$n");
    ASSERT_TRUE(store) << failure;
    ASSERT_TRUE(deliver(*store)) << store->failure();
    ASSERT_TRUE(deliver(*store, {"From: <second@example.org>\r\n\r\n", "x\r\n"})) << store->failure();
    EXPECT_TRUE(store->make_durable());
    EXPECT_EQ(read_file(in_dir("m0")), kDelivered);
    EXPECT_EQ(read_file(in_dir("s0")), "bounce@example.org");
    EXPECT_EQ(read_file(in_dir("m2")), "From: <second@example.org>\n\nx\n");
    EXPECT_EQ(read_file(in_dir("s2")), "second@example.org");
}

TEST_F(MdaStoreTest, AMessageBiggerThanThePipeStreamsThrough)
{
    std::vector<std::string> pieces = {"Subject: big\r\n\r\n"};
    std::string expected = "Subject: big\n\n";
    // 4000 lines of more than 100 bytes make over 400,000, far more than a pipe holds by default
    // on Linux, so writing has to go on while the command reads.
    for (int i = 0; i < 4000; ++i) {
        const std::string line = "line " + std::to_string(i) + std::string(100, 'x');
        pieces.push_back(line + "\r\n");
        expected += line + "\n";
    }
    auto store = shell("cat > $1/big");
    ASSERT_TRUE(store) << failure;
    ASSERT_TRUE(deliver(*store, pieces)) << store->failure();
    EXPECT_EQ(read_file(in_dir("big")), expected);
}

// The scripts with exit 1 and kill never read their input. The failure must still name the exit
// status or signal and not a failed write.
TEST_F(MdaStoreTest, ANonZeroExitOrASignalIsNotStored)
{
    struct Case {
        const char* script;
        const char* failure;
    } cases[] = {
        {"cat > /dev/null; exit 75", "MDA command /bin/sh exited with status 75"},
        {"exit 1", "MDA command /bin/sh exited with status 1"},
        {"kill -TERM $$", "MDA command /bin/sh was ended by signal 15"},
    };
    for (const Case& c : cases) {
        auto store = shell(c.script);
        ASSERT_TRUE(store) << failure;
        EXPECT_FALSE(deliver(*store)) << c.script;
        EXPECT_EQ(store->failure(), c.failure);
    }
}

TEST_F(MdaStoreTest, ACommandThatStopsReadingHasItsSayByItsExit)
{
    std::vector<std::string> pieces = {"Subject: big\r\n\r\n"};
    // 2000 pieces of 202 bytes are about 404,000, so writes go on after head has taken its 10
    // bytes and closed the pipe. The shell still exits with 0, and that decides: the message
    // counts as delivered.
    for (int i = 0; i < 2000; ++i) pieces.push_back(std::string(200, 'y') + "\r\n");
    auto quits = shell("head -c 10 > $1/start");
    ASSERT_TRUE(quits) << failure;
    EXPECT_TRUE(deliver(*quits, pieces)) << quits->failure();
    EXPECT_EQ(read_file(in_dir("start")), "Subject: b");
}

TEST_F(MdaStoreTest, ACommandThatCannotBeRun)
{
    auto store = open(dir + "/no-such-mda -f %F");
    // The store opens although the program does not exist, because the command is first started
    // for a message.
    ASSERT_TRUE(store) << failure;
    EXPECT_FALSE(deliver(*store));
    EXPECT_EQ(store->failure(), "cannot run MDA command " + dir + "/no-such-mda: No such file or directory");
}

TEST_F(MdaStoreTest, ACommandThatHangsIsKilledWithItsGroup)
{
    // The shell starts a sleeper of its own and waits for it: both belong
    // to the command's process group.
    auto hangs = shell("cat > /dev/null; sleep 30 & echo $! > $1/sleeper; wait", 300);
    ASSERT_TRUE(hangs) << failure;
    // The script reads all its input, so the limit runs out while the store waits for the exit and
    // not during a write.
    EXPECT_FALSE(deliver(*hangs));
    EXPECT_EQ(hangs->failure(), "MDA command /bin/sh timed out (300) and was killed");
    const pid_t sleeper = std::stoi(read_file(in_dir("sleeper")));
    // Gone, or a zombie waiting for init to reap it.
    const std::string state = read_file("/proc/" + std::to_string(sleeper) + "/stat");
    // In /proc the state letter follows the program name in parentheses, so a zombie shows as ") Z
    // ". An empty text means that the process is gone.
    EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;
}

// Nothing is read, so the pipe fills long before the 404,000 bytes are written. The limit has to
// cover the writing too, or the delivery would block until the sleep ends.
TEST_F(MdaStoreTest, ACommandThatReadsNothingIsKilledWhenThePipeStaysFull)
{
    std::vector<std::string> pieces = {"Subject: big\r\n\r\n"};
    for (int i = 0; i < 2000; ++i) pieces.push_back(std::string(200, 'z') + "\r\n");
    auto deaf = shell("sleep 30", 300);
    ASSERT_TRUE(deaf) << failure;
    EXPECT_FALSE(deliver(*deaf, pieces));
    EXPECT_EQ(deaf->failure(), "MDA command /bin/sh timed out (300) and was killed");
}

TEST_F(MdaStoreTest, AnAbandonedMessageIsNeverDelivered)
{
    // mv runs once cat has seen the end of its input. If abandon_message just closed the pipe, cat
    // would succeed and the partial message would be delivered, so the command must be stopped
    // first.
    auto store = shell("cat > $1/partial.tmp && mv $1/partial.tmp $1/delivered");
    ASSERT_TRUE(store) << failure;
    ASSERT_TRUE(store->begin_message());
    const std::string header = "From: a@example.org\r\n\r\nbody begins\r\n";
    store->message_bytes().write(header.data(), header.size());
    store->abandon_message();
    EXPECT_FALSE(std::filesystem::exists(in_dir("delivered")));
}

// These errors are found in the command text itself, so opening already gives a null store and
// puts the reason in failure.
TEST_F(MdaStoreTest, TargetsThatAreNoCommand)
{
    EXPECT_FALSE(open(""));
    EXPECT_EQ(failure, "no MDA command after |");
    EXPECT_FALSE(open("mda \"-f %F"));
    EXPECT_EQ(failure, "unclosed quote in the MDA command");
}

}  // namespace
}  // namespace velkox
