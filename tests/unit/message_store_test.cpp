/*
 * Runs the mailbox file store and the Maildir store through the one interface that
 * open_message_store returns: begin a message, write its bytes, end or abandon it, then make what
 * was stored durable. The fixtures' open() passes recording_sync as the sync function, so a test
 * can compare which paths were synced, and when, with the files found on disk. The list of synced
 * paths and the errno to fail with are globals that the fixture resets before a test. Tests that
 * need a size limit or another user run a lambda that returns text, and judge that text outside
 * it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mailfiles/mailbox_store.h"
#include "mailfiles/maildir.h"
#include "mailfiles/message_store.h"
#include "temp_folder_test_base.h"

namespace velkox {
namespace {

// CR LF, twenty bytes of value 1, CR LF: 24 bytes. The mailbox store puts it before a message,
// even before the first one in a new file.
const std::string kSeparator = "\r\n" + std::string(20, '\x01') + "\r\n";

// What the stores synced, by the path of each descriptor, in order.
std::vector<std::string> synced;
// The errno that recording_sync fails with; zero means that the real fsync runs. Tests change it
// between calls to a store, not during one.
int fail_sync_with = 0;

std::mutex sync_lock;  // a Maildir syncs a batch's files from several threads

// Stands in for fsync and notes which file was synced. The link in /proc gives the name the file
// has at this moment, so a file synced before its rename is recorded under tmp/ and one synced
// after it would show up under new/. This relies on Linux's /proc.
int recording_sync(int fd)
{
    const std::lock_guard<std::mutex> hold(sync_lock);
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink writes no terminating zero, so the length it returns must bound the string. If it
    // fails, an empty path is still recorded and the number of syncs stays right.
    const ssize_t n = readlink(link, path, sizeof path);
    synced.emplace_back(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Comes after the recording, so a sync that is made to fail is in the list too.
    if (fail_sync_with != 0) {
        errno = fail_sync_with;
        return -1;
    }
    return fsync(fd);
}

// Stores one message given as the pieces the scanner writes.
bool store(MessageStore& store, const std::vector<std::string>& pieces)
{
    // False here means that no message was begun, so there is nothing to end or abandon. Errors
    // during the writes below are not visible here; they must come out in the result of
    // end_message.
    if (!store.begin_message()) return false;
    for (const std::string& piece : pieces) store.message_bytes().write(piece.data(), piece.size());
    return store.end_message();
}

class MessageStoreTest : public testing::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        // The globals outlive a single test in the process, so without this a test would see the
        // syncs of the one before it.
        synced.clear();
        fail_sync_with = 0;
    }
    // Opens a store that syncs through recording_sync. A null result means refusal, with the
    // reason in the member failure, which is cleared first so that a text from an earlier open
    // cannot pass for this one.
    std::unique_ptr<MessageStore> open(const std::string& target)
    {
        failure.clear();
        return open_message_store(target.c_str(), failure, recording_sync);
    }
    std::string failure;
};

// --- the mailbox file ---

TEST_F(MessageStoreTest, MailboxAppendsEachMessageAfterASeparator)
{
    const std::string path = in_dir("mbox");
    // The old content has no line end, so the expected text below also shows that the separator
    // brings its own CR LF and that opening does not truncate the file.
    write_file(path, "earlier");
    auto mailbox = open(path);
    ASSERT_NE(mailbox, nullptr) << failure;
    ASSERT_TRUE(store(*mailbox, {"Subject: a\r\n", "\r\n", "body\r\n"}));
    ASSERT_TRUE(store(*mailbox, {"b\r\n"}));
    // Written out at the end of each message, before any sync.
    EXPECT_EQ(read_file(path),
              "earlier" + kSeparator + "Subject: a\r\n\r\nbody\r\n" + kSeparator + "b\r\n");
    EXPECT_TRUE(synced.empty());
    ASSERT_TRUE(mailbox->make_durable());
    EXPECT_EQ(synced, std::vector<std::string>{path});  // one sync for the batch
    ASSERT_TRUE(mailbox->make_durable());
    EXPECT_EQ(synced.size(), 1u);  // nothing new to sync
    EXPECT_EQ(std::string(mailbox->failure()), "");
}

TEST_F(MessageStoreTest, MailboxLeavesNothingOfAnAbandonedMessage)
{
    const std::string path = in_dir("mbox");
    auto mailbox = open(path);
    ASSERT_NE(mailbox, nullptr) << failure;
    ASSERT_TRUE(store(*mailbox, {"one\r\n"}));
    ASSERT_TRUE(mailbox->begin_message());
    // More than the buffer holds, so that part of it is in the file already.
    const std::string big(200 * 1024, 'x');
    // These 204800 bytes are written after a message that was stored whole, so abandoning has to
    // cut the file back to the end of that message, not to zero.
    mailbox->message_bytes().write(big.data(), big.size());
    mailbox->abandon_message();
    // The next message must start exactly at the cut. Left-over bytes, or a gap from an outdated
    // file position, would show in the comparison below.
    ASSERT_TRUE(store(*mailbox, {"two\r\n"}));
    EXPECT_EQ(read_file(path), kSeparator + "one\r\n" + kSeparator + "two\r\n");
}

TEST_F(MessageStoreTest, MailboxWriteFailureIsNeverAStoredMessage)
{
    const std::string path = in_dir("mbox");
    // The first message takes 24 bytes of separator and 7 of text, 31 in all, and fits in the
    // 1000. The second needs 24 + 2002 more and does not. The lambda returns a differently marked
    // text at each exit, so a mismatch tells which step went wrong; all exits must yield
    // std::string for its return type to be deduced.
    const std::string text = with_file_size_limit(1000, [&] {
        std::string failure;
        auto mailbox = open_message_store(path.c_str(), failure, recording_sync);
        if (!mailbox) return "open: " + failure;
        if (!store(*mailbox, {"small\r\n"})) return "small: " + mailbox->failure();
        const std::string big(2000, 'x');
        // The write error may come up before or at the end of the message; either way store() has
        // to return false.
        if (store(*mailbox, {big + "\r\n"})) return std::string("big stored");
        return mailbox->failure();
    });
    EXPECT_EQ(text, "cannot write mail file " + path + ": File too large");
    // Cut back to the message before, which stays whole.
    EXPECT_EQ(read_file(path), kSeparator + "small\r\n");
}

TEST_F(MessageStoreTest, MailboxFailedSyncIsReported)
{
    auto mailbox = open(in_dir("mbox"));
    ASSERT_NE(mailbox, nullptr) << failure;
    ASSERT_TRUE(store(*mailbox, {"a\r\n"}));
    // Set after the message was stored, so that the failure falls on make_durable alone.
    fail_sync_with = EIO;
    EXPECT_FALSE(mailbox->make_durable());
    EXPECT_EQ(mailbox->failure(),
              "cannot sync mail file " + in_dir("mbox") + ": Input/output error");
    // What was stored before the failed sync cannot be trusted: no more.
    fail_sync_with = 0;
    // The sync function works again here, yet the store still refuses: it remembers the failed
    // sync. The text now speaks of writing but keeps the first error's reason.
    EXPECT_FALSE(mailbox->begin_message());
    EXPECT_EQ(mailbox->failure(),
              "cannot write mail file " + in_dir("mbox") + ": Input/output error");
}

// --- refusals at open, for both kinds of store ---

TEST_F(MessageStoreTest, TargetsThatAreNoFileOrFolderAreRefusedAtOnce)
{
    ASSERT_EQ(mkfifo(in_dir("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(in_dir("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(in_dir("md").c_str(), 0700), 0);
    // A Maildir whose tmp is not a folder. The expected failure names md/tmp rather than md/, so
    // the message points at the part that is wrong.
    ASSERT_EQ(mkfifo(in_dir("md/tmp").c_str(), 0600), 0);
    write_file(in_dir("plain"), "");
    // A slash at the end of the target selects a Maildir, and no slash a mailbox file, which is
    // why "fifo" and "fifo/" are refused with different texts. An empty target is neither and has
    // its own text. The last case shows that a missing parent folder is not created along the way.
    struct Case {
        std::string target, failure;
    } cases[] = {
        // A FIFO without a reader would block an ordinary open for good.
        {in_dir("fifo"), "cannot open mail file " + in_dir("fifo") + ": not a regular file"},
        {in_dir("folder"), "cannot open mail file " + in_dir("folder") + ": not a regular file"},
        {"", "no mail file or maildir folder given"},
        {in_dir("fifo/"), "cannot open maildir folder " + in_dir("fifo/") + ": Not a directory"},
        {in_dir("plain/"), "cannot open maildir folder " + in_dir("plain/") + ": Not a directory"},
        {in_dir("md/"), "cannot open maildir folder " + in_dir("md/tmp") + ": Not a directory"},
        {in_dir("missing/md/"),
         "cannot make maildir folder " + in_dir("missing/md/") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(open(c.target), nullptr);
        EXPECT_EQ(failure, c.failure);
    }
}

TEST_F(MessageStoreTest, ReadOnlyFolderGivesAClearFailure)
{
    const std::string locked = in_dir("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((locked + "/md").c_str(), 0755), 0);
    for (const char* sub : {"/md/tmp", "/md/new", "/md/cur"})
        ASSERT_EQ(mkdir((locked + sub).c_str(), 0755), 0);
    // Without the write bit no entry can be made in this folder, neither the mailbox file nor the
    // new Maildir. The md folder inside was made beforehand, since that would fail for the
    // ordinary user too.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    const std::string text = as_ordinary_user([&] {
        std::string report, failure;
        for (const std::string& target : {locked + "/mbox", locked + "/new-md/"}) {
            // Both targets need a new entry in the locked folder, so both must fail already at
            // open. Their texts are gathered and compared together after the lambda.
            if (open_message_store(target.c_str(), failure)) return "opened " + target;
            report += failure + "\n";
        }
        // Folders that exist, owned by someone else: the message is refused.
        auto maildir = open_message_store((locked + "/md/").c_str(), failure);
        if (!maildir) return "not opened: " + failure;
        // Opening finds the three folders and creates nothing, so the missing permission first
        // shows when the message's file is made in tmp/.
        if (maildir->begin_message()) return std::string("began a message");
        return report + maildir->failure();
    });
    const std::string expected = "cannot open mail file " + locked + "/mbox: Permission denied\n" +
                                 "cannot make maildir folder " + locked +
                                 "/new-md/: Permission denied\n";
    // The first two failures are known to the letter and are compared as a prefix. The third holds
    // a file name made up at run time, so what is left is matched with a pattern.
    ASSERT_TRUE(text.starts_with(expected)) << text;
    EXPECT_TRUE(std::regex_match(text.substr(expected.size()),
                                 std::regex("cannot write maildir message " + locked +
                                            "/md/tmp/[^/]+,velkox: Permission denied")))
        << text;
}

// --- the Maildir ---

class MaildirTest : public MessageStoreTest {
protected:
    void SetUp() override
    {
        MessageStoreTest::SetUp();
        // The slash at the end makes open() choose a Maildir.
        folder = in_dir("Maildir/");
        char name[256] = {};
        // The array starts zeroed and its last byte is withheld from the call, so the name is
        // terminated even if the host name had to be cut.
        gethostname(name, sizeof name - 1);
        // Expected names are built from the escaped host name, the form the store puts into its
        // file names.
        host = maildir_host_part(name);
    }
    std::string folder, host;
};

TEST_F(MaildirTest, MakesTheFoldersPrivateWhenMissing)
{
    auto maildir = open(folder);
    ASSERT_NE(maildir, nullptr) << failure;
    // The empty entry checks the Maildir folder itself along with its three subfolders.
    for (const char* sub : {"", "tmp", "new", "cur"}) {
        struct stat info {};
        ASSERT_EQ(stat((folder + sub).c_str(), &info), 0) << sub;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // All nine permission bits are compared, so access for group or others fails the test, and
        // so does a missing right of the owner.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
    }
    // The new folders reach the disk with their parents.
    EXPECT_EQ(synced, (std::vector<std::string>{in_dir("Maildir"), dir}));
    // A Maildir that is there already is used as it is.
    synced.clear();
    // The store returned here is destroyed at the end of the statement. Opening it again must
    // create nothing, so there is no folder to sync.
    EXPECT_NE(open(folder), nullptr) << failure;
    EXPECT_TRUE(synced.empty());
}

TEST_F(MaildirTest, StoresLfLinesUnderAUniqueNameWithTheExactSize)
{
    auto maildir = open(folder);
    ASSERT_NE(maildir, nullptr) << failure;
    // A CR LF split between pieces; a lone CR that is line text.
    ASSERT_TRUE(store(*maildir, {"Subject: x\r", "\n\r\n", "a\rb\r\n"}));
    // The second message has another length, so the size in each name is checked against its own
    // file.
    ASSERT_TRUE(store(*maildir, {"second\r\n"}));
    const std::vector<std::string> names = names_in(folder + "new");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names_in(folder + "tmp").empty());
    EXPECT_TRUE(names_in(folder + "cur").empty());
    // The groups are the seconds, the number after Q, the number after M with at most six digits,
    // and the size. The host name is escaped first, because its dots would otherwise match any
    // character.
    const std::regex form(R"((\d+)\.P)" + std::to_string(getpid()) + R"(Q(\d+)M(\d{1,6})\.)" +
                          std::regex_replace(host, std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") +
                          R"(,S=(\d+))");
    std::vector<std::string> texts;
    for (const std::string& name : names) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(name, parts, form)) << name;
        const std::string text = read_file(folder + "new/" + name);
        // The size counts the stored bytes, after CR LF has become LF: the first message arrives
        // as 19 bytes and is stored, and named, with 16.
        EXPECT_EQ(std::stoul(parts[4]), text.size()) << name;
        texts.push_back(text);
    }
    // Sorting the texts keeps the check independent of the order in which the names are listed.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"Subject: x\n\na\rb\n", "second\n"}));
    // The sizes 16 and 7 alone would make the full names differ, so the comparison stops before
    // ",S=".
    EXPECT_NE(names[0].substr(0, names[0].find(",S=")), names[1].substr(0, names[1].find(",S=")));
}

TEST_F(MaildirTest, NoHalfMessageIsEverInNew)
{
    auto maildir = open(folder);
    ASSERT_NE(maildir, nullptr) << failure;
    ASSERT_TRUE(maildir->begin_message());
    const std::string big(300 * 1024, 'x');
    maildir->message_bytes().write(big.data(), big.size());
    EXPECT_TRUE(names_in(folder + "new").empty());
    // The unfinished message is one file in tmp/, where mail readers do not look.
    EXPECT_EQ(names_in(folder + "tmp").size(), 1u);
    maildir->abandon_message();
    EXPECT_TRUE(names_in(folder + "new").empty());
    EXPECT_TRUE(names_in(folder + "tmp").empty());
    // A full disk while the message is written: nothing in new/ either.
    const std::string text = with_file_size_limit(1000, [&] {
        std::string failure;
        auto limited = open_message_store(folder.c_str(), failure);
        if (!limited) return "open: " + failure;
        // The message exceeds the 1000 bytes, so store() must fail. Nobody calls abandon_message
        // afterwards, so the store itself has to remove its partial file from tmp/.
        if (store(*limited, {big, "\r\n"})) return std::string("stored");
        return limited->failure();
    });
    EXPECT_TRUE(std::regex_match(text, std::regex("cannot write maildir message " + folder +
                                                  "tmp/[^/]+,velkox: File too large")))
        << text;
    EXPECT_TRUE(names_in(folder + "new").empty());
    EXPECT_TRUE(names_in(folder + "tmp").empty());
}

TEST_F(MaildirTest, EachMessageIsSyncedBeforeItsRenameAndNewOnceForTheBatch)
{
    auto maildir = open(folder);
    ASSERT_NE(maildir, nullptr) << failure;
    // Opening made the folders and synced them; those entries would spoil the counts below.
    synced.clear();
    for (const char* text : {"a\r\n", "b\r\n", "c\r\n"}) ASSERT_TRUE(store(*maildir, {text}));
    // With the default syncing each file is synced by the time its end_message returns, before
    // make_durable is called.
    ASSERT_EQ(synced.size(), 3u);
    for (const std::string& path : synced) {
        // Synced while it was still in tmp/, under this program's mark.
        EXPECT_TRUE(path.starts_with(folder + "tmp/")) << path;
        EXPECT_TRUE(path.ends_with(",velkox")) << path;
    }
    ASSERT_TRUE(maildir->make_durable());
    ASSERT_EQ(synced.size(), 4u);
    // The folder is synced last, once for all three renames, since a rename lasts only when the
    // folder's entries have reached the disk.
    EXPECT_EQ(synced.back(), folder + "new");
    ASSERT_TRUE(maildir->make_durable());
    EXPECT_EQ(synced.size(), 4u);  // nothing stored since
    fail_sync_with = EIO;
    // The failed sync comes before the rename, so this message must not reach new/, and its file
    // is removed from tmp/.
    EXPECT_FALSE(store(*maildir, {"d\r\n"}));
    EXPECT_EQ(names_in(folder + "new").size(), 3u);
    EXPECT_TRUE(names_in(folder + "tmp").empty());
    fail_sync_with = 0;
    // Unlike the mailbox file, a Maildir goes on after one message's failed sync, as the other
    // messages are files of their own.
    ASSERT_TRUE(store(*maildir, {"e\r\n"}));
    // Now the message's own file is already synced and renamed, so the failure falls on the sync
    // of new/, and the text names that folder.
    fail_sync_with = EIO;
    EXPECT_FALSE(maildir->make_durable());
    EXPECT_EQ(maildir->failure(),
              "cannot sync maildir folder " + folder + "new: Input/output error");
}

TEST_F(MaildirTest, GroupedSyncingKeepsABatchInTmpUntilItIsDurable)
{
    auto maildir = open_message_store(folder.c_str(), failure, recording_sync, 60'000, MaildirSyncing::grouped);
    ASSERT_NE(maildir, nullptr) << failure;
    synced.clear();
    for (const char* text : {"a\r\n", "b\r\n", "c\r\n"}) ASSERT_TRUE(store(*maildir, {text}));
    // Written, not synced, and not yet where a reader looks.
    EXPECT_TRUE(synced.empty());
    EXPECT_EQ(names_in(folder + "tmp").size(), 3u);
    EXPECT_TRUE(names_in(folder + "new").empty());
    // The three UIDs belong to the three messages stored above. This call syncs the files, writes
    // the journal and renames the messages into new/.
    ASSERT_TRUE(maildir->make_batch_durable({"u1", "u2", "u3"}));
    // Each file synced in tmp/, then new/ once, after the renames.
    ASSERT_EQ(synced.size(), 4u);
    // The files may be synced by several threads, so their order is open; what counts is that all
    // three come before new/.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(synced[i].starts_with(folder + "tmp/")) << synced[i];
    EXPECT_EQ(synced.back(), folder + "new");
    const std::vector<std::string> names = names_in(folder + "new");
    ASSERT_EQ(names.size(), 3u);
    // The journal says which name each UID got, until the record has them.
    const std::vector<std::string> in_tmp = names_in(folder + "tmp");
    ASSERT_EQ(in_tmp.size(), 1u);
    EXPECT_TRUE(in_tmp[0].ends_with(",velkox-uids")) << in_tmp[0];
    const std::string journal = read_file(folder + "tmp/" + in_tmp[0]);
    // A journal line is the UID, a space, the file name and a line feed. The leading space and the
    // line end make sure that the whole name is matched.
    for (const std::string& name : names) EXPECT_NE(journal.find(" " + name + "\n"), std::string::npos) << journal;
    EXPECT_EQ(journal.substr(0, 3), "u1 ");
    // Tells the store that the UIDs are recorded elsewhere, so the journal has done its work and
    // is removed.
    maildir->batch_recorded();
    EXPECT_TRUE(names_in(folder + "tmp").empty());
    // A store that is dropped before its batch is durable leaves nothing.
    ASSERT_TRUE(store(*maildir, {"d\r\n"}));
    // Destroys the store while the message is written but not yet renamed; its destructor has to
    // clear tmp/.
    maildir.reset();
    EXPECT_TRUE(names_in(folder + "tmp").empty());
    EXPECT_EQ(names_in(folder + "new").size(), 3u);
}

TEST_F(MaildirTest, AJournalOfAnEndedRunNamesWhatItStored)
{
    ASSERT_NE(open(folder), nullptr) << failure;
    const pid_t dead = fork();
    // _exit ends the child at once, without running the test program's exit handlers or flushing
    // its copied buffers.
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    // The ended run renamed two of its three messages, then ended before
    // the record had their UIDs.
    const std::string in_new = maildir_unique_name(1766000000, 1, dead, 1, host) + ",S=2";
    const std::string also_in_new = maildir_unique_name(1766000000, 2, dead, 2, host) + ",S=2";
    // Listed in the journal but not created in new/, so its UID u3 must not be reported as stored;
    // otherwise that message would be taken as delivered and lost.
    const std::string not_moved = maildir_unique_name(1766000000, 3, dead, 3, host) + ",S=2";
    write_file(folder + "new/" + in_new, "a\n");
    write_file(folder + "new/" + also_in_new, "b\n");
    const std::string journal = maildir_unique_name(1766000000, 4, dead, 4, host) + ",velkox-uids";
    write_file(folder + "tmp/" + journal, "u1 " + in_new + "\nu2 " + also_in_new + "\nu3 " + not_moved + "\n");
    // A live run's journal is not this run's to read.
    const std::string alive = maildir_unique_name(1766000000, 5, 1, 5, host) + ",velkox-uids";
    // The line names a file that does exist in new/. If this journal were read, u9 would appear in
    // the result, so the check below proves that it was skipped.
    write_file(folder + "tmp/" + alive, "u9 " + in_new + "\n");
    synced.clear();
    auto maildir = open(folder);
    ASSERT_NE(maildir, nullptr) << failure;
    // A UID counts if the file its journal line names is in new/: u1 and u2 do, u3 does not.
    EXPECT_EQ(maildir->uids_left_by_ended_runs(), (std::vector<std::string>{"u1", "u2"}));
    // Their renames are made durable before they count.
    ASSERT_TRUE(maildir->make_durable());
    EXPECT_EQ(synced, std::vector<std::string>{folder + "new"});
    // Removes the ended run's journal and empties the list. Called before the UIDs are recorded,
    // it would lose the proof that those messages were stored.
    maildir->ended_runs_recorded();
    EXPECT_EQ(names_in(folder + "tmp"), std::vector<std::string>{alive});
    EXPECT_TRUE(maildir->uids_left_by_ended_runs().empty());
}

TEST_F(MaildirTest, OpenRemovesOnlyThisProgramsFilesOfDeadRunsFromTmp)
{
    ASSERT_NE(open(folder), nullptr) << failure;
    // A pid that is surely gone: a child that has ended and been reaped.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    // Builds a temporary name of this program as the given process would have made it on this
    // host. With the other parts fixed, the process id alone decides whether the file may go.
    auto ours = [&](pid_t pid) {
        return maildir_unique_name(1766000000, 42, pid, 3, host) + ",velkox";
    };
    const std::string dead_file = ours(dead);
    const std::vector<std::string> kept = {
        ours(1),                                                                // alive
        ours(getpid()),                                                         // this very run
        maildir_unique_name(1766000000, 42, dead, 3, host),                     // without the mark
        maildir_unique_name(1766000000, 42, dead, 3, "otherhost") + ",velkox",  // another host
        "1766000000.M42P" + std::to_string(dead) + "." + host,                  // another program
        "1766000000." + std::to_string(dead) + "_1." + host,
    };
    write_file(folder + "tmp/" + dead_file, "half a mess");
    for (const std::string& name : kept) write_file(folder + "tmp/" + name, "x");
    // Opening does the cleaning. A single file must be gone afterwards, and every name in kept
    // differs from it in one respect that has to protect it.
    ASSERT_NE(open(folder), nullptr) << failure;
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder + "tmp"), expected);
}

TEST(MaildirNames, HostPartEscapesSlashAndColon)
{
    EXPECT_EQ(maildir_host_part("mail.example.org"), "mail.example.org");
    // The slash cannot stand in a file name, and the colon starts the flags in a Maildir name.
    // They become a backslash and three octal digits: 057 and 072.
    EXPECT_EQ(maildir_host_part("a/b:c"), "a\\057b\\072c");
    // The arguments are the seconds and then the numbers that go after M, P and Q, in that order,
    // while the name puts them as P, Q, M.
    EXPECT_EQ(maildir_unique_name(1766000000, 7, 123, 4, "h"), "1766000000.P123Q4M7.h");
}

TEST(MaildirNames, OnlyThisProgramsTemporaryNamesHaveAnOwner)
{
    // The owner is the process id read from the name, and 0 means that the name is not a temporary
    // one of this program on this host. The refused names vary one part at a time: nothing may
    // follow the mark, the host must match whole, the process id must be plain digits, above zero
    // and within pid_t, and the number after M must stay below 1000000.
    struct Case {
        std::string name;
        pid_t owner;
    } cases[] = {
        {"1766000000.P123Q4M7.host,velkox", 123},
        {"1.P1Q0M999999.host,velkox", 1},
        {"1766000000.P123Q4M7.host", 0},
        {"1766000000.P123Q4M7.host,velkox,S=5", 0},
        {"1766000000.P123Q4M7.hos,velkox", 0},
        {"1766000000.P123Q4M7.host2,velkox", 0},
        {"1766000000.P0Q4M7.host,velkox", 0},
        {"1766000000.P-5Q4M7.host,velkox", 0},
        {"1766000000.P+5Q4M7.host,velkox", 0},
        {"1766000000.P99999999999Q4M7.host,velkox", 0},
        {"1766000000.PQ4M7.host,velkox", 0},
        {"1766000000.P123Q4M1000000.host,velkox", 0},
        {"1766000000.M7P123.host,velkox", 0},
        {"x.P123Q4M7.host,velkox", 0},
        {".", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(maildir_temporary_owner(c.name, "host"), c.owner);
    }
}

}  // namespace
}  // namespace velkox
