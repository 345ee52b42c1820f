#include "connection/raw_receive.h"

#include <algorithm>

namespace velkox {

RawReceive receive_raw(Connection& conn)
{
    if (!conn.buffer_allocated) return {RawReceive::failed};
    WaitResult wait = wait_for_data(conn, kRawLimitMs, false);
    switch (wait.status) {
    case WaitStatus::query_failed:
        set_ioctl_failed(conn, wait.error);
        return {RawReceive::failed};
    case WaitStatus::timed_out:
    case WaitStatus::closed:
        return {RawReceive::nothing};
    case WaitStatus::data:
        break;
    }
    std::size_t size = std::min(static_cast<std::size_t>(wait.count),
                                static_cast<std::size_t>(conn.capacity));
    platform::IoResult got = conn.socket().receive(conn.buffer, size);
    if (!got.ok()) {
        conn.set_message("-err sRecvData failed (error code %d)", got.error);
        return {RawReceive::failed};
    }
    if (got.value == 0) return {RawReceive::nothing};
    return {RawReceive::data, static_cast<std::size_t>(got.value)};
}

}  // namespace velkox
