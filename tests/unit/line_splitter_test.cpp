/*
 * Checks how LineSplitter cuts a byte stream into lines, whatever the size of the pieces the bytes
 * arrive in. lines_of runs the loop the splitter needs: feed takes bytes up to the end of one
 * line, complete tells that the line is ready, and next_line clears it before more is taken. The
 * other tests look at single feed calls, at overlong lines and at the pop3_status way to end a
 * line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/line_splitter.h"

namespace velkox {
namespace {

// Every line the splitter finds in bytes fed in pieces of the given size.
std::vector<std::string> lines_of(const std::string& bytes, std::size_t piece, std::size_t capacity = 100)
{
    LineSplitter splitter(capacity, LineSplitter::Ends::lf);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::string_view chunk = std::string_view(bytes).substr(at, piece);
        const std::size_t used = splitter.feed(chunk);
        // feed stops at a line end inside the chunk, so only the bytes it took are skipped. With
        // "250 a\r\n354 b\r\n" in one piece it takes 7, and the next round starts at "354".
        at += used;
        if (!splitter.complete()) continue;
        lines.push_back(splitter.line() + (splitter.too_long() ? "+" : ""));
        splitter.next_line();
    }
    return lines;
}

TEST(LineSplitter, LfEndsALineAndACrBeforeItIsDroppedInPiecesOfAnySize)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF", "250 a\r\n354 b\r\n", {"250 a", "354 b"}},
        {"LF alone", "250 a\n354 b\n", {"250 a", "354 b"}},
        {"a lone CR is text", "250 a\rb\r\n", {"250 a\rb"}},
        {"two CRs, one dropped", "250 a\r\r\n", {"250 a\r"}},
        {"an empty line", "\r\n\n", {"", ""}},
        {"no line end yet", "250 a", {}},
        {"too long: cut, marked, read to its LF", std::string(120, 'x') + "\r\n250 b\n",
         {std::string(100, 'x') + "+", "250 b"}},
        {"exactly the capacity before CR LF", std::string(100, 'y') + "\r\n", {std::string(100, 'y')}},
    };
    // Pieces of one byte part each CR from its LF; pieces of 1000 hold the whole input.
    for (const Case& c : cases) {
        for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(lines_of(c.bytes, piece), c.lines);
        }
    }
}

TEST(LineSplitter, TakesNothingAfterTheEndOfItsLine)
{
    LineSplitter splitter(100, LineSplitter::Ends::lf);
    EXPECT_EQ(splitter.feed("250 a\r\n354"), 7u);
    EXPECT_TRUE(splitter.complete());
    EXPECT_EQ(splitter.feed("354"), 0u);
    splitter.next_line();
    EXPECT_FALSE(splitter.started());
    EXPECT_EQ(splitter.feed("354"), 3u);
    EXPECT_TRUE(splitter.started());
    EXPECT_FALSE(splitter.complete());
}

TEST(LineSplitter, TooLongIsKnownBeforeTheLineEnds)
{
    LineSplitter splitter(4, LineSplitter::Ends::lf);
    splitter.feed("12345");
    EXPECT_TRUE(splitter.too_long());
    EXPECT_FALSE(splitter.complete());
    EXPECT_EQ(splitter.line(), "1234");
}

// Two line-end characters of either kind finish the line, side by side or not, and the text stops
// at the first. "+OK a\rb\r" is complete after 8 bytes with "+OK a"; the b is dropped.
TEST(LineSplitter, Pop3StatusLineIsCompleteAfterTwoLineEndCharacters)
{
    struct Case {
        std::string bytes;
        bool complete;
        std::size_t used;
        std::string line;
    } cases[] = {
        {"+OK\r\nnext", true, 5, "+OK"},
        {"+OK\n", false, 4, "+OK"},
        {"+OK a\rb\r", true, 8, "+OK a"},
        {"+OK\n\n", true, 5, "+OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        LineSplitter splitter(100, LineSplitter::Ends::pop3_status);
        EXPECT_EQ(splitter.feed(c.bytes), c.used);
        EXPECT_EQ(splitter.complete(), c.complete);
        EXPECT_EQ(splitter.line(), c.line);
    }
}

}  // namespace
}  // namespace velkox
