#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailfiles/line_ends.h"

namespace velkox {
namespace {

// Feeds text in the pieces the split points make, then finishes.
std::string convert_in_pieces(CrlfToLf& converter, const std::string& text,
                              const std::vector<std::size_t>& splits)
{
    std::string out;
    std::size_t from = 0;
    std::vector<std::size_t> ends = splits;
    ends.push_back(text.size());
    for (std::size_t end : ends) {
        std::string piece = text.substr(from, end - from);
        std::string room(piece.size() + 1, '#');
        out.append(room.data(), converter.convert(piece.data(), piece.size(), room.data()));
        from = end;
    }
    char last[1];
    out.append(last, converter.finish(last));
    return out;
}

TEST(CrlfToLf, DropsTheCrBeforeEachLfWhereverThePiecesSplit)
{
    struct Case {
        std::string text, lf_text;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"\r\n\r\n", "\n\n"},
        {"lone\rcr\r\n", "lone\rcr\n"},  // a CR inside a line is line text
        {"two\r\r\n", "two\r\n"},
        {std::string("nul\0x\r\n", 7), std::string("nul\0x\n", 6)},
        {"end\r", "end\r"},  // held at the end, handed back by finish
        {"\r", "\r"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Every single split point, and every pair of them.
        for (std::size_t i = 0; i <= c.text.size(); ++i) {
            for (std::size_t j = i; j <= c.text.size(); ++j) {
                SCOPED_TRACE(testing::PrintToString(c.text) + " split at " + std::to_string(i) +
                             ", " + std::to_string(j));
                CrlfToLf converter;
                EXPECT_EQ(convert_in_pieces(converter, c.text, {i, j}), c.lf_text);
            }
        }
    }
}

TEST(CrlfToLf, StartsAfreshAfterFinish)
{
    CrlfToLf converter;
    EXPECT_EQ(convert_in_pieces(converter, "a\r", {}), "a\r");
    // The CR of the first message must not reach the second.
    EXPECT_EQ(convert_in_pieces(converter, "\nb\r\n", {}), "\nb\n");
}

}  // namespace
}  // namespace velkox
