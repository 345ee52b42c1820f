// The plain loop that sets the limit for retrieval: logs in to the peer, sends
// RETR, then copies the socket's bytes into a file, as they come, until the
// reply's terminating line. Prints "elapsed SECONDS" for the RETR and the copy.
//   copy_loop HOST PORT MESSAGE PATH
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static int fail(const char* what)
{
    std::perror(what);
    return 1;
}

// Reads one reply line (up to LF) byte by byte: only used for the login.
static bool read_line(int fd)
{
    char c;
    while (::recv(fd, &c, 1, 0) == 1)
        if (c == '\n') return true;
    return false;
}

static bool command(int fd, const std::string& line)
{
    std::string out = line + "\r\n";
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size()) &&
           read_line(fd);
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: copy_loop HOST PORT MESSAGE PATH\n");
        return 2;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return fail("address");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return fail("connect");
    if (!read_line(fd) || !command(fd, "USER bench") || !command(fd, "PASS bench")) return fail("login");
    int out = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("open");

    static char buffer[65536];
    char tail[5] = {};
    auto start = std::chrono::steady_clock::now();
    std::string retr = std::string("RETR ") + argv[3] + "\r\n";
    if (::send(fd, retr.data(), retr.size(), MSG_NOSIGNAL) < 0) return fail("send");
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return fail("recv");
        if (::write(out, buffer, static_cast<size_t>(n)) != n) return fail("write");
        // Keep the last five bytes seen to spot CR LF "." CR LF across reads.
        if (n >= 5) {
            std::memcpy(tail, buffer + n - 5, 5);
        } else {
            std::memmove(tail, tail + n, static_cast<size_t>(5 - n));
            std::memcpy(tail + 5 - n, buffer, static_cast<size_t>(n));
        }
        if (std::memcmp(tail, "\r\n.\r\n", 5) == 0) break;
    }
    if (::close(out) < 0) return fail("close");
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("elapsed %.6f\n", elapsed.count());
    command(fd, "QUIT");
    ::close(fd);
    return 0;
}
