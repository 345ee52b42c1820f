// Filling in the caller's result string.
#pragma once

#include <cstddef>

#include "connection/connection.h"
#include "platform/rexx_api.h"

namespace velkox {

// The fixed results "1" and "0": one character in the caller's buffer.
void set_flag_result(RXSTRING& result, bool flag);

// The empty string.
void set_empty_result(RXSTRING& result);

// Turns the connection message into the caller's result: a failure that is
// not yet an error text gets "-err " before it; in an error text or a
// failure every space becomes "-". The recorded length decides how many
// bytes are handed back, so a library message ends in its NUL. Results that
// do not fit the caller's buffer go into memory that the interpreter frees.
void hand_back_result(Connection& conn, RXSTRING& result, bool outcome,
                      platform::ResultAllocator allocate = platform::allocate_result_memory);

// Hands back the message as it stands (a failure that is already an error
// text, such as a failed close): its spaces become "-" when it begins with "-".
void hand_back_message(Connection& conn, RXSTRING& result,
                       platform::ResultAllocator allocate = platform::allocate_result_memory);

// What an exception that reached the interface hands back: "-err <function>
// failed: <what>", in the form of the library's own failure texts.
void hand_back_internal_failure(RXSTRING& result, const char* function, const char* what);

// What VelkoDelay hands back when a signal cut its pause short.
void hand_back_pause_interrupted(RXSTRING& result);

// Hands back size bytes exactly as they are (received data).
void hand_back_bytes(RXSTRING& result, const char* bytes, std::size_t size,
                     platform::ResultAllocator allocate = platform::allocate_result_memory);

}  // namespace velkox
