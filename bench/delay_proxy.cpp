// A delayed link on loopback, for kernels without netem: accepts on a port,
// connects each client to the target and hands every chunk read from either
// side to the other side a fixed time after it was read (default 26 ms each
// way, 52 ms a round trip). Order is kept in each direction and there is no
// bandwidth limit: each chunk is due at its own read time plus the delay, so
// chunks read while earlier ones wait are not held behind them. A half-close
// travels with the same delay.
//   delay_proxy --target HOST:PORT [--listen-port N] [--delay-ms MS] [--port-file F]
// Listens on 127.0.0.1 (port N, default 0: any free one), prints
// "listening PORT" once ready (and writes PORT into F). SIGTERM or SIGINT:
// stops accepting, shuts every open connection down and exits 0.
//
// Each direction of a connection has a thread of its own that sleeps in ppoll
// with a nanosecond timeout (and timer slack of 1 ns): it wakes within about a
// tenth of a millisecond of a chunk's due time, where an event loop's
// millisecond timeouts add a millisecond or more to every trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t read_size = 256 * 1024;

// What the reading side hands over: bytes, the peer's half-close, or a broken
// socket (the other side is then cut as well).
struct Chunk {
    enum class Kind { data, eof, broken };
    Clock::time_point due;
    Kind kind;
    std::vector<char> bytes;
};

// One direction of a connection: from one socket to the other, delayed. One
// thread waits in ppoll for the next chunk to read or the front chunk to fall
// due, whichever comes first: ppoll's timeout is in nanoseconds, and a single
// thread per direction spares a hand-over between threads on every chunk.
class Direction {
public:
    Direction(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {}

    void run()
    {
        std::vector<char> buffer(read_size);
        bool reading = true;
        while (reading || !queue_.empty()) {
            pollfd wait{reading ? from_ : -1, POLLIN, 0};
            timespec timeout{};
            if (!queue_.empty()) timeout = until(queue_.front().due);
            int ready = ::ppoll(&wait, 1, queue_.empty() ? nullptr : &timeout, nullptr);
            if (ready < 0 && errno != EINTR) return cut();
            if (ready > 0 && wait.revents != 0) reading = read_one(buffer);
            if (!send_due()) return cut();
        }
    }

private:
    static timespec until(Clock::time_point due)
    {
        auto left = std::max(due - Clock::now(), Clock::duration::zero());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }

    static Chunk::Kind kind_of(ssize_t received)
    {
        if (received > 0) return Chunk::Kind::data;
        return received == 0 ? Chunk::Kind::eof : Chunk::Kind::broken;
    }

    // Queues what one recv gives; false once the peer has closed (or broken)
    // its side.
    bool read_one(std::vector<char>& buffer)
    {
        ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) return true;
        Chunk chunk{Clock::now() + delay_, kind_of(n), {}};
        if (n > 0) chunk.bytes.assign(buffer.data(), buffer.data() + n);
        queue_.push_back(std::move(chunk));
        return n > 0;
    }

    // Sends every chunk that is due; false when the connection must be cut.
    bool send_due()
    {
        while (!queue_.empty() && queue_.front().due <= Clock::now()) {
            Chunk chunk = std::move(queue_.front());
            queue_.pop_front();
            if (chunk.kind == Chunk::Kind::eof) {
                ::shutdown(to_, SHUT_WR);
            } else if (chunk.kind == Chunk::Kind::broken || !send_all(chunk.bytes)) {
                return false;
            }
        }
        return true;
    }

    // Both sockets shut: the peers see the break, and the other direction's
    // thread returns as well.
    void cut()
    {
        ::shutdown(to_, SHUT_RDWR);
        ::shutdown(from_, SHUT_RDWR);
    }

    bool send_all(const std::vector<char>& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(to_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    int from_;
    int to_;
    Clock::duration delay_;
    std::deque<Chunk> queue_;
};

// The sockets of every open connection, so that a shutdown can cut them.
class Registry {
public:
    void add(int fd)
    {
        std::lock_guard lock(mutex_);
        open_.insert(fd);
    }
    void remove(int fd)
    {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
    }
    void shut_all()
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    std::mutex mutex_;
    std::set<int> open_;
};

// Both sockets of one proxied connection; closed when the last of its two
// threads lets go of it.
struct Connection {
    Connection(int client_fd, int server_fd, Clock::duration delay, Registry& registry)
        : client(client_fd), server(server_fd), registry(registry),
          upstream(client_fd, server_fd, delay), downstream(server_fd, client_fd, delay)
    {
        registry.add(client);
        registry.add(server);
    }
    ~Connection()
    {
        registry.remove(client);
        registry.remove(server);
        ::close(client);
        ::close(server);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int client;
    int server;
    Registry& registry;
    Direction upstream;
    Direction downstream;
};

// Nagle's algorithm would hold small replies back until the peer's delayed
// ACK: a stall of up to 40 ms that a real link does not add.
void no_delay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_to(const sockaddr_in& target)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}

void serve_connection(int client, const sockaddr_in& target, Clock::duration delay,
                      Registry& registry)
{
    int server = connect_to(target);
    if (server < 0) {
        ::close(client);
        return;
    }
    no_delay(client);
    auto connection = std::make_shared<Connection>(client, server, delay, registry);
    std::thread([connection] { connection->upstream.run(); }).detach();
    std::thread([connection] { connection->downstream.run(); }).detach();
}

struct Options {
    sockaddr_in target{};
    uint16_t listen_port = 0;
    double delay_ms = 26.0;
    const char* port_file = nullptr;
};

bool parse_target(const std::string& text, sockaddr_in& target)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
    std::string host = colon == 0 ? "127.0.0.1" : text.substr(0, colon);
    return ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) == 1 && target.sin_port != 0;
}

bool parse_options(int argc, char** argv, Options& options)
{
    bool has_target = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--target") {
            has_target = parse_target(value, options.target);
        } else if (name == "--listen-port") {
            options.listen_port = static_cast<uint16_t>(std::atoi(value));
        } else if (name == "--delay-ms") {
            options.delay_ms = std::atof(value);
        } else if (name == "--port-file") {
            options.port_file = value;
        } else {
            return false;
        }
    }
    return has_target && argc % 2 == 1 && options.delay_ms >= 0;
}

int listen_on(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 512) != 0) {
        return -1;
    }
    return fd;
}

uint16_t bound_port(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

bool write_port_file(const char* path, uint16_t port)
{
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "%u\n", port);
    return std::fclose(f) == 0 && std::rename(tmp.c_str(), path) == 0;
}

// SIGTERM and SIGINT as a readable descriptor; blocked before any thread
// starts, so every thread inherits the mask and none is interrupted.
int stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: delay_proxy --target HOST:PORT [--listen-port N] "
                             "[--delay-ms MS] [--port-file F]\n");
        return 2;
    }
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // inherited by every thread started below
    int stop = stop_signals();
    int listener = listen_on(options.listen_port);
    if (stop < 0 || listener < 0) {
        std::perror("delay_proxy: listen");
        return 1;
    }
    uint16_t port = bound_port(listener);
    if (options.port_file != nullptr && !write_port_file(options.port_file, port)) {
        std::perror("delay_proxy: port file");
        return 1;
    }
    std::printf("listening %u\n", port);
    std::fflush(stdout);

    auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(options.delay_ms));
    Registry registry;
    pollfd waits[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waits[1].revents != 0) break;
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) serve_connection(client, options.target, delay, registry);
    }
    ::close(listener);
    registry.shut_all();
    // The connection threads are detached and may still be unwinding: leave
    // without running static destructors under them.
    std::fflush(stdout);
    std::_Exit(0);
}
