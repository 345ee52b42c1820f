/*
 * Checks the sending of a mail file with XTND XMIT: the announcement, the encoded body and the
 * server's verdict. Most tests write a temporary file, tell the FakeConnection's server what to
 * answer or when to fail, run transmit_mail_file, and compare the bytes received and the message
 * left behind. The tests of the body also drive MailEncoder directly through convert_all, so the
 * result may not depend on how the input is cut up. Times are those of the fake clock, so long
 * waits cost nothing.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <sys/stat.h>

#include "fake_platform.h"
#include "temp_file_test_base.h"
#include "mailfiles/mail_encoder.h"
#include "pop3/transmit.h"
#include "package/hand_back.h"

namespace velkox {
namespace {

using namespace std::string_literals;
using testing::FakeConnection;

const std::string kAnnounce = "XTND XMIT\r\n";

// What the encoder produces with XTND XMIT's rule for file, fed in pieces
// of piece bytes.
std::string convert_all(const std::string& file, std::size_t piece)
{
    MailEncoder encoder(Framing::data, LineEnds::xtnd_xmit);
    std::string wire;
    std::size_t pos = 0;
    // Two Ctrl-Z can end the mail before the file does, so the loop asks the encoder too. It moves
    // on by what encode took, which may be less than it was offered.
    while (pos < file.size() && !encoder.mail_ended()) {
        const std::size_t before = wire.size();
        const std::size_t n = std::min(piece, file.size() - pos);
        const std::size_t taken = encoder.encode(std::string_view(file).substr(pos, n), wire);
        // The bound holds for each call by itself and is reckoned from the bytes taken, not those
        // offered.
        EXPECT_LE(wire.size() - before, MailEncoder::max_encoded_size(taken));
        pos += taken;
    }
    // Needed after an early end as well: it closes an open line and adds the end line, so "last"
    // becomes "last", CR LF, ".", CR LF.
    encoder.finish(wire);
    return wire;
}

class Transmit : public testing::TempFileTest {
protected:
    Transmit() : TempFileTest("mail.txt") {}

    // Sends the file to a server that accepts XTND XMIT and answers the body
    // with verdict; returns the body as it went on the wire.
    std::string sent_body(const std::string& file, const std::string& verdict = "+OK sent\r\n")
    {
        write_file(file);
        FakeConnection f;
        f.server().answer(kAnnounce, "+OK send it\r\n");
        // For an empty file the body is only ".", CR LF. The CR LF in front of the dot is then the
        // one that ends the announcement.
        f.server().answer("\r\n.\r\n", verdict);
        bool ok = transmit_mail_file(*f.conn, path.c_str());
        EXPECT_TRUE(ok);
        EXPECT_EQ(f.server().received.substr(0, kAnnounce.size()), kAnnounce);
        return f.server().received.substr(kAnnounce.size());
    }

};

TEST_F(Transmit, FileIsSentWithCrLfStuffedDotsAndTheEndLine)
{
    const std::string lf = "Subject: x\n\n.hidden\nend\n";
    const std::string crlf = "Subject: x\r\n\r\n.hidden\r\nend\r\n";
    const std::string expected = "Subject: x\r\n\r\n..hidden\r\nend\r\n.\r\n";
    // Ctrl-Z is dropped and ends a chunk, and a chunk with nothing in it ends the mail. In "A",
    // LF, Ctrl-Z, "B" both chunks hold something, so B is sent; with a second Ctrl-Z before B the
    // chunk between them is empty and B is not. A CR does not count as content. The literals are
    // split before B because B is a hex digit and would join the \x1a escape, and the NUL case
    // needs the s suffix to keep what follows the NUL.
    struct Case {
        const char* what;
        std::string file, wire;
    } cases[] = {
        {"LF line ends", lf, expected},
        {"CR LF line ends, same bytes on the wire", crlf, expected},
        {"CR anywhere is dropped", "Sub\rject: x\r\r\n\n.hid\rden\nend\n\r", expected},
        {"no final line end", "last", "last\r\n.\r\n"},
        {"empty file", "", ".\r\n"},
        {"only a line end", "\n", "\r\n.\r\n"},
        {"dots in the middle not doubled", "a.b.\n", "a.b.\r\n.\r\n"},
        {"line of dots gets one more", "...\n.\n", "....\r\n..\r\n.\r\n"},
        {"Ctrl-Z ends a chunk only", "A\n\x1a" "B\n", "A\r\nB\r\n.\r\n"},
        {"two Ctrl-Z end the mail", "A\n\x1a\x1a" "B\n", "A\r\n.\r\n"},
        {"Ctrl-Z, CR, Ctrl-Z end the mail", "A\n\x1a\r\x1a" "B\n", "A\r\n.\r\n"},
        {"Ctrl-Z first ends the mail", "\x1a" "A\n", ".\r\n"},
        {"Ctrl-Z at the very end not sent", "A\n\x1a", "A\r\n.\r\n"},
        {"Ctrl-Z inside a line keeps the column", "A\x1a.B\n", "A.B\r\n.\r\n"},
        {"Ctrl-Z before a dot line", "A\n\x1a.B\n", "A\r\n..B\r\n.\r\n"},
        {"NUL is sent as it is", "a\0b\n"s, "a\0b\r\n.\r\n"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sent_body(c.file), c.wire);
        // Pieces of one byte part CR from LF and a dot from the line end before it, so the encoder
        // has to carry its state from call to call. 4096 takes each of these files in one piece.
        for (std::size_t piece : {1, 2, 3, 4096})
            EXPECT_EQ(convert_all(c.file, piece), c.wire) << "pieces of " << piece;
    }
}

TEST_F(Transmit, ChunkBoundaries)
{
    // The two full chunks differ in their last byte: full stops in mid-line, so a dot after it
    // stays single, while full_line ends with LF, so a dot after it is doubled.
    const std::string full(kXmitChunkSize, 'x');
    const std::string full_line = std::string(kXmitChunkSize - 1, 'x') + "\n";
    // 2,048 lines "abc" CR LF are 8,192 bytes once the CRs are gone
    std::string crlf_chunk;
    // These are 10,240 bytes in the file. If the CRs counted, 2,048 bytes would lie in a second
    // chunk, the Ctrl-Z would merely end that one, and "tail" would be sent. Counted without them
    // the second chunk is empty and the mail ends.
    for (int i = 0; i < 2048; ++i) crlf_chunk += "abc\r\n";
    std::string crlf_wire;
    for (int i = 0; i < 2048; ++i) crlf_wire += "abc\r\n";
    struct Case {
        const char* what;
        std::string file, wire;
    } cases[] = {
        {"dot line right after a chunk boundary", full_line + ".dot\n",
         std::string(kXmitChunkSize - 1, 'x') + "\r\n..dot\r\n.\r\n"},
        {"dot mid-line right after a chunk boundary", full + ".y\n", full + ".y\r\n.\r\n"},
        {"Ctrl-Z right after a full chunk ends the mail", full + "\x1amore\n", full + "\r\n.\r\n"},
        {"Ctrl-Z after a full chunk counted without CRs", crlf_chunk + "\x1atail\n", crlf_wire + ".\r\n"},
        {"CR then Ctrl-Z after a full chunk", full_line + "\r\x1atail\n",
         std::string(kXmitChunkSize - 1, 'x') + "\r\n.\r\n"},
        {"Ctrl-Z one byte before the chunk is full", full.substr(1) + "\x1a" + "z\n",
         full.substr(1) + "z\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string wire = sent_body(c.file);
        // Compared with == inside EXPECT_TRUE so that a failure prints the sizes and not thousands
        // of x.
        EXPECT_TRUE(wire == c.wire) << "wire differs, " << wire.size() << " bytes against " << c.wire.size();
        for (std::size_t piece : {1, 7, 8192, 100'000})
            EXPECT_TRUE(convert_all(c.file, piece) == c.wire) << "pieces of " << piece;
    }
}

TEST_F(Transmit, LargeFileMatchesLineByLineConversion)
{
    // A fixed seed makes the same file on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string file, wire;
    for (int i = 0; i < 20'000; ++i) {
        std::string line(random() % 120, 'a');
        // Picks from five characters, so about one line in five starts with a dot. There is no CR
        // or Ctrl-Z among them, which keeps the expected text a plain matter of line ends and
        // doubled dots.
        for (char& ch : line) ch = "ab. \t"[random() % 5];
        file += line + (random() % 2 ? "\r\n" : "\n");
        wire += (!line.empty() && line[0] == '.' ? "." : "") + line + "\r\n";
    }
    wire += ".\r\n";
    std::string sent = sent_body(file);
    EXPECT_TRUE(sent == wire) << sent.size() << " bytes sent, " << wire.size() << " expected";
}

TEST_F(Transmit, VerdictIsHandedBackWhateverItSays)
{
    write_file("hello\n");
    FakeConnection f;
    f.server().answer(kAnnounce, "+OK\r\n");
    f.server().answer("\r\n.\r\n", "-ERR rejected\r\n");
    // True although the server refused the mail: the result says that a verdict came, and the
    // verdict itself is in the outcome.
    ASSERT_TRUE(transmit_mail_file(*f.conn, path.c_str()));
    std::string storage(256, '#');
    RXSTRING r{storage.size(), storage.data()};
    hand_back_result(f.conn->outcome, TextForm::classic, r, true);
    // Here the space after the status word comes back as a hyphen. The length is taken from
    // strlength, as the storage is filled with '#' beyond the result.
    EXPECT_EQ(std::string(r.strptr, r.strlength), "-ERR-rejected");
}

TEST_F(Transmit, VerdictHasNoTimeLimit)
{
    write_file("hello\n");
    FakeConnection f;
    f.server().answer(kAnnounce, "+OK\r\n");
    // An hour on the fake clock, far beyond the 30,000 ms after which an unanswered announcement
    // gives up.
    f.server().send("+OK queued\r\n", 3'600'000);
    ASSERT_TRUE(transmit_mail_file(*f.conn, path.c_str()));
    EXPECT_STREQ(f.conn->message(), "+OK queued");
}

TEST_F(Transmit, RefusedAnnouncementSendsNoFile)
{
    write_file("hello\n");
    FakeConnection f;
    f.server().answer(kAnnounce, "-ERR not supported\r\n");
    ASSERT_FALSE(transmit_mail_file(*f.conn, path.c_str()));
    // Nothing may follow a refused announcement, since the server would read the mail's lines as
    // commands.
    EXPECT_EQ(f.server().received, kAnnounce);
    EXPECT_EQ(f.message(), "-ERR not supported");
}

TEST_F(Transmit, UnansweredAnnouncementTimesOut)
{
    write_file("hello\n");
    FakeConnection f;
    ASSERT_FALSE(transmit_mail_file(*f.conn, path.c_str()));
    EXPECT_EQ(f.server().received, kAnnounce);
    // The length is given so that the NUL at the end takes part in the comparison: 27 characters
    // and the NUL make 28.
    EXPECT_EQ(f.message(), std::string("-err Recv timed out (30000)\0", 28));
}

TEST_F(Transmit, ServerClosingInsteadOfVerdict)
{
    write_file("hello\n");
    FakeConnection f;
    f.server().answer(kAnnounce, "+OK\r\n");
    f.server().close_at(5000);
    ASSERT_FALSE(transmit_mail_file(*f.conn, path.c_str()));
    // The whole mail went out, end line included, yet the call fails because no verdict tells what
    // became of it.
    EXPECT_EQ(f.server().received, kAnnounce + "hello\r\n.\r\n");
    EXPECT_EQ(f.message(), std::string("-err Connection closed by server(Mail XMIT FAILED)\0", 51));
}

TEST_F(Transmit, SendFailureDuringTheBody)
{
    write_file(std::string(3 * kXmitChunkSize, 'b'));
    for (int succeeding : {1, 2, 4}) {  // the announcement, chunks, the end line
        SCOPED_TRACE(succeeding);
        FakeConnection f;
        f.server().answer(kAnnounce, "+OK\r\n");
        f.server().fail_send_with = 32;
        f.server().sends_before_failure = succeeding;
        ASSERT_FALSE(transmit_mail_file(*f.conn, path.c_str()));
        EXPECT_EQ(f.message(), std::string("-err Send failed\0", 17));
        // Each chunk is a send of its own after the announcement. With 1 send succeeding no chunk
        // arrives, with 2 one does, and with 4 all three do and the end line fails.
        EXPECT_EQ(f.server().received.size(), kAnnounce.size() + (succeeding - 1) * kXmitChunkSize);
    }
}

TEST_F(Transmit, MissingFileSendsNothing)
{
    FakeConnection f;
    const std::string missing = dir + "/absent.txt";
    ASSERT_FALSE(transmit_mail_file(*f.conn, missing.c_str()));
    EXPECT_EQ(f.message(), "-err cannot open mail file " + missing + '\0');
    EXPECT_EQ(f.server().received, "");
    // No wait took place, so the file is opened before the server is involved at all.
    EXPECT_EQ(f.server().waits, 0);
}

TEST_F(Transmit, WhatIsNotARegularFileIsRefusedBeforeAnythingIsSent)
{
    // A folder opens on Linux and a FIFO without a writer would block in open().
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    for (const std::string& file : {dir, path, std::string("/dev/null")}) {
        SCOPED_TRACE(file);
        FakeConnection f;
        // The server would accept, so an announcement sent too early would show in what it
        // received and not as a timeout.
        f.server().answer(kAnnounce, "+OK\r\n");
        ASSERT_FALSE(transmit_mail_file(*f.conn, file.c_str()));
        EXPECT_EQ(f.message(), "-err cannot open mail file " + file + '\0');
        EXPECT_EQ(f.server().received, "");
    }
}

TEST_F(Transmit, ReadErrorStopsTheTransfer)
{
    // a regular file whose reading fails: /proc/self/mem at offset 0 gives EIO
    FakeConnection f;
    f.server().answer(kAnnounce, "+OK\r\n");
    ASSERT_FALSE(transmit_mail_file(*f.conn, "/proc/self/mem"));
    EXPECT_EQ(f.message(), std::string("-err File I/O error when sending mail\0", 38));
    // The error shows only on reading, when the announcement is already out. No end line may
    // follow, or the server would take the broken mail for a complete one.
    EXPECT_EQ(f.server().received, kAnnounce);
}

TEST_F(Transmit, WithoutASocketNothingIsSent)
{
    write_file("hello\n");
    Connection never;
    EXPECT_FALSE(transmit_mail_file(never, path.c_str()));
    EXPECT_EQ(testing::recorded(never), std::string("-err Send failed\0", 17));
}

// A server that stops reading while the mail goes out holds the call only
// until the send limit.
TEST_F(Transmit, StalledServerEndsTheSendAtItsLimit)
{
    write_file(std::string(1 << 20, 'x') + "\n");
    FakeConnection f;
    f.conn->limits.send_ms = 7'000;
    f.server().answer(kAnnounce, "+OK\r\n");
    f.server().stops_reading_after = 100'000;
    ASSERT_FALSE(transmit_mail_file(*f.conn, path.c_str()));
    EXPECT_EQ(f.message(), std::string("-err Send timed out (7000)\0", 27));
    // The clock stands at the limit exactly, so the send gave up after one limit in all, counted
    // over the whole call.
    EXPECT_EQ(f.clock().now, 7'000);
    EXPECT_EQ(f.server().received.size(), 100'000u);
}

}  // namespace
}  // namespace velkox
