// The thin layer between velkox and the machine: the socket, the clock and
// name resolution. Production code uses system_platform(); unit tests hand a
// Connection their own Platform so that they can feed replies in pieces,
// close them, or let minutes of silence pass in no time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velkox::platform {

// Outcome of one socket call: value >= 0 on success, otherwise -1 and the
// system's error number.
struct IoResult {
    long value = 0;
    int error = 0;
    bool ok() const { return value >= 0; }
};

// What a transport reports after waiting for its incoming side.
enum class Readiness {
    readable,   // count bytes can be received without blocking
    closed,     // the peer ended the stream; nothing more will arrive
    quiet,        // nothing arrived within the time given
    interrupted,  // a signal cut the wait short (Ctrl-C, SIGTERM): give up at once
    failed,       // the transport could not tell; error holds the reason
};

struct WaitOutcome {
    Readiness readiness = Readiness::quiet;
    long count = 0;  // with readable: bytes that receive() hands over without blocking
    int error = 0;   // with failed: the system's error number
};

// One connected byte stream. The contract every transport keeps (a plain
// socket, and a TLS stream on top of one):
// - readable_count() is the number of bytes that receive() hands over now
//   without blocking: for a plain socket the kernel's count, for TLS the
//   decrypted bytes the TLS library holds as well. Zero means "nothing yet",
//   never "closed".
// - wait_readable() decides what a wake-up means: bytes to hand over, the
//   end of the stream, or nothing (a TLS record without application data,
//   such as a session ticket, is nothing, not a close).
// - receive() returns 0 only at the end of the stream.
class Transport {
public:
    virtual ~Transport() = default;
    // The number shown in error messages (the socket's descriptor).
    virtual int number() const = 0;
    // Sends every byte, retrying partial writes; never raises SIGPIPE.
    virtual IoResult send_all(const char* data, std::size_t size) = 0;
    virtual IoResult receive(char* data, std::size_t size) = 0;
    virtual IoResult readable_count() = 0;
    // Blocks at most timeout_ms for the incoming side to change and reports
    // what it found; a failed query of the count is failed.
    virtual WaitOutcome wait_readable(int timeout_ms) = 0;
    // Closes the stream; a failure reports the system's error number.
    virtual IoResult close() = 0;
    // After a failed call: what went wrong above the system's calls (a TLS
    // alert, a bad record), or empty when the error number says it all.
    virtual std::string_view failure_reason() const { return {}; }
};

// A stand-in for "no socket" (the number -1): every call fails like a call
// on a closed descriptor does.
class NoSocket final : public Transport {
public:
    constexpr NoSocket() = default;
    int number() const override { return -1; }
    IoResult send_all(const char*, std::size_t) override;
    IoResult receive(char*, std::size_t) override;
    IoResult readable_count() override;
    WaitOutcome wait_readable(int) override;
    IoResult close() override;
};

enum class ConnectStatus { connected, unresolved, no_socket, refused, interrupted };

struct ConnectResult {
    ConnectStatus status = ConnectStatus::unresolved;
    // Set when connected, and also after a failed connect: the last socket
    // tried stays open and recorded, so that a later close still finds it.
    std::unique_ptr<Transport> transport;
};

// What a TLS stream on top of a connected socket is checked against.
struct TlsSetup {
    const char* host;     // the name (or IP literal) the certificate must be for
    const char* ca_file;  // PEM file of trusted certificates; "" for the system's store
    int limit_ms;         // for the whole handshake
};

enum class TlsStatus {
    started,
    ca_file_unreadable,
    handshake_failed,
    certificate_refused,
    timed_out,
    interrupted,
};

struct TlsStart {
    TlsStatus status = TlsStatus::handshake_failed;
    std::string reason;  // why it did not start, in the TLS library's words
};

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on a monotonic clock.
    virtual std::int64_t now_ms() = 0;
    // False when a signal cut the sleep short.
    virtual bool sleep_ms(int ms) = 0;
};

class Platform {
public:
    virtual ~Platform() = default;
    // Resolves host (IPv4 and IPv6) and connects to each address in turn
    // until one accepts; a connect that has not completed after limit_ms fails.
    virtual ConnectResult connect(const char* host, std::uint16_t port, int limit_ms) = 0;
    // Replaces the connected transport by a TLS stream over it once the
    // handshake has verified the server. On failure the plain transport
    // stays in place.
    virtual TlsStart start_tls(std::unique_ptr<Transport>& transport, const TlsSetup& setup) = 0;
    virtual Clock& clock() = 0;
};

// Sockets, getaddrinfo and CLOCK_MONOTONIC.
Platform& system_platform();

}  // namespace velkox::platform
