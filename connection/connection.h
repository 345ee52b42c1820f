// The one mail connection of a process: its socket, the connection buffer
// and the recorded length of the connection message. Every operation
// reports failure as an outcome flag plus a message left in the buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/platform.h"

namespace velkox {

constexpr int kBufferCapacity = 65'536;

struct Connection {
    // The socket; null means "no socket" (shown as -1, calls fail with EBADF).
    std::unique_ptr<platform::Transport> transport;
    // Set by the first connect of the process and never cleared: before it
    // there is no connection buffer and every operation fails at once.
    bool buffer_allocated = false;
    int capacity = 0;
    int length = 0;
    // Null means the real sockets and clock.
    platform::Platform* platform = nullptr;
    char buffer[kBufferCapacity] = {};

    platform::Transport& socket();
    int socket_number() { return socket().number(); }
    platform::Platform& system();
    platform::Clock& clock() { return system().clock(); }

    char* message() { return buffer; }
    void clear_message() { buffer[0] = '\0'; }
    // Composes a library message; its recorded length counts the NUL.
    void set_message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Whether text of this many characters fits with room for CR LF and NUL.
    static bool fits(std::size_t characters) { return characters + 3 <= kBufferCapacity; }
};

// The connection of this process.
Connection& process_connection();

// How a wait for data ended.
enum class WaitStatus { data, timed_out, closed, query_failed };

struct WaitResult {
    WaitStatus status;
    long count = 0;  // bytes announced when status is data
    int error = 0;   // the system's error number when the query failed
};

// Asks the socket how many bytes are ready and, while none are, waits up to
// 500 ms for it to become readable before asking again. limit_ms < 0 waits
// without limit. With ask_at_limit the socket is asked once more when the
// limit is reached, before giving up. A socket that turns readable with no
// byte to read has been closed by the server.
WaitResult wait_for_data(Connection& conn, int limit_ms, bool ask_at_limit);

// The messages shared by the readers.
void set_ioctl_failed(Connection& conn, int error);
void set_recv_failed(Connection& conn, long rc, int error);
void set_closed_by_server(Connection& conn);

}  // namespace velkox
