#include "platform/platform.h"
#include "platform/file_descriptor.h"
#include "platform/tls_transport.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkox::platform {

Deadline Deadline::after(Clock& clock, int limit_ms)
{
    // A negative limit means no deadline at all, not one that has already passed.
    if (limit_ms < 0) return never();
    return {clock.now_ms() + limit_ms};
}

int Deadline::remaining_ms(Clock& clock) const
{
    // poll takes -1 as waiting without limit.
    if (unlimited()) return -1;
    std::int64_t left = at_ms - clock.now_ms();
    // Zero still lets poll check readiness once without waiting. With a limit of 300 set at 5000,
    // the deadline is 5300: at 5120 there are 180 ms left, from 5300 on none.
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

Io NoSocket::send(const char*, std::size_t, Deadline) { return {IoStatus::failed, 0, EBADF}; }
Io NoSocket::receive(char*, std::size_t, Deadline) { return {IoStatus::failed, 0, EBADF}; }
Io NoSocket::close(Deadline) { return {IoStatus::failed, 0, EBADF}; }

namespace {

// Waits for the socket to become ready for events, until the deadline; a
// signal ends the wait at once (Regina acts on Ctrl-C and SIGTERM only once
// the call returns).
IoStatus wait_for(int fd, short events, Deadline deadline, Clock& clock)
{
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, deadline.remaining_ms(clock));
    if (n < 0) return errno == EINTR ? IoStatus::interrupted : IoStatus::failed;
    // An error or hang-up on the socket also counts as done; the caller's next send or recv then
    // meets the actual error.
    return n == 0 ? IoStatus::timed_out : IoStatus::done;
}

// Acknowledges what arrives at once instead of after the delayed ACK's
// 40 ms: a server that writes a reply behind another it has not had
// acknowledged (its Nagle) waits for that ACK, after STARTTLS's EHLO and
// behind every pipelined reply it writes on its own. Linux clears the flag
// as it goes, so it is set again after each receive.
void acknowledge_at_once(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

class PosixSocket final : public Transport {
public:
    PosixSocket(int fd, Clock& clock) : fd_(fd), clock_(clock) {}

    int number() const override { return fd_.get(); }

    // Non-blocking sends, waiting for room in between: a server that stops
    // reading holds the send only until the deadline.
    Io send(const char* data, std::size_t size, Deadline deadline) override
    {
        std::size_t sent = 0;
        while (sent < size) {
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE
            // would by default end the process.
            ssize_t n = ::send(fd_.get(), data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            // A signal during the call itself only repeats it, since it never blocks; a signal
            // during the wait below is reported to the caller.
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::failed, sent, errno};
            IoStatus woke = wait_for(fd_.get(), POLLOUT, deadline, clock_);
            if (woke == IoStatus::failed) return {woke, sent, errno};
            // The count of bytes already taken goes back too, as a timeout or signal can fall in
            // the middle of the data.
            if (woke != IoStatus::done) return {woke, sent};
        }
        return {IoStatus::done, sent};
    }

    // Tries first and waits only when nothing is there: a busy stream costs
    // one system call a piece.
    Io receive(char* room, std::size_t size, Deadline deadline) override
    {
        for (;;) {
            ssize_t n = ::recv(fd_.get(), room, size, MSG_DONTWAIT);
            if (n > 0) {
                acknowledge_at_once(fd_.get());
                return {IoStatus::done, static_cast<std::size_t>(n)};
            }
            if (n == 0) return {IoStatus::closed};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::failed, 0, errno};
            IoStatus woke = wait_for(fd_.get(), POLLIN, deadline, clock_);
            if (woke == IoStatus::failed) return {woke, 0, errno};
            if (woke != IoStatus::done) return {woke};
        }
    }

    Io close(Deadline) override
    {
        int error = fd_.close();
        if (error != 0) return {IoStatus::failed, 0, error};
        return {};
    }

private:
    FileDescriptor fd_;
    Clock& clock_;
};

struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList()
    {
        if (head) freeaddrinfo(head);
    }
};

// Connects without blocking for longer than the connect limit; a signal
// ends the wait at once.
ConnectFailure failure_of(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return ConnectFailure::refused;
    case ETIMEDOUT:
        return ConnectFailure::timed_out;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return ConnectFailure::unreachable;
    default:
        return ConnectFailure::other;
    }
}

struct Attempt {
    ConnectStatus status;
    ConnectFailure failure = ConnectFailure::none;
    int error = 0;
};

// Every failed attempt has the status refused, even a timeout; the failure kind tells them apart,
// and the status is what makes connect go on to the next address.
Attempt refused_with(int error)
{
    return {ConnectStatus::refused, failure_of(error), error};
}

// Connects without blocking for longer than the connect limit; a signal
// ends the wait at once. The socket stays non-blocking: its sends and
// receives wait in poll under their own deadlines.
Attempt connect_within_limit(int fd, const sockaddr* address, socklen_t length, int limit_ms)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return refused_with(errno);
    int rc = ::connect(fd, address, length);
    if (rc == 0) return {ConnectStatus::connected};
    // EINPROGRESS is the normal answer of a non-blocking connect; anything else is final for this
    // address.
    if (errno != EINPROGRESS) return refused_with(errno);
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, limit_ms);
    if (rc < 0 && errno == EINTR) return {ConnectStatus::interrupted};
    if (rc < 0) return refused_with(errno);
    if (rc == 0) return refused_with(ETIMEDOUT);
    // The socket turns writable when connecting fails as well as when it succeeds, so only
    // SO_ERROR tells the outcome.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) return refused_with(errno);
    if (error != 0) return refused_with(error);
    return {ConnectStatus::connected};
}

// Whether host resolves in any family.
bool resolves(const char* host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    AddressList any;
    return getaddrinfo(host, nullptr, &hints, &any.head) == 0 && any.head;
}

// Whether a lookup limited to the source address's family failed only
// because the host has addresses of the other family: it cannot be
// reached from that source address.
bool of_the_other_family_only(int resolved, const char* host)
{
    switch (resolved) {
    case EAI_ADDRFAMILY:
        return true;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        return resolves(host);
    default:
        return false;
    }
}

class PosixClock final : public Clock {
public:
    std::int64_t now_ms() override
    {
        // The monotonic clock does not jump when the system time is set. Its values serve only for
        // comparison with each other: 12 s and 345678901 ns give 12345.
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
    }
    bool sleep_ms(int ms) override
    {
        timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
        // False means the sleep was cut short, as by a signal; the rest of it is not made up.
        return nanosleep(&t, nullptr) == 0;
    }
};

// The local address a connect goes out from, when the script chose one.
struct Source {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_UNSPEC;  // AF_UNSPEC: any
};

bool read_source(const char* text, Source& source)
{
    if (text[0] == '\0') return true;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&source.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&source.address);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        source.length = sizeof *v4;
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        source.length = sizeof *v6;
    } else {
        return false;
    }
    source.family = source.address.ss_family;
    return true;
}

class PosixPlatform final : public Platform {
public:
    ConnectResult connect(const char* host, std::uint16_t port, int limit_ms, const char* source_ip) override
    {
        Source source;
        if (!read_source(source_ip, source))
            return {ConnectStatus::source_unusable, ConnectFailure::other, EINVAL, nullptr};
        addrinfo hints{};
        hints.ai_family = source.family;
        hints.ai_socktype = SOCK_STREAM;
        AddressList addresses;
        char service[8];
        snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
        hints.ai_flags = AI_NUMERICSERV;
        int resolved = getaddrinfo(host, service, &hints, &addresses.head);
        if (source.family != AF_UNSPEC && of_the_other_family_only(resolved, host))
            return {ConnectStatus::source_unusable, ConnectFailure::other, EAFNOSUPPORT, nullptr};
        if (resolved != 0 || !addresses.head) return {ConnectStatus::unresolved, ConnectFailure::none, 0, nullptr};

        ConnectResult result{ConnectStatus::no_socket, ConnectFailure::none, 0, nullptr};
        for (addrinfo* a = addresses.head; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            // Commands are single short lines: send each at once.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            acknowledge_at_once(fd);
            result.transport = std::make_unique<PosixSocket>(fd, clock_);
            // The source address is the same for every address tried: one
            // that cannot be bound fails the connect at once.
            if (source.length != 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&source.address), source.length) != 0)
                return {ConnectStatus::source_unusable, ConnectFailure::other, errno, std::move(result.transport)};
            Attempt attempt = connect_within_limit(fd, a->ai_addr, a->ai_addrlen, limit_ms);
            result.status = attempt.status;
            result.failure = attempt.failure;
            result.error = attempt.error;
            if (result.status != ConnectStatus::refused) return result;
        }
        return result;
    }

    TlsStart start_tls(std::unique_ptr<Transport>& transport, const TlsSetup& setup) override
    {
        // On success the caller's pointer holds the TLS transport wrapped around the old one; on
        // failure it still holds the plain one.
        return start_tls_over(transport, setup);
    }

    Clock& clock() override { return clock_; }

private:
    PosixClock clock_;
};

}  // namespace

Platform& system_platform()
{
    static PosixPlatform platform;
    return platform;
}

}  // namespace velkox::platform
