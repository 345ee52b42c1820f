#include "platform/platform.h"
#include "platform/file_descriptor.h"
#include "platform/tls_transport.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkox::platform {

IoResult NoSocket::send_all(const char*, std::size_t) { return {-1, EBADF}; }
IoResult NoSocket::receive(char*, std::size_t) { return {-1, EBADF}; }
IoResult NoSocket::readable_count() { return {-1, EBADF}; }
IoResult NoSocket::close() { return {-1, EBADF}; }
WaitOutcome NoSocket::wait_readable(int) { return {Readiness::failed, 0, EBADF}; }

namespace {

class PosixSocket final : public Transport {
public:
    explicit PosixSocket(int fd) : fd_(fd) {}

    int number() const override { return fd_.get(); }

    IoResult send_all(const char* data, std::size_t size) override
    {
        std::size_t sent = 0;
        while (sent < size) {
            ssize_t n = ::send(fd_.get(), data + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return {-1, errno};
            }
            sent += static_cast<std::size_t>(n);
        }
        return {static_cast<long>(sent), 0};
    }

    IoResult receive(char* data, std::size_t size) override
    {
        for (;;) {
            ssize_t n = ::recv(fd_.get(), data, size, 0);
            if (n >= 0) return {static_cast<long>(n), 0};
            if (errno != EINTR) return {-1, errno};
        }
    }

    IoResult readable_count() override
    {
        int count = 0;
        if (::ioctl(fd_.get(), FIONREAD, &count) < 0) return {-1, errno};
        return {count, 0};
    }

    // The kernel makes a socket readable for data, for the peer's FIN and for
    // an error; once it is readable, a count of zero can only mean the end.
    WaitOutcome wait_readable(int timeout_ms) override
    {
        pollfd p{fd_.get(), POLLIN, 0};
        int n = ::poll(&p, 1, timeout_ms);
        // Regina acts on Ctrl-C and SIGTERM only once the call returns.
        if (n < 0 && errno == EINTR) return {Readiness::interrupted};
        if (n <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return {Readiness::quiet};
        IoResult count = readable_count();
        if (!count.ok()) return {Readiness::failed, 0, count.error};
        if (count.value == 0) return {Readiness::closed};
        return {Readiness::readable, count.value};
    }

    IoResult close() override
    {
        int error = fd_.close();
        if (error != 0) return {-1, error};
        return {0, 0};
    }

private:
    FileDescriptor fd_;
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
ConnectStatus connect_within_limit(int fd, const sockaddr* address, socklen_t length, int limit_ms)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ConnectStatus::refused;
    int rc = ::connect(fd, address, length);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, limit_ms);
        if (rc < 0 && errno == EINTR) return ConnectStatus::interrupted;
        if (rc <= 0) return ConnectStatus::refused;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0 || error != 0)
            return ConnectStatus::refused;
        rc = 0;
    }
    if (rc < 0) return ConnectStatus::refused;
    return fcntl(fd, F_SETFL, flags) == 0 ? ConnectStatus::connected : ConnectStatus::refused;
}

class PosixClock final : public Clock {
public:
    std::int64_t now_ms() override
    {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
    }
    bool sleep_ms(int ms) override
    {
        timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
        return nanosleep(&t, nullptr) == 0;
    }
};

class PosixPlatform final : public Platform {
public:
    ConnectResult connect(const char* host, std::uint16_t port, int limit_ms) override
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        AddressList addresses;
        char service[8];
        snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
        hints.ai_flags = AI_NUMERICSERV;
        if (getaddrinfo(host, service, &hints, &addresses.head) != 0 || !addresses.head)
            return {ConnectStatus::unresolved, nullptr};

        ConnectResult result{ConnectStatus::no_socket, nullptr};
        for (addrinfo* a = addresses.head; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            // Commands are single short lines: send each at once.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            result.transport = std::make_unique<PosixSocket>(fd);
            result.status = connect_within_limit(fd, a->ai_addr, a->ai_addrlen, limit_ms);
            if (result.status != ConnectStatus::refused) return result;
        }
        return result;
    }

    TlsStart start_tls(std::unique_ptr<Transport>& transport, const TlsSetup& setup) override
    {
        return start_tls_over(transport, setup, clock_);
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
