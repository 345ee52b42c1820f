#include "package/hand_back.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <string>

#include "connection/connection.h"

namespace velkox {

namespace {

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

// A library text of at most 255 characters, in the form the script chose
// for failure texts.
void hand_back_short_text(TextForm form, RXSTRING& result, const char* text, platform::ResultAllocator allocate)
{
    // No allocation on this path: it also serves when memory ran out.
    char copy[256];
    std::size_t size = std::min(std::strlen(text), sizeof copy - 1);
    std::memcpy(copy, text, size);
    copy[size] = '\0';
    if (form == TextForm::readable) {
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

void hand_back_result(const Outcome& outcome, TextForm form, RXSTRING& result, bool succeeded,
                      platform::ResultAllocator allocate)
{
    const bool accepted = succeeded && outcome.verdict == Verdict::accepted;
    const bool readable = form == TextForm::readable;
    ComposedText composed = compose_text(outcome);
    std::string text = readable && !composed.readable.empty() ? composed.readable : composed.text;
    bool with_nul = composed.library_text && !readable;
    if (!accepted && !text.starts_with('-')) {
        // A refusal quoted under a label, or a reply that did not satisfy
        // the operation: named as a failure, the quote kept short.
        std::string_view quoted(text.data(), std::min({text.size(), kQuotedMax, text.find('\0')}));
        text = "-err " + std::string(quoted);
        with_nul = false;
    }
    if (!readable && (!accepted || text.starts_with('-'))) turn_spaces_into_dashes(text.data(), text.size());
    if (with_nul) text.push_back('\0');
    copy_out(result, text.data(), text.size(), allocate);
}

void hand_back_not_connected(TextForm form, RXSTRING& result)
{
    Outcome not_connected;
    not_connected.verdict = Verdict::failed;
    not_connected.failure = Failure::not_connected;
    not_connected.details.subject = "VelkoConnect";
    hand_back_short_text(form, result, compose_text(not_connected).text.c_str(), platform::allocate_result_memory);
}

void hand_back_internal_failure(TextForm form, RXSTRING& result, const char* function, const char* what)
{
    Outcome failed;
    failed.verdict = Verdict::failed;
    failed.failure = Failure::internal_failure;
    failed.details.subject = function;
    failed.details.reason = what;
    hand_back_short_text(form, result, compose_text(failed).text.c_str(), platform::allocate_result_memory);
}

void hand_back_pause_interrupted(TextForm form, RXSTRING& result)
{
    Outcome interrupted;
    interrupted.verdict = Verdict::failed;
    interrupted.failure = Failure::pause_interrupted;
    hand_back_short_text(form, result, compose_text(interrupted).text.c_str(), platform::allocate_result_memory);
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
