#include "package/hand_back.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "connection/settings.h"

namespace velkox {

namespace {

constexpr char kNotConnected[] = "-err VelkoConnect has not been called yet";

// Points the result at n + 1 zeroed bytes of interpreter memory holding the
// n bytes; an allocation failure leaves the result empty.
void hand_back_allocated(RXSTRING& result, const char* bytes, std::size_t n,
                         platform::ResultAllocator allocate)
{
    set_empty_result(result);
    auto* block = static_cast<char*>(allocate(n + 1));
    if (!block) return;
    std::memset(block, 0, n + 1);
    std::memcpy(block, bytes, n);
    result.strptr = block;
    result.strlength = n;
}

void turn_spaces_into_dashes(char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length && text[i] != '\0'; ++i)
        if (text[i] == ' ') text[i] = '-';
}

// Copies n bytes into the caller's buffer when n + 1 is below its capacity.
void copy_out(RXSTRING& result, const char* text, std::size_t n, platform::ResultAllocator allocate)
{
    if (result.strptr && n + 1 < result.strlength) {
        std::memset(result.strptr, 0, n + 1);
        std::memcpy(result.strptr, text, n);
        result.strlength = n;
        return;
    }
    hand_back_allocated(result, text, n, allocate);
}

TextForm text_form()
{
    return process_settings().texts;
}

// A library text of at most 255 characters, in the form the script chose
// for failure texts.
void hand_back_short_text(RXSTRING& result, const char* text, platform::ResultAllocator allocate)
{
    // No allocation on this path: it also serves when memory ran out.
    char copy[256];
    std::size_t size = std::min(std::strlen(text), sizeof copy - 1);
    std::memcpy(copy, text, size);
    copy[size] = '\0';
    if (text_form() == TextForm::readable) {
        copy_out(result, copy, size, allocate);
        return;
    }
    turn_spaces_into_dashes(copy, size);
    copy_out(result, copy, size + 1, allocate);
}

}  // namespace

void set_flag_result(RXSTRING& result, bool flag)
{
    const char digit = flag ? '1' : '0';
    if (!result.strptr || result.strlength < 1) {
        hand_back_allocated(result, &digit, 1, platform::allocate_result_memory);
        return;
    }
    result.strptr[0] = digit;
    result.strlength = 1;
}

void set_empty_result(RXSTRING& result)
{
    if (result.strptr) result.strptr[0] = '\0';
    result.strlength = 0;
}

void hand_back_result(Connection& conn, RXSTRING& result, bool outcome,
                      platform::ResultAllocator allocate)
{
    if (!conn.connect_called) {
        hand_back_short_text(result, kNotConnected, allocate);
        return;
    }
    char* message = conn.message();
    if (message[0] != '-' && !outcome) {
        std::string_view original = conn.quoted_message();
        conn.compose(MessageLength::without_nul, "-err %.*s", static_cast<int>(original.size()),
                     original.data());
    }
    auto size = static_cast<std::size_t>(conn.length);
    if (text_form() == TextForm::readable) {
        if (conn.length_rule == MessageLength::with_nul && size > 0) --size;
    } else if (message[0] == '-' || !outcome) {
        turn_spaces_into_dashes(message, size);
    }
    copy_out(result, message, size, allocate);
}

void hand_back_message(Connection& conn, RXSTRING& result, platform::ResultAllocator allocate)
{
    hand_back_result(conn, result, true, allocate);
}

void hand_back_internal_failure(RXSTRING& result, const char* function, const char* what)
{
    char text[200];
    std::snprintf(text, sizeof text, "-err %s failed: %s", function, what);
    hand_back_short_text(result, text, platform::allocate_result_memory);
}

void hand_back_pause_interrupted(RXSTRING& result)
{
    hand_back_short_text(result, "-err Pause interrupted by a signal", platform::allocate_result_memory);
}

void hand_back_bytes(RXSTRING& result, const char* bytes, std::size_t size,
                     platform::ResultAllocator allocate)
{
    if (result.strptr && size <= result.strlength) {
        std::memset(result.strptr, 0, result.strlength);
        std::memcpy(result.strptr, bytes, size);
        result.strlength = size;
        return;
    }
    hand_back_allocated(result, bytes, size, allocate);
}

}  // namespace velkox
