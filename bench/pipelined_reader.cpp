// The floor of a POP3 retrieval over a link with a round trip to pay: a bare
// client that pipelines everything RFC 2449 would let it, asking no CAPA.
// After the greeting it sends USER, PASS and UIDL in one flight; once the
// listing is in, RETR for every message it lists in one flight, reading the
// replies in order (each RETR's bytes, status line and dot-stuffing left as
// they are, appended to PATH; no sync); then QUIT, with every DELE in the
// same flight when asked. It learns the messages from UIDL as any client
// must: it is given N only to check the listing. Prints "elapsed SECONDS"
// for the whole session, connect included.
//   pipelined_reader HOST PORT USER PASSWORD N keep|delete PATH
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void die(const char* what)
{
    std::perror(what);
    std::exit(1);
}

class Reader {
public:
    Reader(int fd, int out) : fd_(fd), out_(out) {}

    // Reads one status line; false when it is not +OK.
    bool status_line()
    {
        for (;;) {
            std::size_t lf = buffer_.find('\n', used_);
            if (lf != std::string::npos) {
                bool ok = buffer_.compare(used_, 3, "+OK") == 0;
                used_ = lf + 1;
                return ok;
            }
            fill();
        }
    }

    // Reads a multi-line body up to its "." line, writing it out when asked.
    void body(bool write_out)
    {
        std::size_t start = used_, pos = used_;
        for (;;) {
            std::size_t lf = buffer_.find('\n', pos);
            if (lf == std::string::npos) {
                // The whole lines go out; the part of a line waits for the rest.
                if (write_out && pos > start && ::write(out_, buffer_.data() + start, pos - start) < 0) die("write");
                used_ = pos;
                fill();
                start = pos = 0;
                continue;
            }
            if (lf - pos == 2 && buffer_[pos] == '.' && buffer_[pos + 1] == '\r') {
                if (write_out && ::write(out_, buffer_.data() + start, lf + 1 - start) < 0) die("write");
                used_ = lf + 1;
                return;
            }
            pos = lf + 1;
        }
    }

    // Reads a multi-line listing up to its "." line; gives its line count.
    int listed_lines()
    {
        for (int lines = 0;;) {
            std::size_t lf = buffer_.find('\n', used_);
            if (lf == std::string::npos) {
                fill();
                continue;
            }
            bool last = lf - used_ == 2 && buffer_[used_] == '.' && buffer_[used_ + 1] == '\r';
            used_ = lf + 1;
            if (last) return lines;
            ++lines;
        }
    }

private:
    // Drops what is used and receives more.
    void fill()
    {
        buffer_.erase(0, used_);
        used_ = 0;
        char chunk[1 << 16];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) die("recv");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    int fd_;
    int out_;
    std::string buffer_;
    std::size_t used_ = 0;
};

void send_all(int fd, const std::string& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) die("send");
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: pipelined_reader HOST PORT USER PASSWORD N keep|delete PATH\n");
        return 2;
    }
    const int count = std::atoi(argv[5]);
    const bool remove = std::strcmp(argv[6], "delete") == 0;
    const auto begin = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) die("address");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) die("connect");
    int out = ::open(argv[7], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) die("open");
    Reader reader(fd, out);
    if (!reader.status_line()) die("greeting");
    send_all(fd, std::string("USER ") + argv[3] + "\r\nPASS " + argv[4] + "\r\nUIDL\r\n");
    if (!reader.status_line() || !reader.status_line()) die("login");
    if (!reader.status_line()) die("UIDL");
    if (reader.listed_lines() != count) {
        std::fprintf(stderr, "UIDL listed another number of messages than %d\n", count);
        return 1;
    }
    // Every RETR in one flight: a command line is about a dozen bytes, so
    // thousands of them fit in what the socket buffers hold.
    std::string flight;
    for (int n = 1; n <= count; ++n) flight += "RETR " + std::to_string(n) + "\r\n";
    send_all(fd, flight);
    for (int n = 1; n <= count; ++n) {
        if (!reader.status_line()) die("RETR");
        reader.body(true);
    }
    std::string last;
    if (remove)
        for (int n = 1; n <= count; ++n) last += "DELE " + std::to_string(n) + "\r\n";
    send_all(fd, last + "QUIT\r\n");
    for (int n = 0; n < (remove ? count : 0) + 1; ++n)
        if (!reader.status_line()) die(n < count && remove ? "DELE" : "QUIT");
    ::close(out);
    ::close(fd);
    std::printf("elapsed %.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    return 0;
}
