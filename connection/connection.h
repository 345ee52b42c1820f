// The one mail connection of a process: its socket, the connection buffer
// and the recorded length of the connection message. Every operation
// reports failure as an outcome flag plus a message left in the buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string_view>

#include "connection/waits.h"
#include "platform/platform.h"

namespace velkox {

constexpr int kBufferCapacity = 65'536;
// Where a message quotes another text (a server reply, an earlier message),
// at most this many of its characters are kept.
constexpr std::size_t kQuotedMax = 1023;

// The message's recorded length, and so what a script is handed back:
// texts the library makes end in their NUL (with_nul); a reply line from
// the server, and the "-err " form of a failure that had no error text,
// do not (without_nul).
enum class MessageLength { with_nul, without_nul };

struct Connection {
    // The socket; null means "no socket" (shown as -1, calls fail with EBADF).
    std::unique_ptr<platform::Transport> transport;
    // Set by the first connect of the process and never cleared: before it
    // there is no connection buffer and every operation fails at once.
    bool connect_called = false;
    // The recorded length of the message, and whether it counts a NUL.
    int length = 0;
    MessageLength length_rule = MessageLength::with_nul;
    // The limits of the waits for the server.
    WaitLimits limits;
    // Null means the real sockets and clock.
    platform::Platform* platform = nullptr;
    char buffer[kBufferCapacity] = {};

    // The buffer exists from the first connect on.
    int capacity() const { return connect_called ? kBufferCapacity : 0; }

    platform::Transport& socket();
    int socket_number() { return socket().number(); }
    platform::Platform& system();
    platform::Clock& clock() { return system().clock(); }

    char* message() { return buffer; }
    // The first kQuotedMax characters of the message.
    std::string_view quoted_message() const;
    void clear_message() { buffer[0] = '\0'; }

    // The one way to compose a message. Arguments may point into the buffer
    // (quoting the message it replaces); text that would not fit is cut.
    void compose(MessageLength rule, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A library message: compose(MessageLength::with_nul, ...).
    void set_message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The first line_length bytes of the buffer are a reply line.
    void set_reply_line(std::size_t line_length);
    // The reply line is line (not part of the buffer), cut to fit.
    void set_reply_line(std::string_view line);

    // Whether text of this many characters fits with room for CR LF and NUL.
    static constexpr bool fits(std::size_t characters) { return characters + 3 <= kBufferCapacity; }
    // Whether format, with its one "%s" replaced by an argument of this
    // length, fits.
    template <std::size_t N>
    static constexpr bool fits_with(const char (&)[N], std::size_t argument_length)
    {
        return fits(N - 1 - 2 + argument_length);
    }

private:
    void vcompose(MessageLength rule, const char* format, va_list args);
};

// The connection of this process.
Connection& process_connection();

// Replaces the message with "<label>: <the start of the message>", the form
// of a refused login step.
void quote_message(Connection& conn, const char* label);

// The messages shared by the operations.
void set_ioctl_failed(Connection& conn, int error);
void set_close_failed(Connection& conn, int error, int socket_number);

}  // namespace velkox
