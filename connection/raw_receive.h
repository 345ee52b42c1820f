// Hands a script whatever the server sent, unchanged.
#pragma once

#include <cstddef>

#include "connection/connection.h"

namespace velkox {

struct RawReceive {
    enum Status { data, nothing, failed } status;
    // With data: that many bytes at the start of the connection buffer.
    std::size_t size = 0;
};

// Waits up to the raw receive's limit (two minutes) for data and receives
// what is ready. A server that has closed the connection gives nothing at
// once. A failure leaves its message in the connection buffer.
RawReceive receive_raw(Connection& conn);

}  // namespace velkox
