/*
 * Checks that RetrievalScanner turns a mail reply into the same message text however the reply is
 * split on arrival. scan_cut runs one scanner over the pieces and returns what reached the sink,
 * whether an end was reported and in which piece. The table of replies goes through it whole, byte
 * by byte and with one or two cuts. The other tests cover the moment of completion, a very long
 * line and a call made after the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection/retrieval_scanner.h"

namespace velkox {
namespace {

using namespace std::string_literals;

struct StringSink final : ByteSink {
    // Appends by the given size, so a NUL in the text is kept and does not end it.
    void write(const char* data, std::size_t size) override { text.append(data, size); }
    std::string text;
};

struct Scan {
    std::string written;
    bool complete = false;
    // Stays 0 also when the reply never completes, so it tells something only while complete is
    // true.
    std::size_t completed_in_piece = 0;  // index of the piece that completed
};

// Feeds the reply in pieces cut at the given offsets.
Scan scan_cut(const std::string& reply, const std::vector<std::size_t>& cuts)
{
    RetrievalScanner scanner;
    StringSink sink;
    Scan s;
    std::size_t from = 0;
    // The cuts must rise and stay within the reply, because the piece length ends[i] - from is
    // unsigned and would wrap. Two equal cuts give an empty piece.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(reply.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        auto status = scanner.feed(reply.data() + from, ends[i] - from, sink);
        // Only the first end is recorded, yet feeding goes on, so text written after the end would
        // show up in the sink.
        if (status != RetrievalScanner::Status::more && !s.complete) {
            s.complete = true;
            s.completed_in_piece = i;
        }
        from = ends[i];
    }
    EXPECT_EQ(scanner.complete(), s.complete);
    s.written = sink.text;
    return s;
}

struct Case {
    const char* what;
    std::string reply;
    std::string written;
    bool complete;
};

const std::vector<Case>& cases()
{
    // A line starting with a single dot ends the message: a bare dot writes nothing, while ".x"
    // still writes "x". With two or more dots one is dropped and reading goes on. Entries holding
    // a NUL need the s suffix, since a std::string made from a plain literal stops at the first
    // NUL.
    static const std::vector<Case> all = {
        {"dot-stuffing undone", "+OK 120 octets\r\nSubject: hi\r\n\r\n..dots\r\n.\r\n",
         "Subject: hi\r\n\r\n.dots\r\n", true},
        {"several dots keep all but one", "+OK\r\n....\r\n.\r\n", "...\r\n", true},
        {"dot inside a line kept", "+OK\r\na.b\r\n.\r\n", "a.b\r\n", true},
        {"'.x' written and ends", "+OK\r\nfirst\r\n.x\r\nnever\r\n.\r\n", "first\r\nx\r\n", true},
        {"empty body", "+OK\r\n.\r\n", "", true},
        {"refusal ends the reply", "-ERR no such message\r\nnot a body\r\n.\r\n", "", true},
        {"refusal without its line end yet", "-ERR no such", "", false},
        {"unfinished message", "+OK\r\nline one\r\npart", "line one\r\npart", false},
        {"unfinished line keeps a trailing CR back", "+OK\r\nabc\r", "abc", false},
        {"lone CR kept", "+OK\r\na\rb\r\nc\r\r\n.\r\n", "a\rb\r\nc\r\r\n", true},
        {"NUL kept", "+OK\r\na\0b\r\n\0\r\n.\r\n"s, "a\0b\r\n\0\r\n"s, true},
        {"LF-only line ends", "+OK\nSubject: x\n\nbody\n..d\n.\n", "Subject: x\r\n\r\nbody\r\n.d\r\n", true},
        {"mixed line ends", "+OK\r\na\nb\r\n.\n", "a\r\nb\r\n", true},
        {"bytes after the end not looked at", "+OK\r\nm\r\n.\r\n+OK next\r\n..z\r\n", "m\r\n", true},
        {"'.' LF end then more", "+OK\r\n.\n.x\r\n", "", true},
        {"'.' CR then text is a last line", "+OK\r\n.\rq\r\n.\r\n", "\rq\r\n", true},
        {"'.' CR CR LF is a last line holding a CR", "+OK\r\n.\r\r\nz\r\n", "\r\r\n", true},
        {"'.' and NUL", "+OK\r\n.\0\r\nz\r\n"s, "\0\r\n"s, true},
        {"status line with CR alone inside", "+OK a\rb\r\nx\r\n.\r\n", "x\r\n", true},
        {"lone CR at line start", "+OK\r\n\rx\r\n.\r\n", "\rx\r\n", true},
        {"nothing after status line yet", "+OK 0 octets", "", false},
    };
    return all;
}

TEST(RetrievalScanner, OutputDoesNotDependOnWhereTheReplyIsCut)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const std::string& r = c.reply;
        Scan whole = scan_cut(r, {});
        ASSERT_EQ(whole.written, c.written);
        ASSERT_EQ(whole.complete, c.complete);
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < r.size(); ++i) every.push_back(i);
        Scan bytes = scan_cut(r, every);
        EXPECT_EQ(bytes.written, c.written) << "byte by byte";
        EXPECT_EQ(bytes.complete, c.complete) << "byte by byte";
        // Both loops include the two ends of the reply and b starts at a, so the first, middle and
        // last piece each get to be empty. A reply of 12 bytes gives 13 single cuts and 91 pairs.
        for (std::size_t a = 0; a <= r.size(); ++a) {
            Scan two = scan_cut(r, {a});
            ASSERT_EQ(two.written, c.written) << "cut at " << a;
            ASSERT_EQ(two.complete, c.complete) << "cut at " << a;
            for (std::size_t b = a; b <= r.size(); ++b) {
                Scan three = scan_cut(r, {a, b});
                ASSERT_EQ(three.written, c.written) << "cuts at " << a << ", " << b;
                ASSERT_EQ(three.complete, c.complete) << "cuts at " << a << ", " << b;
            }
        }
    }
}

TEST(RetrievalScanner, CompletesInThePieceHoldingTheLastLineEnd)
{
    const std::string reply = "+OK\r\nabc\r\n.\r\ngarbage";
    // The dot is at offset 10, so the last LF is at 12. A cut at 12 leaves that LF to the second
    // piece, and a cut at 13 puts it in the first.
    const std::size_t last_lf = reply.find(".\r\n") + 2;
    for (std::size_t a = 1; a < reply.size(); ++a) {
        Scan s = scan_cut(reply, {a});
        EXPECT_EQ(s.completed_in_piece, a <= last_lf ? 1u : 0u) << "cut at " << a;
    }
}

TEST(RetrievalScanner, LineLongerThanTheBufferIsWrittenWhole)
{
    std::string line(200'000, 'L');
    for (std::size_t i = 0; i < line.size(); i += 4099) line[i] = '\r';  // lone CRs too
    const std::string reply = "+OK\r\n" + line + "\r\nshort\r\n.\r\n";
    // pieces as large as one receive into the connection buffer can be
    std::vector<std::size_t> cuts;
    // The reply is 200017 bytes long, so the cuts fall at 65535, 131070 and 196605 and the long
    // line runs through all four pieces.
    for (std::size_t at = 65'535; at < reply.size(); at += 65'535) cuts.push_back(at);
    Scan s = scan_cut(reply, cuts);
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.written, line + "\r\nshort\r\n");
}

TEST(RetrievalScanner, FeedingAfterTheEndChangesNothing)
{
    RetrievalScanner scanner;
    StringSink sink;
    const std::string reply = "+OK\r\nx\r\n.\r\n";
    ASSERT_EQ(scanner.feed(reply.data(), reply.size(), sink), RetrievalScanner::Status::complete);
    // A well-formed body line, which would reach the sink if the scanner took up reading again.
    const std::string more = "y\r\n";
    EXPECT_EQ(scanner.feed(more.data(), more.size(), sink), RetrievalScanner::Status::complete);
    EXPECT_EQ(sink.text, "x\r\n");
}

}  // namespace
}  // namespace velkox
