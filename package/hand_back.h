// Filling in the caller's result string: the one place that turns an
// operation's outcome into the text a script sees.
#pragma once

#include <cstddef>

#include "connection/outcome.h"
#include "package/script_settings.h"
#include "platform/rexx_api.h"

namespace velkox {

// The fixed results "1" and "0": one character in the caller's buffer.
void set_flag_result(RXSTRING& result, bool flag);

// The empty string.
void set_empty_result(RXSTRING& result);

// Turns an outcome into the caller's result. An accepted reply goes back as
// it is. A refusal or failure gets "-err " before it unless it begins with
// "-"; in the CLASSIC form its spaces become "-" and a text of velkox's own
// that already began with "-" ends in a NUL; the READABLE form hands back
// the fuller text where there is one, spaces kept, no NUL. succeeded false
// makes an accepted outcome a refusal (a reply that did not satisfy the
// operation). Results that do not fit the caller's buffer go into memory
// that the interpreter frees.
void hand_back_result(const Outcome& outcome, TextForm form, RXSTRING& result, bool succeeded,
                      platform::ResultAllocator allocate = platform::allocate_result_memory);

// What a call before any VelkoConnect hands back.
void hand_back_not_connected(TextForm form, RXSTRING& result);

// What an exception that reached the interface hands back: "-err <function>
// failed: <what>", in the form of the library's own failure texts.
void hand_back_internal_failure(TextForm form, RXSTRING& result, const char* function, const char* what);

// What VelkoDelay hands back when a signal cut its pause short.
void hand_back_pause_interrupted(TextForm form, RXSTRING& result);

// Hands back size bytes exactly as they are (received data).
void hand_back_bytes(RXSTRING& result, const char* bytes, std::size_t size,
                     platform::ResultAllocator allocate = platform::allocate_result_memory);

}  // namespace velkox
