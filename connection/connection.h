// One mail connection: its socket, the limits it was opened with, the
// bytes received ahead of what has been read, and the outcome of its last
// operation. The package holds one for POP3 and one for SMTP.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "connection/outcome.h"
#include "connection/trace.h"
#include "connection/waits.h"
#include "platform/platform.h"
#include "platform/sizes.h"

namespace velkox {

// The longest reply line kept, and the largest piece handed to a script by
// one raw receive.
constexpr int kBufferCapacity = 65'536;
// Where a message quotes another text (a server reply, an earlier message),
// at most this many of its characters are kept.
constexpr std::size_t kQuotedMax = 1023;

// Bytes received from the server and not yet read. Made on first use.
class ReadAhead {
public:
    static constexpr std::size_t kCapacity = kIoPiece;

    std::string_view pending() const { return {data_.get() + begin_, end_ - begin_}; }
    void consume(std::size_t n) { begin_ += n; }
    void clear() { begin_ = end_ = 0; }
    // Free room after the pending bytes (moved to the front first).
    char* room();
    std::size_t room_size() const { return kCapacity - end_; }
    void commit(std::size_t n) { end_ += n; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// What the trace may show of a line a script sends itself (npos: all of
// it), and whether the line starts an exchange of secrets.
struct ScriptSecrets {
    std::size_t (*shown)(std::string_view line);
    bool (*starts_exchange)(std::string_view line);
};

class Connection {
public:
    // The socket; null means "no socket" (shown as -1, calls fail with EBADF).
    std::unique_ptr<platform::Transport> transport;
    // Set by the first connect of the process and never cleared: before it
    // every operation fails at once (the entry points check it).
    bool connect_called = false;
    // The limits of the waits for the server, read at the connect.
    WaitLimits limits;
    // Null means the real sockets and clock.
    platform::Platform* platform = nullptr;
    // What the last operation said.
    Outcome outcome;
    ReadAhead read_ahead;
    // The protocol trace, when the script asked for one at the connect.
    std::unique_ptr<Trace> trace;
    // While secrets go back and forth (AUTH), the server's challenges are
    // not traced either.
    bool secret_exchange = false;
    // A script's own AUTH (VelkoSendCommand) is under way: its lines and
    // the server's challenges are secret until the final reply.
    bool script_auth = false;
    // The protocol's rule for the secrets of lines a script sends itself
    // (null: it sends none).
    const ScriptSecrets* script_secrets = nullptr;
    bool secrets_in_flight() const { return secret_exchange || script_auth; }
    // The last reply line read, when it refused: a server that closes right
    // after it has said why ("554 SMTP synchronization error").
    std::string last_refusal;

    platform::Transport& socket();
    int socket_number() { return socket().number(); }
    platform::Platform& system();
    platform::Clock& clock() { return system().clock(); }
    platform::Deadline deadline_after(int limit_ms) { return platform::Deadline::after(clock(), limit_ms); }

    // The outcome as the script's text (spaces kept), and its recorded
    // length (a NUL counts after the library's own texts): for the tests
    // and the trace; the script's own text is made by the package.
    const char* message() const;
    int length() const;
    // The first kQuotedMax characters of the server's line.
    std::string_view quoted_message() const;
    void clear_message()
    {
        outcome = Outcome{};
        last_refusal.clear();
    }

    // A failure of velkox's own, as a kind with its details.
    void fail(Failure kind, FailureDetails details = {});
    void fail(const Fault& fault) { fail(fault.kind, fault.details); }
    // A reply line from the server, accepted or refused.
    void set_reply_line(std::string_view line, Verdict verdict);

    // Whether text of this many characters fits with room for CR LF and NUL.
    static constexpr bool fits(std::size_t characters) { return characters + 3 <= kBufferCapacity; }

    // Closes the socket at once (no close_notify wait), for a session that
    // cannot go on safely.
    void drop_socket()
    {
        if (transport && trace) trace->event("connection closed");
        transport.reset();
        read_ahead.clear();
        last_refusal.clear();
    }

private:
    mutable std::string composed_;
};

// Marks an AUTH exchange as one of secrets for the trace, for its length:
// the server's challenges are not traced either.
class SecretExchange {
public:
    explicit SecretExchange(Connection& conn) : conn_(conn) { conn_.secret_exchange = true; }
    ~SecretExchange() { conn_.secret_exchange = false; }
    SecretExchange(const SecretExchange&) = delete;
    SecretExchange& operator=(const SecretExchange&) = delete;

private:
    Connection& conn_;
};

// Puts the outcome under a step's name: "<label>: <the start of what it
// said>", the form of a refused login step. An accepted reply that did not
// satisfy the step counts as refused.
void quote_message(Connection& conn, const char* label);

}  // namespace velkox
