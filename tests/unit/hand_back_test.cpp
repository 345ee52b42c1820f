/*
 * Checks how results reach the caller's RXSTRING: which text conversion applies, when the caller's
 * buffer is used and when a block is allocated instead. The fixture supplies a buffer full of
 * garbage, the hand-back call fills or replaces it, and the test compares the text, the pointer
 * and the recorded allocation requests. The allocator's records are static, so they are reset
 * after each test and, where a loop needs fresh counts, inside it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pop3/reply_reader.h"
#include "fake_platform.h"
#include "package/hand_back.h"

namespace velkox {
namespace {

using testing::FakeConnection;

// Stands in for the interpreter's allocator: records every request and can
// be told to fail. Blocks are freed by the fixture.
struct RecordingAllocator {
    static inline std::vector<std::size_t> sizes;
    static inline std::vector<void*> blocks;
    static inline bool fail = false;

    static void* allocate(std::size_t size)
    {
        // Recorded before the failure check, so a refused request can still be checked for its
        // size.
        sizes.push_back(size);
        if (fail) return nullptr;
        void* block = std::malloc(size);
        std::memset(block, 0x5A, size);  // garbage, so that missing zeroing shows
        blocks.push_back(block);
        return block;
    }
    static void reset()
    {
        for (void* b : blocks) std::free(b);
        blocks.clear();
        sizes.clear();
        // Needed because the flag is static: left set by one test, it would fail allocations in
        // the next one run in the same process.
        fail = false;
    }
};

class HandBack : public ::testing::Test {
protected:
    void TearDown() override { RecordingAllocator::reset(); }

    // A caller buffer of the given capacity, filled with garbage.
    RXSTRING caller(std::size_t capacity)
    {
        // The buffer is shared by the whole fixture, so a new call overwrites what an earlier
        // RXSTRING points to. Finish checking one result before asking for the next buffer.
        storage.assign(capacity, '#');
        RXSTRING r;
        r.strptr = storage.data();
        // On the way in strlength carries the buffer's capacity; after a hand-back it is the
        // length of the result.
        r.strlength = capacity;
        return r;
    }
    // Goes by strlength rather than by a terminator, so embedded and trailing NULs take part in
    // the comparisons.
    static std::string text(const RXSTRING& r) { return std::string(r.strptr, r.strlength); }

    // An outcome whose text is the first length characters of message; a
    // length one past the text marks a text of the library's own.
    static Outcome outcome_of(const std::string& message, int length)
    {
        auto size = static_cast<std::size_t>(length);
        // For the 27 characters of "-err Recv timed out (30000)" and length 28, substr stops at 27
        // and the flag becomes true. For "-a b c" and length 3 the text is "-a " and the flag
        // stays false.
        return Outcome{Verdict::accepted, message.substr(0, size), size > message.size(), {}};
    }

    std::string storage;
};

// The first character matters as well as the outcome. Text starting with '-' gets its spaces
// dashed even on success and gains no prefix; a failure without that '-' gets "-err " in front
// first. Other successful text passes unchanged. The verdict inside the outcome is the same in
// every case, so the flag passed separately makes the difference here.
TEST_F(HandBack, ConvertsTheMessageByOutcomeAndFirstCharacter)
{
    using namespace std::string_literals;
    // 1,504 characters in all. The 1,023 quoted are "bad " and 1,019 of the x's, which is where
    // the expected count comes from.
    const std::string long_failure = "bad " + std::string(1500, 'x');
    struct Case {
        const char* what;
        std::string message;
        int length;
        bool outcome;
        std::string expected;
    } cases[] = {
        {"reply as it came", "+OK 2 320", 9, true, "+OK 2 320"},
        {"accepted reply keeps spaces", "hello there", 11, true, "hello there"},
        {"refusal: dashes, no NUL", "-ERR no such message", 20, false, "-ERR-no-such-message"},
        {"refusal with success outcome still dashed", "-ERR x y", 8, true, "-ERR-x-y"},
        {"failure gets prefix", "user id not accepted: -ERR bad", 30, false,
         "-err-user-id-not-accepted:--ERR-bad"},
        {"failure quotes at most 1,023 characters", long_failure, 1504, false,
         "-err-bad-" + std::string(1019, 'x')},
        {"library message with NUL counted", "-err Recv timed out (30000)", 28, false,
         "-err-Recv-timed-out-(30000)\0"s},
        {"a refusal's text is cut to its recorded length", "-a b c", 3, false, "-a-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RXSTRING r = caller(4096);
        hand_back_result(outcome_of(c.message, c.length), TextForm::classic, r, c.outcome,
                         RecordingAllocator::allocate);
        EXPECT_EQ(text(r), c.expected);
        EXPECT_EQ(r.strptr, storage.data());
    }
}

// A server's line may hold a NUL: the reply reader keeps it inside the line,
// and the classic hand-back turns spaces into dashes only up to it, as a
// C string would end there.
TEST_F(HandBack, ServerLineIsDashedOnlyUpToItsFirstNul)
{
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string sent;
        bool outcome;
        std::string expected;
    } cases[] = {
        {"refusal", "-ERR a b\0c d\r\n"s, false, "-ERR-a-b\0c d"s},
        {"refusal with the NUL first", "-\0ERR x y\r\n"s, false, "-\0ERR x y"s},
        {"refusal read as a success", "-ERR a\0 b\r\n"s, true, "-ERR-a\0 b"s},
        {"acceptance keeps its spaces", "+OK a b\0c d\r\n"s, true, "+OK a b\0c d"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConnection f;
        f.server().send(c.sent);
        ASSERT_TRUE(read_reply_line(*f.conn));
        // Only the CRLF is missing from the length; the NUL and what follows it count. The first
        // case sends 14 bytes and records 12.
        ASSERT_EQ(f.conn->length(), static_cast<int>(c.sent.size()) - 2);
        RXSTRING r = caller(256);
        hand_back_result(f.conn->outcome, TextForm::classic, r, c.outcome, RecordingAllocator::allocate);
        EXPECT_EQ(text(r), c.expected);
    }
}

TEST_F(HandBack, NotConnectedTextEndsInItsNul)
{
    RXSTRING r = caller(256);
    hand_back_not_connected(TextForm::classic, r);
    // The classic form has 41 characters and counts its NUL, giving 42; the readable form below
    // keeps its spaces and has no NUL in its length.
    EXPECT_EQ(text(r), std::string("-err-VelkoConnect-has-not-been-called-yet\0", 42));
    RXSTRING readable = caller(256);
    hand_back_not_connected(TextForm::readable, readable);
    EXPECT_EQ(text(readable), "-err VelkoConnect has not been called yet");
}

TEST_F(HandBack, CallerBufferHoldsAtMostCapacityMinusTwo)
{
    const std::size_t capacity = 256;
    // With a capacity of 256, 254 characters are the most that stay in the caller's buffer; 255,
    // 256 and 556 each need a block.
    for (std::size_t n : {capacity - 2, capacity - 1, capacity, capacity + 300}) {
        SCOPED_TRACE(n);
        // Frees the previous pass's block and clears the sizes, so the checks below see this pass
        // alone.
        RecordingAllocator::reset();
        std::string message = "+" + std::string(n - 1, 'a');
        RXSTRING r = caller(capacity);
        hand_back_result(outcome_of(message, static_cast<int>(n)), TextForm::classic, r, true,
                         RecordingAllocator::allocate);
        ASSERT_EQ(text(r), message);
        if (n == capacity - 2) {
            EXPECT_EQ(r.strptr, storage.data());
            EXPECT_EQ(storage[n], '\0');  // n + 1 bytes zeroed
            EXPECT_TRUE(RecordingAllocator::sizes.empty());
        } else {
            EXPECT_NE(r.strptr, storage.data());
            // One request with a byte for the terminator: 255 characters ask for 256.
            EXPECT_EQ(RecordingAllocator::sizes, std::vector<std::size_t>{n + 1});
            // The block came filled with 0x5A, so a NUL here must have been written by the
            // hand-back. It lies just past strlength.
            EXPECT_EQ(r.strptr[n], '\0');
            EXPECT_EQ(storage[0], '\0');  // the caller's buffer was emptied
        }
    }
}

TEST_F(HandBack, AllocationFailureLeavesEmptyResult)
{
    RecordingAllocator::fail = true;
    RXSTRING r = caller(100);
    hand_back_result(outcome_of("+" + std::string(999, 'a'), 1000), TextForm::classic, r, true,
                     RecordingAllocator::allocate);
    EXPECT_EQ(r.strlength, 0u);
    // After the refused request the result still points to the caller's buffer, now empty, and not
    // to null.
    EXPECT_EQ(r.strptr, storage.data());
    EXPECT_EQ(storage[0], '\0');
    EXPECT_EQ(RecordingAllocator::sizes, std::vector<std::size_t>{1001});
}

// Unlike text results, raw bytes may fill the caller's buffer completely, with no room kept for a
// terminator. The four blocks try room to spare, an exact fit, one byte too many and a failed
// allocation.
TEST_F(HandBack, BytesFitUpToTheFullCapacity)
{
    const std::size_t capacity = 64;
    std::string data("-ERR x\r\n\0tail", 13);
    // The 13 bytes above, with their spaces, CRLF and NUL, are padded with dashes to 64.
    data.resize(capacity, '-');
    {
        RXSTRING r = caller(capacity + 10);
        hand_back_bytes(r, data.data(), capacity, RecordingAllocator::allocate);
        EXPECT_EQ(text(r), data);  // no conversion of any kind
        EXPECT_EQ(r.strptr, storage.data());
        EXPECT_EQ(storage.substr(capacity), std::string(10, '\0'));  // whole buffer zeroed
    }
    {
        RXSTRING r = caller(capacity);
        hand_back_bytes(r, data.data(), capacity, RecordingAllocator::allocate);
        EXPECT_EQ(text(r), data);
        EXPECT_EQ(r.strptr, storage.data());
        EXPECT_TRUE(RecordingAllocator::sizes.empty());
    }
    {
        std::string more = data + "!";
        RXSTRING r = caller(capacity);
        hand_back_bytes(r, more.data(), more.size(), RecordingAllocator::allocate);
        EXPECT_EQ(text(r), more);
        EXPECT_NE(r.strptr, storage.data());
        // 65 bytes do not fit in 64, so 66 are requested: the data and a terminator.
        EXPECT_EQ(RecordingAllocator::sizes, std::vector<std::size_t>{capacity + 2});
        EXPECT_EQ(r.strptr[more.size()], '\0');
    }
    {
        RecordingAllocator::fail = true;
        RXSTRING r = caller(4);
        hand_back_bytes(r, data.data(), data.size(), RecordingAllocator::allocate);
        EXPECT_EQ(r.strlength, 0u);
        EXPECT_EQ(storage[0], '\0');
    }
}

TEST_F(HandBack, FlagIsOneCharacter)
{
    for (bool flag : {true, false}) {
        RXSTRING r = caller(256);
        set_flag_result(r, flag);
        EXPECT_EQ(text(r), flag ? "1" : "0");
        // The single character goes into the caller's own buffer; set_flag_result takes no
        // allocator.
        EXPECT_EQ(r.strptr, storage.data());
    }
}

TEST_F(HandBack, EmptyResult)
{
    RXSTRING r = caller(16);
    set_empty_result(r);
    EXPECT_EQ(r.strlength, 0u);
    // The length alone makes the result empty, but the first byte is cleared too, so the garbage
    // cannot be read as a C string.
    EXPECT_EQ(storage[0], '\0');
}

}  // namespace
}  // namespace velkox
