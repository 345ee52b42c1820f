/*
 * Checks how one entry of a retrieval list is read: a message number, optionally followed by a
 * UID. parse_list_entry returns null and fills the entry, or returns the reason for its refusal
 * and leaves the entry as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "mailfiles/retrieval_list.h"

namespace velkox {
namespace {

// Spaces and tabs may surround both parts, leading zeros are dropped, and a missing UID becomes an
// empty one. The highest number and a UID of 70 characters are the last values accepted.
TEST(RetrievalList, ReadsANumberAndAnOptionalUid)
{
    struct Case {
        std::string text;
        std::uint32_t number;
        std::string uid;
    } cases[] = {
        {"7", 7, ""},
        {"7 AbC123", 7, "AbC123"},
        {"  7\t AbC123 \t", 7, "AbC123"},
        {"007", 7, ""},
        {"2147483647", 2147483647u, ""},
        {"1 !~", 1, "!~"},
        {"3 " + std::string(70, 'u'), 3, std::string(70, 'u')},
        {"12 x", 12, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ListEntry entry;
        ASSERT_EQ(parse_list_entry(c.text, entry), nullptr);
        EXPECT_EQ(entry.number, c.number);
        EXPECT_EQ(std::string(entry.uid), c.uid);
    }
}

// Digits too many for the type are reported as out of range and do not wrap round to a valid
// number. Only space and tab separate, so the newline in "7\n" counts as part of the number and
// the CR in "7 AbC\r" as part of the UID.
TEST(RetrievalList, RefusesAnythingElseWithAReason)
{
    struct Case {
        std::string text, reason;
    } cases[] = {
        {"", "entry is empty"},
        {" \t ", "entry is empty"},
        {"0", "message number is out of range 1 to 2147483647"},
        {"2147483648", "message number is out of range 1 to 2147483647"},
        {"99999999999999999999999", "message number is out of range 1 to 2147483647"},
        {"+7", "message number is not a whole number"},
        {"-7", "message number is not a whole number"},
        {"7.0", "message number is not a whole number"},
        {"x7", "message number is not a whole number"},
        {"7x AbC", "message number is not a whole number"},
        {"AbC 7", "message number is not a whole number"},
        {"7 AbC 8", "entry has more than a number and a UID"},
        {"7 " + std::string(71, 'u'), "UID is longer than 70 characters"},
        {"7 Ab\x7f", "UID has a character outside 0x21 to 0x7E"},
        {"7 Ab\xc3\xa9", "UID has a character outside 0x21 to 0x7E"},
        {std::string("7 Ab\0c", 6), "UID has a character outside 0x21 to 0x7E"},
        {"7 AbC\r", "UID has a character outside 0x21 to 0x7E"},
        {"7\n", "message number is not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled beforehand, so that a refusal that wrote to the entry would show.
        ListEntry entry{99, "kept"};
        const char* reason = parse_list_entry(c.text, entry);
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(std::string(reason), c.reason);
        EXPECT_EQ(entry.number, 99u);  // untouched
        EXPECT_EQ(entry.uid, "kept");
    }
}

// Space and 0x7F lie just outside the two ends of the allowed range, and '~' is its last
// character.
TEST(RetrievalList, UidsAreOneToSeventyVisibleCharacters)
{
    EXPECT_TRUE(is_valid_uid("a"));
    EXPECT_TRUE(is_valid_uid(std::string(70, '~')));
    EXPECT_FALSE(is_valid_uid(""));
    EXPECT_FALSE(is_valid_uid(std::string(71, 'a')));
    EXPECT_FALSE(is_valid_uid("a b"));
    EXPECT_FALSE(is_valid_uid("\x20"));
    EXPECT_FALSE(is_valid_uid("\x7f"));
}

}  // namespace
}  // namespace velkox
