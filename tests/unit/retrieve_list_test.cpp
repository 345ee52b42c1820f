// The pipelined retrieval on the in-memory socket, into real files: the
// window of command bytes, the order in which a batch reaches the disk, the
// record and the server (what a power loss would leave), refusals and a
// close in the middle, repeats in the list, the check of a record's UIDs
// against the server's, the record's lock, and a halt.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "fake_platform.h"
#include "mailfiles/maildir.h"
#include "mailfiles/retrieval_list.h"
#include "platform/halt_signals.h"
#include "pop3/retrieve_list.h"
#include "record_holder.h"
#include "temp_folder_test_base.h"

namespace velkox {
namespace {

using testing::FakeConnection;

// Stands before each message in a single-file mailbox: CRLF, twenty bytes of value 1, CRLF, 24
// bytes in all. PowerLoss cuts the file into messages at this string.
const std::string kSeparator = "\r\n" + std::string(20, '\x01') + "\r\n";

// The content follows from the number alone, so a check can rebuild what message n must be. The
// last line begins with a dot on purpose: it travels as "..dot" and must be stored as ".dot".
std::string message(std::size_t n)
{
    return "Subject: " + std::to_string(n) + "\r\n\r\nbody " + std::to_string(n) + "\r\n.dot\r\n";
}
std::string uid(std::size_t n)
{
    return "uid-" + std::to_string(n);
}
// Puts text into the form of a multi-line POP3 reply: a line that begins with a dot gets a second
// one, and a lone dot ends the whole. The text must end in LF, because a failed search plus one
// wraps to 0 and would send the loop back to the start.
std::string stuffed(const std::string& text)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t lf = text.find('\n', at);
        std::string line = text.substr(at, lf + 1 - at);
        if (line[0] == '.') out += '.';
        out += line;
        at = lf + 1;
    }
    return out + ".\r\n";
}

// The temporary-folder fixture's readers, for the helpers outside it.
using testing::TempFolderTest;

// Splits at LF and drops it. A last line without LF is kept, so a half-written record line shows
// up in the checks: "a\nb" gives "a" and "b", and "a\n" gives just "a".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
        lines.push_back(text.substr(at, lf - at));
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

// A POP3 server that answers each command as it arrives, the replies spaced
// in time so that the client finds itself waiting now and then.
struct Pop3Answers {
    // The hook holds this object's address and f is a reference, so the object must stay in place,
    // and both must live, for as long as the connection sends. Message n is at index n - 1.
    Pop3Answers(FakeConnection& f, std::size_t count) : f(f)
    {
        for (std::size_t n = 1; n <= count; ++n) messages.push_back(message(n));
        f.server().on_sent = [this] { take(); };
    }

    // Runs after each send. The received bytes only grow, so two marks move through them: seen
    // ends the previous flight, and parsed begins the first command not yet handled. A command cut
    // in two by a flight's end waits there until its CRLF arrives.
    void take()
    {
        const std::string& received = f.server().received;
        sends.push_back(received.substr(seen, received.size() - seen));
        seen = received.size();
        for (std::size_t lf; (lf = received.find("\r\n", parsed)) != std::string::npos; parsed = lf + 2) {
            const std::string line = received.substr(parsed, lf - parsed);
            commands.push_back(line);
            // The hook comes before the answer, so it can still change how this very command is
            // answered; the fault and halt tests rely on that.
            if (on_command) on_command(line);
            answer(line);
        }
    }

    void reply(const std::string& bytes)
    {
        // Replies stay in order and never arrive in the past. With a spacing of 1, three commands
        // sent together at time 0 are answered at 1, 2 and 3; with a spacing of 0, all arrive at
        // the current time.
        last_at = std::max(f.clock().now, last_at) + spacing_ms;
        f.server().send(bytes, last_at);
    }

    void answer(const std::string& line)
    {
        // After the close, commands are still noted in commands and sends but get no reply.
        if (closed) return;
        const std::size_t blank = line.find(' ');
        const std::string word = line.substr(0, blank);
        const std::uint32_t n = blank == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(line.substr(blank + 1)));
        // UIDL and CAPA must be answered before the comparison with close_at_command: without an
        // argument n is 0, and 0 there also stands for "never close".
        if (word == "UIDL") {
            std::string listing = "+OK\r\n";
            for (std::size_t i = 1; i <= messages.size(); ++i) listing += std::to_string(i) + " " + uid(i) + "\r\n";
            return reply(listing + ".\r\n");
        }
        if (word == "CAPA") return reply("+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n");
        // The number alone is compared, not the verb: RETR n and DELE n both match. For RETR the
        // first 12 bytes go out, for message 3 exactly "Subject: 3\r\n", without the closing dot.
        // For DELE nothing goes out, and the close comes at the time of the last reply.
        if (n == close_at_command) {
            // The reply stops in the middle and the server closes.
            if (word == "RETR") reply("+OK\r\n" + messages[n - 1].substr(0, 12));
            f.server().close_at(last_at);
            closed = true;
            return;
        }
        if (word == "RETR") {
            if (refused_retr.count(n)) return reply("-ERR no such message\r\n");
            // The octet count is that of the message itself, without the added dots and the
            // closing line.
            return reply("+OK " + std::to_string(messages[n - 1].size()) + " octets\r\n" + stuffed(messages[n - 1]));
        }
        if (word == "DELE") {
            if (refused_dele.count(n)) return reply("-ERR cannot delete\r\n");
            return reply("+OK marked\r\n");
        }
        reply("-ERR unknown command\r\n");
    }

    std::vector<std::string> sent(const std::string& word) const
    {
        std::vector<std::string> found;
        for (const std::string& c : commands)
            if (c.rfind(word + " ", 0) == 0 || c == word) found.push_back(c);
        return found;
    }

    FakeConnection& f;
    std::vector<std::string> messages;
    std::set<std::uint32_t> refused_retr, refused_dele;
    std::uint32_t close_at_command = 0;  // the server closes in its reply to command n
    std::int64_t spacing_ms = 0;
    std::function<void(const std::string&)> on_command;
    std::vector<std::string> commands;
    std::vector<std::string> sends;  // the bytes of each send
    std::size_t parsed = 0, seen = 0;
    std::int64_t last_at = 0;
    bool closed = false;
};

// What a power loss would leave, as far as the syncs say: the messages in
// the store as of its last sync, the record as of its last. At every sync
// and every command, the record's lines (synced or not: the kernel may
// write them any time) must name durable messages only, and a DELE must
// name a message whose UID is durable in the record (without a record: a
// message durable in the store). In a Maildir a file is synced in tmp/
// before its name appears in new/.
struct PowerLoss {
    // An empty record means that the run keeps none. The durable sets are snapshots replaced at a
    // sync, whereas synced_in_tmp grows over the run. Faults are collected in problems, not
    // asserted on the spot, since the checks run inside callbacks of the code under test.
    std::string target, record;
    bool maildir = false;
    std::map<std::string, std::string> body_of_uid;
    std::set<std::string> durable_bodies, durable_uids, synced_in_tmp;
    std::vector<std::string> problems;
    int store_syncs = 0, record_syncs = 0;

    // Reads the store as it is now, synced or not. A mailbox is cut at its separators, and a
    // message still being written comes out as a body that equals no message(n). The result is a
    // set, so two copies of one message count once; finding a double needs a look at the file
    // itself.
    std::set<std::string> bodies_in_store() const
    {
        std::set<std::string> bodies;
        if (!maildir) {
            const std::string text = TempFolderTest::read_file(target);
            std::size_t at = 0;
            while ((at = text.find(kSeparator, at)) != std::string::npos) {
                at += kSeparator.size();
                std::size_t end = text.find(kSeparator, at);
                bodies.insert(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            }
            return bodies;
        }
        for (const std::string& name : TempFolderTest::names_in(target + "new")) {
            std::string lf = TempFolderTest::read_file(target + "new/" + name), crlf;
            // Maildir files hold LF line ends, while the expected messages have CRLF, so the CR is
            // put back before comparing.
            for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
            bodies.insert(crlf);
        }
        return bodies;
    }

    void check_record()
    {
        if (record.empty()) return;
        // A line that is no known UID, such as a torn one, looks up an empty body and is therefore
        // reported too. The lookup adds an entry to the map.
        for (const std::string& line : lines_of(TempFolderTest::read_file(record)))
            if (!line.empty() && !durable_bodies.count(body_of_uid[line]))
                problems.push_back(line + " is in the record before its message is durable");
    }

    // Sorts a sync by path and takes the matching snapshot. The paths come from the kernel, so
    // target and record must be spelled its way, absolute and free of symbolic links, or no branch
    // would match and the counters would stay at zero.
    void synced(const std::string& path)
    {
        if (maildir && path.rfind(target + "tmp/", 0) == 0) {
            const std::string name = path.substr(target.size() + 4);
            // The part before ",velkox" is what a message's names in tmp/ and new/ share. With U
            // for that part, "U,velkox..." in tmp/ later appears as "U,S=..." in new/, which is
            // why the two places cut at different marks.
            synced_in_tmp.insert(name.substr(0, name.find(",velkox")));
            if (!TempFolderTest::names_in(target + "new").empty()) {
                for (const std::string& in_new : TempFolderTest::names_in(target + "new"))
                    if (in_new.rfind(name.substr(0, name.find(",velkox")), 0) == 0)
                        problems.push_back(in_new + " is in new/ before its sync");
            }
        } else if (maildir && path == target + "new") {
            // Syncing the folder new/ is what makes the renamed names last, so in a Maildir this
            // is the moment when messages begin to count as durable. A file's own sync in tmp/ is
            // not enough.
            ++store_syncs;
            for (const std::string& in_new : TempFolderTest::names_in(target + "new"))
                if (!synced_in_tmp.count(in_new.substr(0, in_new.find(",S="))))
                    problems.push_back(in_new + " was renamed before its sync");
            durable_bodies = bodies_in_store();
        } else if (!maildir && path == target) {
            ++store_syncs;
            durable_bodies = bodies_in_store();
        } else if (path == record) {
            // Checked before the lines are taken as durable: a UID whose message is not yet in
            // durable_bodies is a fault even though the record itself is being synced.
            ++record_syncs;
            check_record();
            const std::vector<std::string> lines = lines_of(TempFolderTest::read_file(record));
            durable_uids = std::set<std::string>(lines.begin(), lines.end());
        }
        check_record();
    }

    // Runs as the server parses a command, before it answers. For "DELE 7" the record must durably
    // hold uid-7 and the store message(7): once the server drops its copy, the stored one is the
    // only one left.
    void command(const std::string& line)
    {
        check_record();
        if (line.rfind("DELE ", 0) != 0) return;
        const std::size_t n = std::stoul(line.substr(5));
        if (!record.empty() && !durable_uids.count(uid(n)))
            problems.push_back(line + " before " + uid(n) + " is durable in the record");
        if (!durable_bodies.count(message(n))) problems.push_back(line + " before its message is durable");
    }
};

// The sync hook is given just a descriptor, so it finds the running test's checker through this
// global. Null means no checking.
PowerLoss* power_loss = nullptr;
std::function<void(const std::string&)> at_sync;  // what else happens at a sync (a signal), by path

std::mutex sync_lock;  // the store syncs a batch's files from several threads

// Stands in for fsync. The lock is held to the end, so the checker and at_sync see one sync at a
// time, whichever thread it comes from.
int observed_sync(int fd)
{
    const std::lock_guard<std::mutex> hold(sync_lock);
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // The link of a descriptor under /proc/self/fd names its open file. readlink writes no NUL, so
    // the length it returns bounds the string; a failure gives an empty path.
    const ssize_t n = readlink(link, path, sizeof path);
    const std::string synced(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    // The checker looks first, so its snapshot is the content that the fsync below is about to
    // make durable. The result of that fsync goes back to the caller unchanged.
    if (power_loss) power_loss->synced(synced);
    if (at_sync) at_sync(synced);
    return fsync(fd);
}

class RetrieveList : public testing::TempFolderTest {
protected:
    void TearDown() override
    {
        // Both refer to objects of the finished test, the checker in the fixture and locals caught
        // by a lambda, so neither may outlive it.
        power_loss = nullptr;
        at_sync = nullptr;
        TempFolderTest::TearDown();
    }

    // Any refused text fails the test with the text shown. Repeats are looked for once the whole
    // list is in.
    static RetrievalEntries entries_of(const std::vector<std::string>& texts)
    {
        RetrievalEntries entries;
        for (const std::string& text : texts) EXPECT_EQ(entries.add(text), nullptr) << text;
        entries.find_repeats();
        return entries;
    }
    static std::vector<std::string> uidl_lines(std::size_t count)
    {
        std::vector<std::string> lines;
        for (std::size_t n = 1; n <= count; ++n) lines.push_back(std::to_string(n) + " " + uid(n));
        return lines;
    }
    static UidListing listing_of(std::size_t count)
    {
        UidListing listing;
        for (const std::string& line : uidl_lines(count)) listing.take_line(line);
        return listing;
    }

    // Runs a retrieval of entries with the order checked throughout.
    std::size_t retrieve(FakeConnection& f, Pop3Answers& server, const std::vector<std::string>& texts,
                         const std::string& target, RetrieveMode mode, const std::string& record)
    {
        // A fresh checker knows nothing of earlier retrievals into the same store or record, and
        // can report their leftovers as problems. Tests that retrieve twice into one place
        // therefore do not look at problems.
        checker = PowerLoss{};
        checker.target = target;
        checker.record = record;
        // A trailing slash on the target is what makes it a Maildir.
        checker.maildir = target.back() == '/';
        for (std::size_t n = 1; n <= server.messages.size(); ++n) checker.body_of_uid[uid(n)] = message(n);
        power_loss = &checker;
        // The test's own hook is kept and called after the checker, so a DELE in the wrong order
        // is noted even if that hook then raises a signal. Each call wraps the hook once more, so
        // a server is meant for one retrieval.
        auto previous = server.on_command;
        server.on_command = [&, previous](const std::string& line) {
            checker.command(line);
            if (previous) previous(line);
        };
        // Kept in the fixture because the request holds just their addresses. The listing covers
        // all of the server's messages, so the retrieval need not ask for UIDL.
        entries = entries_of(texts);
        listing = listing_of(server.messages.size());
        RetrieveRequest request;
        request.entries = &entries;
        request.target = target.c_str();
        request.mode = mode;
        request.record = record.empty() ? nullptr : record.c_str();
        request.pipelining = Pipelining::on;
        request.uid_listing = &listing;
        request.sync = observed_sync;
        return retrieve_list(*f.conn, request);
    }

    std::vector<std::string> record_lines(const std::string& record) const { return lines_of(read_file(record)); }

    PowerLoss checker;
    RetrievalEntries entries;
    UidListing listing;
};

// Both ends are included: from 1 to 3 gives three strings, and a range with from above to gives
// none.
std::vector<std::string> numbered(const std::string& prefix, std::size_t from, std::size_t to)
{
    std::vector<std::string> out;
    for (std::size_t n = from; n <= to; ++n) out.push_back(prefix + std::to_string(n));
    return out;
}

TEST_F(RetrieveList, EachBatchIsDurableBeforeItsUidsAreRecordedAndBeforeItsDeles)
{
    constexpr std::size_t kCount = 200;
    for (const char* kind : {"mailbox", "maildir/"}) {
        for (RetrieveMode mode : {RetrieveMode::keep, RetrieveMode::remove}) {
            for (bool with_record : {true, false}) {
                if (mode == RetrieveMode::keep && !with_record) continue;  // nothing to order
                SCOPED_TRACE(std::string(kind) + (mode == RetrieveMode::keep ? " KEEP" : " DELETE") +
                             (with_record ? " with a record" : ""));
                const std::string name = std::string(mode == RetrieveMode::keep ? "k" : "d") +
                                         (with_record ? "r" : "") + kind;
                // The names keep the runs apart in one folder: "dr" + "maildir/" stores into
                // drmaildir/ with the record drmaildir.uids beside it, the slash being cut off
                // first.
                const std::string target = in_dir(name), record = with_record ? in_dir(name.substr(0, name.find('/')) + ".uids") : "";
                FakeConnection f;
                Pop3Answers server(f, kCount);
                server.spacing_ms = 1;  // the client catches up and waits now and then
                const std::size_t k = retrieve(f, server, uidl_lines(kCount), target, mode, record);
                EXPECT_EQ(k, kCount) << f.message();
                EXPECT_EQ(checker.problems, std::vector<std::string>{});
                std::set<std::string> all;
                for (std::size_t n = 1; n <= kCount; ++n) all.insert(message(n));
                EXPECT_EQ(checker.bodies_in_store(), all);
                EXPECT_EQ(server.sent("RETR"), numbered("RETR ", 1, kCount));
                if (with_record) {
                    // Sorted on both sides, as the order within a batch is not part of the
                    // promise. The order is that of text, so uid-10 comes before uid-2 in both
                    // lists.
                    std::vector<std::string> lines = record_lines(record);
                    std::sort(lines.begin(), lines.end());
                    std::vector<std::string> uids = numbered("uid-", 1, kCount);
                    std::sort(uids.begin(), uids.end());
                    EXPECT_EQ(lines, uids);
                }
                // Several batches, each with one sync of the store and one of the record.
                EXPECT_GT(checker.store_syncs, 1);
                if (with_record) {
                    EXPECT_EQ(checker.record_syncs, checker.store_syncs);
                }
                if (mode == RetrieveMode::remove) {
                    std::vector<std::string> deles = server.sent("DELE");
                    std::sort(deles.begin(), deles.end());
                    std::vector<std::string> expected = numbered("DELE ", 1, kCount);
                    std::sort(expected.begin(), expected.end());
                    EXPECT_EQ(deles, expected);
                    // A batch's DELEs go out together: a flight for each batch at most.
                    const auto flights = std::count_if(server.sends.begin(), server.sends.end(),
                                                       [](const std::string& s) { return s.find("DELE") != std::string::npos; });
                    EXPECT_LE(flights, checker.store_syncs);
                }
                if (checker.maildir) {
                    EXPECT_EQ(names_in(target + "tmp"), std::vector<std::string>{});
                }
            }
        }
    }
}

// "RETR n" with its CRLF takes 7 bytes plus the digits. A thousand of them make 9,893 bytes and
// fit the 48 KiB window at once; ten thousand make 108,894 and need several flights. The longest
// command here has 12 bytes, so a slack of 16 covers one that no longer fitted.
TEST_F(RetrieveList, TheWindowHoldsCommandBytesNotACount)
{
    struct Case {
        std::size_t count;
    } cases[] = {{1000}, {10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        FakeConnection f;
        Pop3Answers server(f, c.count);
        const std::size_t k = retrieve(f, server, numbered("", 1, c.count), in_dir("box" + std::to_string(c.count)),
                                       RetrieveMode::keep, "");
        EXPECT_EQ(k, c.count) << f.message();
        ASSERT_FALSE(server.sends.empty());
        std::size_t total = 0;
        for (std::size_t i = 0; i < server.sends.size(); ++i) {
            const std::string& flight = server.sends[i];
            total += flight.size();
            EXPECT_LE(flight.size(), 48u * 1024) << "flight " << i;
            // Topped up by 4 KiB at least (hundreds of commands), but for the last flight.
            if (i > 0 && i + 1 < server.sends.size()) {
                EXPECT_GE(flight.size(), 4u * 1024 - 16) << "flight " << i;
            }
        }
        if (total <= 48u * 1024) {
            EXPECT_EQ(server.sends.size(), 1u);  // the whole list in the first flight
        } else {
            EXPECT_GE(server.sends[0].size(), 48u * 1024 - 16);
        }
        EXPECT_EQ(server.sent("RETR"), numbered("RETR ", 1, c.count));
    }
}

// k counts messages finished in list order, which in remove mode includes the server's yes to the
// DELE. So with DELE 2 refused, all ten messages are stored and recorded but k is 1. With RETR 5
// refused, the four before it are still stored and, in remove mode, deleted.
TEST_F(RetrieveList, FaultsMidWayStopTheCountWhereTheyHappen)
{
    struct Case {
        const char* what;
        RetrieveMode mode;
        std::set<std::uint32_t> refused_retr, refused_dele;
        std::uint32_t close_at;
        std::size_t k;
        std::string text;  // what the message begins with
        std::size_t stored;
    } cases[] = {
        {"RETR 5 refused", RetrieveMode::remove, {5}, {}, 0, 4, "-err RETR 5 refused: -ERR no such message", 4},
        {"RETR 5 refused, KEEP", RetrieveMode::keep, {5}, {}, 0, 4, "-err RETR 5 refused: -ERR no such message", 4},
        {"DELE 2 refused", RetrieveMode::remove, {}, {2}, 0, 1, "-err DELE 2 refused: -ERR cannot delete", 10},
        {"closed at DELE 2", RetrieveMode::remove, {}, {}, 2, 1, "-err Connection closed by server", 10},
        {"closed in the middle of message 3", RetrieveMode::keep, {}, {}, 3, 2, "-err Connection closed by server", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = in_dir(std::string("t") + std::to_string(&c - cases) + "/");
        const std::string record = target.substr(0, target.size() - 1) + ".uids";
        FakeConnection f;
        Pop3Answers server(f, 10);
        server.refused_retr = c.refused_retr;
        server.refused_dele = c.refused_dele;
        // A close at DELE n is a close in the reply to DELE; a close at
        // message n is one in the reply to RETR n.
        if (c.close_at != 0 && c.mode == RetrieveMode::remove) {
            // Set only when DELE n itself arrives. Set from the start, it would match RETR n as
            // well, since the server compares just the number, and the connection would close
            // before anything could be deleted.
            server.on_command = [&server, n = c.close_at](const std::string& line) {
                if (line == "DELE " + std::to_string(n)) server.close_at_command = n;
            };
        } else {
            server.close_at_command = c.close_at;
        }
        const std::size_t k = retrieve(f, server, uidl_lines(10), target, c.mode, record);
        EXPECT_EQ(k, c.k);
        EXPECT_EQ(f.message().rfind(c.text, 0), 0u) << f.message();
        EXPECT_EQ(checker.problems, std::vector<std::string>{});
        // Only whole messages are stored, each recorded.
        EXPECT_EQ(checker.bodies_in_store().size(), c.stored);
        EXPECT_EQ(record_lines(record).size(), c.stored);
        // Comparing with the server's messages byte for byte shows that no stored body is a cut
        // one.
        for (const std::string& body : checker.bodies_in_store())
            EXPECT_NE(std::find(server.messages.begin(), server.messages.end(), body), server.messages.end());
        if (c.mode == RetrieveMode::remove && c.refused_retr.size() == 1) {
            EXPECT_EQ(server.sent("DELE"), numbered("DELE ", 1, c.k));
        }
    }
}

// k counts list entries, not messages: five entries name three messages, and k is 5. The repeats
// cost no second RETR or DELE, and the file is compared as a whole because bodies_in_store would
// hide a double.
TEST_F(RetrieveList, AMessageListedTwiceIsStoredOnce)
{
    for (RetrieveMode mode : {RetrieveMode::keep, RetrieveMode::remove}) {
        SCOPED_TRACE(mode == RetrieveMode::keep ? "KEEP" : "DELETE");
        const std::string target = in_dir(mode == RetrieveMode::keep ? "keep" : "delete");
        FakeConnection f;
        Pop3Answers server(f, 3);
        const std::vector<std::string> list = {"1 uid-1", "2 uid-2", "1 uid-1", "3 uid-3", "2 uid-2"};
        const std::size_t k = retrieve(f, server, list, target, mode, target + ".uids");
        EXPECT_EQ(k, list.size()) << f.message();
        EXPECT_EQ(server.sent("RETR"), numbered("RETR ", 1, 3));
        EXPECT_EQ(checker.bodies_in_store().size(), 3u);
        std::string expected;
        for (std::size_t n = 1; n <= 3; ++n) expected.append(kSeparator).append(message(n));
        EXPECT_EQ(read_file(target), expected);
        EXPECT_EQ(record_lines(target + ".uids"), numbered("uid-", 1, 3));
        if (mode == RetrieveMode::remove) {
            EXPECT_EQ(server.sent("DELE"), numbered("DELE ", 1, 3));
        }
    }
    // Numbers without UIDs: the same number twice is one message.
    FakeConnection f;
    Pop3Answers server(f, 2);
    EXPECT_EQ(retrieve(f, server, {"2", "1", "2"}, in_dir("numbers"), RetrieveMode::keep, ""), 3u);
    EXPECT_EQ(server.sent("RETR"), (std::vector<std::string>{"RETR 2", "RETR 1"}));
}

// The entry number in a refusal is the place in the list, not the message number: the list {"2
// 340"} is refused at entry 1 while the UID named is uid-2. The request is built by hand here
// because retrieve() always passes a listing, and some cases need none.
TEST_F(RetrieveList, ARecordTakesOnlyTheServersUids)
{
    struct Case {
        const char* what;
        std::vector<std::string> list;
        bool listing_known;  // the session read UIDL already
        std::string text;    // "": retrieved
        std::vector<std::string> commands_before_retr;
    } cases[] = {
        {"LIST's sizes as UIDs", {"1 120", "2 340"}, true,
         "-err list entry 1: 120 is not the server's UID of that message (uid-1); a record needs the lines of UIDL", {}},
        {"a number the server does not list", {"1 uid-1", "9 uid-9"}, true,
         "-err list entry 2: the server's UIDL listing has no message 9", {}},
        {"UIDL's lines", {"1 uid-1", "2 uid-2"}, true, "", {}},
        {"UIDL's lines, UIDL not read yet: asked", {"2 uid-2"}, false, "", {"UIDL"}},
        {"LIST's sizes, UIDL not read yet", {"2 340"}, false,
         "-err list entry 1: 340 is not the server's UID of that message (uid-2); a record needs the lines of UIDL",
         {"UIDL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConnection f;
        Pop3Answers server(f, 2);
        const std::string target = in_dir(std::string("c") + std::to_string(&c - cases));
        entries = entries_of(c.list);
        listing = listing_of(2);
        RetrieveRequest request;
        request.entries = &entries;
        request.target = target.c_str();
        request.mode = RetrieveMode::remove;
        const std::string record = target + ".uids";
        request.record = record.c_str();
        request.pipelining = Pipelining::on;
        request.uid_listing = c.listing_known ? &listing : nullptr;
        const std::size_t k = retrieve_list(*f.conn, request);
        if (c.text.empty()) {
            EXPECT_EQ(k, c.list.size()) << f.message();
            EXPECT_EQ(f.message(), "");
        } else {
            EXPECT_EQ(k, 0u);
            // A failure text ends in a NUL that belongs to the message, whereas success leaves it
            // empty.
            EXPECT_EQ(f.message(), c.text + '\0');
            // Refused before any RETR or DELE.
            EXPECT_EQ(server.commands, c.commands_before_retr);
        }
        if (!c.commands_before_retr.empty()) {
            EXPECT_EQ(server.commands.front(), "UIDL");
        }
        if (c.listing_known) {
            EXPECT_EQ(server.sent("UIDL"), std::vector<std::string>{});
        }
    }
}

TEST_F(RetrieveList, ARecordInUseByAnotherRunIsWaitedForThenRefused)
{
    const std::string record = in_dir("seen.uids");
    testing::RecordHolder other(record);
    ASSERT_TRUE(other.locked());
    FakeConnection f;
    // The wait for the lock runs on the connection's clock, so these two seconds pass without a
    // real delay. No command may go out before the lock is held.
    f.conn->limits.retrieval_ms = 2000;
    Pop3Answers server(f, 2);
    EXPECT_EQ(retrieve(f, server, uidl_lines(2), in_dir("box"), RetrieveMode::remove, record), 0u);
    EXPECT_EQ(f.message(), "-err UID record " + record + " is in use by another run" + '\0');
    EXPECT_GE(f.clock().now, 2000);
    EXPECT_EQ(server.commands, std::vector<std::string>{});
    // Once the other run is over, the record is there to take.
    other.let_go();
    // A new connection starts with the usual limits. let_go has waited for the other process to
    // end, so its lock is gone by now.
    FakeConnection again;
    Pop3Answers answers(again, 2);
    EXPECT_EQ(retrieve(again, answers, uidl_lines(2), in_dir("box"), RetrieveMode::remove, record), 2u);
}

TEST_F(RetrieveList, WhatAnEndedRunNotedInTheMaildirIsRecordedNotFetched)
{
    const std::string target = in_dir("Maildir/"), record = in_dir("seen.uids");
    char host_name[256] = {};
    // One byte less than the array, which starts zeroed, so the name ends in NUL even if it was
    // cut.
    gethostname(host_name, sizeof host_name - 1);
    const std::string host = maildir_host_part(host_name);
    {
        // Made by a first retrieval, so that the folders exist.
        FakeConnection f;
        Pop3Answers server(f, 1);
        ASSERT_EQ(retrieve(f, server, uidl_lines(1), target, RetrieveMode::keep, record), 1u) << f.message();
    }
    // The child ends at once and is waited for, which yields a process number whose run is
    // certainly over. The names below carry it, and so look like those of an ended run.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    // A run that renamed message 2 into new/ and ended before it recorded uid-2.
    const std::string name = maildir_unique_name(1766000000, 1, dead, 1, host) + ",S=9";
    std::string lf = message(2), text;
    for (char c : lf)
        if (c != '\r') text += c;
    std::ofstream(target + "new/" + name, std::ios::binary) << text;
    // The note ties a UID to a file name in new/. Each stream is a temporary, closed at the end of
    // its statement, so both files are complete before the retrieval starts.
    std::ofstream(target + "tmp/" + maildir_unique_name(1766000000, 2, dead, 2, host) + ",velkox-uids",
                  std::ios::binary)
        << "uid-2 " << name << "\n";
    FakeConnection f;
    Pop3Answers server(f, 3);
    // All three entries count: uid-1 is in the record already, uid-2 is taken over from the note,
    // and only message 3 is fetched. The empty tmp/ afterwards shows that the used note was
    // removed.
    EXPECT_EQ(retrieve(f, server, uidl_lines(3), target, RetrieveMode::keep, record), 3u) << f.message();
    EXPECT_EQ(server.sent("RETR"), std::vector<std::string>{"RETR 3"});
    EXPECT_EQ(record_lines(record), (std::vector<std::string>{"uid-1", "uid-2", "uid-3"}));
    EXPECT_EQ(checker.bodies_in_store().size(), 3u);
    EXPECT_EQ(TempFolderTest::names_in(target + "tmp"), std::vector<std::string>{});
}

// Ctrl-C while the call syncs a batch: it ends at once, with what it stored
// whole and recorded, and the handler that was there before (the
// interpreter's) hears of the signal.
int halts_heard = 0;
void hear_halt(int)
{
    ++halts_heard;
}

TEST_F(RetrieveList, AHaltEndsTheCallBetweenTwoSteps)
{
    struct sigaction hearing {}, before {};
    // Installed before the HaltWatch is made, so that the watch finds it as the earlier handler.
    // The one from before the test is put back at the end.
    hearing.sa_handler = hear_halt;
    sigemptyset(&hearing.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &hearing, &before), 0);
    struct Case {
        const char* what;
        RetrieveMode mode;
        bool at_first_sync;  // else when the first DELE is sent
    } cases[] = {
        {"while the first batch is synced, KEEP", RetrieveMode::keep, true},
        {"while the first batch is synced, DELETE", RetrieveMode::remove, true},
        {"as the first DELEs go out", RetrieveMode::remove, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        halts_heard = 0;
        const std::string target = in_dir(std::string("h") + std::to_string(&c - cases) + "/");
        const std::string record = target.substr(0, target.size() - 1) + ".uids";
        FakeConnection f;
        Pop3Answers server(f, 300);
        server.spacing_ms = 1;
        bool raised = false;
        std::size_t commands_at_halt = 0;
        // Raises one signal per case, however often the hooks fire, and notes how many commands
        // the server had by then. raise returns after the handler has run, so the halt is known
        // before the hook returns.
        auto halt = [&] {
            if (raised) return;
            raised = true;
            commands_at_halt = server.commands.size();
            std::raise(SIGINT);
        };
        at_sync = nullptr;
        if (c.at_first_sync)
            at_sync = [&](const std::string& path) {
                if (path.rfind(target + "tmp/", 0) == 0) halt();
            };
        else
            server.on_command = [&](const std::string& line) {
                if (line.rfind("DELE", 0) == 0) halt();
            };
        std::size_t k = 0;
        {
            // The watch lives just as long as the retrieval: halt_noted is asked while it exists,
            // and halts_heard is read once it is gone.
            platform::HaltWatch watch;
            k = retrieve(f, server, uidl_lines(300), target, c.mode, record);
            EXPECT_TRUE(platform::halt_noted());
        }
        // The lambda refers to this round's locals, so it is dropped before they go.
        at_sync = nullptr;
        ASSERT_TRUE(raised);
        EXPECT_EQ(halts_heard, 1);
        EXPECT_EQ(f.message(), std::string("-err interrupted by a signal") + '\0');
        EXPECT_EQ(checker.problems, std::vector<std::string>{});
        // Nothing more asked for after the halt was seen, but the commands of that flight.
        if (c.at_first_sync) {
            EXPECT_EQ(server.commands.size(), commands_at_halt);
        }
        EXPECT_LT(k, 300u);
        // What is stored is whole and recorded, and nothing else is.
        const std::set<std::string> stored = checker.bodies_in_store();
        EXPECT_FALSE(stored.empty());
        EXPECT_EQ(record_lines(record).size(), stored.size());
        for (const std::string& line : record_lines(record)) EXPECT_TRUE(stored.count(checker.body_of_uid[line])) << line;
        // Only in keep mode does storing a message finish it. In remove mode messages can be
        // stored and recorded while their DELEs are still unanswered, so k may be lower than the
        // number stored.
        if (c.mode == RetrieveMode::keep) {
            EXPECT_EQ(k, stored.size());
        }
        EXPECT_EQ(names_in(target + "tmp"), std::vector<std::string>{});
    }
    sigaction(SIGINT, &before, nullptr);
}

}  // namespace
}  // namespace velkox
