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

class Clock;

// The moment by which one operation's wait must end, on the platform's
// monotonic clock. Every send and receive is given one, so that no wait is
// longer than the operation's budget.
struct Deadline {
    static constexpr std::int64_t kNever = INT64_MAX;
    std::int64_t at_ms = kNever;

    static Deadline never() { return {}; }
    // limit_ms < 0 means no limit.
    static Deadline after(Clock& clock, int limit_ms);
    bool unlimited() const { return at_ms == kNever; }
    // Milliseconds left (0 once passed), or -1 without a limit: a poll timeout.
    int remaining_ms(Clock& clock) const;
};

// How one send or receive ended.
enum class IoStatus {
    done,         // every byte sent, or at least one received
    closed,       // the peer ended the stream; nothing more will arrive
    timed_out,    // the deadline passed first
    interrupted,  // a signal cut the wait short (Ctrl-C, SIGTERM): give up at once
    failed,       // error holds the system's error number
};

struct Io {
    IoStatus status = IoStatus::done;
    std::size_t bytes = 0;  // with done: the bytes received or sent
    int error = 0;          // with failed: the system's error number
    bool ok() const { return status == IoStatus::done; }
};

// One connected byte stream, a plain socket or a TLS stream on top of one.
// Each call blocks at most until its deadline and ends at once on a signal.
class Transport {
public:
    virtual ~Transport() = default;
    // The number shown in error messages (the socket's descriptor).
    virtual int number() const = 0;
    // Sends every byte; never raises SIGPIPE.
    virtual Io send(const char* data, std::size_t size, Deadline deadline) = 0;
    // Receives at least one byte into room (as many as are ready), or says
    // why none came. Bytes the transport already holds (decrypted TLS data)
    // are handed over without waiting.
    virtual Io receive(char* room, std::size_t size, Deadline deadline) = 0;
    // Closes the stream (after TLS's close_notify, sent within the deadline);
    // a failure reports the system's error number.
    virtual Io close(Deadline deadline) = 0;
    // After a failed call: what went wrong above the system's calls (a TLS
    // alert, a bad record), or empty when the error number says it all.
    virtual std::string_view failure_reason() const { return {}; }
    // What the stream is, for a trace: the TLS version, cipher and peer
    // certificate; empty for a plain socket.
    virtual std::string description() const { return {}; }
    // Whether the bytes go through TLS.
    virtual bool secure() const { return false; }
};

// A stand-in for "no socket" (the number -1): every call fails like a call
// on a closed descriptor does.
class NoSocket final : public Transport {
public:
    constexpr NoSocket() = default;
    int number() const override { return -1; }
    Io send(const char*, std::size_t, Deadline) override;
    Io receive(char*, std::size_t, Deadline) override;
    Io close(Deadline) override;
};

enum class ConnectStatus {
    connected,
    unresolved,
    no_socket,
    refused,
    interrupted,
    source_unusable,  // the source address could not be bound (error says why)
};

// Why a connect was refused, for the texts that say so.
enum class ConnectFailure { none, refused, timed_out, unreachable, other };

struct ConnectResult {
    ConnectStatus status = ConnectStatus::unresolved;
    ConnectFailure failure = ConnectFailure::none;
    int error = 0;  // the system's error number of the last address tried
    // Set when connected, and also after a failed connect: the last socket
    // tried stays open and recorded, so that a later close still finds it.
    std::unique_ptr<Transport> transport;
};

// The lowest TLS version a handshake may settle on.
enum class TlsVersion { v1_2, v1_3 };

// The SHA-256 digest of a certificate, as a fingerprint pins it.
constexpr std::size_t kFingerprintSize = 32;

// What a TLS stream on top of a connected socket is checked against.
struct TlsSetup {
    const char* host;     // the name (or IP literal) the certificate must be for
    const char* ca_file;  // PEM file of trusted certificates; "" for the system's store
    Deadline deadline;    // for the whole handshake
    // kFingerprintSize bytes: the server's certificate must have this
    // SHA-256 digest, and nothing else of it is checked; empty: the chain
    // and the name are verified.
    std::string_view fingerprint = {};
    const char* cert_file = "";  // PEM client certificate (leaf first); "": none
    const char* key_file = "";   // its private key; "": in cert_file
    TlsVersion lowest = TlsVersion::v1_2;
};

enum class TlsStatus {
    started,
    ca_file_unreadable,
    handshake_failed,
    certificate_refused,
    timed_out,
    interrupted,
    fingerprint_mismatch,    // reason: the fingerprint seen, "sha256:AB:CD:..."
    version_refused,         // no common version from the lowest one on
    cert_file_unreadable,    // the client certificate
    key_file_unreadable,
    key_file_exposed,        // group or others may read the key
    key_mismatch,            // the key is not the certificate's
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
    // With a source_ip (an IP literal; "" for any) each socket is bound to it
    // first, and only addresses of its family are tried.
    virtual ConnectResult connect(const char* host, std::uint16_t port, int limit_ms, const char* source_ip) = 0;
    // Replaces the connected transport by a TLS stream over it once the
    // handshake has verified the server. On failure the plain transport
    // stays in place.
    virtual TlsStart start_tls(std::unique_ptr<Transport>& transport, const TlsSetup& setup) = 0;
    virtual Clock& clock() = 0;
};

// Sockets, getaddrinfo and CLOCK_MONOTONIC.
Platform& system_platform();

}  // namespace velkox::platform
