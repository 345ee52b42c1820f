// Hands a script whatever the server sent, unchanged.
#pragma once

#include <cstddef>
#include <string>

#include "connection/connection.h"

namespace velkox {

struct RawReceive {
    enum Status { data, nothing, failed } status;
    // With data: the bytes, at most kBufferCapacity of them: one call never
    // hands back more, however much the server sends.
    std::string bytes;
};

// Waits up to the raw receive's limit (two minutes) for data and takes what
// is ready. A server that has closed the connection gives nothing at once.
// A failure leaves its message.
RawReceive receive_raw(Connection& conn);

}  // namespace velkox
