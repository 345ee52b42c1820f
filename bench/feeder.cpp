// The POP3 peer of the benchmark's limit runs: it must feed a reader faster than
// any reader can take the bytes, so that a retrieval's time shows the reader.
//
//   feeder [--tls CERT KEY] [--sendfile] [--connections N] [--seconds S]
//          --port-file F MESSAGE...
//
// Each MESSAGE file holds one message exactly as a POP3 server sends it after
// the status line: CR LF line ends, dot-stuffed, ending in CR LF "." CR LF.
// The files are mapped into memory (and read through once) before the
// listener opens. RETR n answers "+OK <size> octets" and the n-th file; USER,
// PASS and NOOP get "+OK", QUIT "+OK bye" and the end of the connection,
// anything else "-ERR".
//
// Plain connections send a message with send() calls of 8 MiB from the mapped
// message; with --sendfile through sendfile instead. Both feed a bare reader
// at 1.5 GB/s or more here, but readers that copy into a file ran a fifth to
// a quarter slower behind sendfile (the pages they copy from are the file's,
// not ones the sender has just written and the caches still hold), so the
// limit runs use send(). With --tls CERT KEY (CERT: PEM, leaf
// first) every connection is TLS from the first byte, and the message goes
// out through SSL_write in 1 MiB pieces (OpenSSL cuts them into records),
// the records gathered in a 1 MiB buffer so that one send takes many of them.
//
// Listens on 127.0.0.1 on a free port and writes the port number to F (through
// a temporary file and a rename, so a reader never sees half of it). Serves N
// connections (default 1000) one after the other, then exits; SIGALRM ends it
// after S seconds (default 600) whatever it is doing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Message {
    int fd = -1;
    const char* data = nullptr;
    size_t size = 0;
};

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "feeder: %s: %s\n", what, errno ? std::strerror(errno) : "failed");
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

Message load(const char* path)
{
    Message m;
    m.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (m.fd < 0) die(path);
    struct stat st {};
    if (::fstat(m.fd, &st) != 0) die(path);
    m.size = static_cast<size_t>(st.st_size);
    if (m.size < 3) {
        errno = 0;
        die("a message file must end in \".\\r\\n\"");
    }
    void* p = ::mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, m.fd, 0);
    if (p == MAP_FAILED) die(path);
    m.data = static_cast<const char*>(p);
    if (std::memcmp(m.data + m.size - 3, ".\r\n", 3) != 0 ||
        (m.size > 3 && std::memcmp(m.data + m.size - 5, "\r\n", 2) != 0)) {
        errno = 0;
        die("a message file must end in \".\\r\\n\" on a line of its own");
    }
    // Touch every page so that the first retrieval does not pay for faults.
    volatile char sum = 0;
    for (size_t i = 0; i < m.size; i += 4096) sum = sum + m.data[i];
    (void)sum;
    return m;
}

// One connection's byte stream, plain or TLS.
class Stream {
public:
    Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

    bool send_text(const std::string& text) { return send_bytes(text.data(), text.size()); }

    bool send_bytes(const char* data, size_t size)
    {
        while (size > 0) {
            size_t piece = size;
            ssize_t n;
            if (ssl_) {
                piece = std::min<size_t>(piece, 1 << 20);
                size_t written = 0;
                if (SSL_write_ex(ssl_, data, piece, &written) != 1) return false;
                n = static_cast<ssize_t>(written);
                if (written == size && BIO_flush(SSL_get_wbio(ssl_)) != 1) return false;
            } else {
                piece = std::min<size_t>(piece, 8 << 20);
                n = ::send(fd_, data, piece, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    bool send_file(const Message& m)
    {
        off_t offset = 0;
        while (static_cast<size_t>(offset) < m.size) {
            ssize_t n = ::sendfile(fd_, m.fd, &offset, m.size - static_cast<size_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
        }
        return true;
    }

    // One command line without its line end; false at the end of the stream.
    bool read_line(std::string& line)
    {
        line.clear();
        for (;;) {
            size_t lf = buffered_.find('\n');
            if (lf != std::string::npos) {
                line.assign(buffered_, 0, lf);
                buffered_.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            if (buffered_.size() > 4096) return false;
            char chunk[1024];
            ssize_t n;
            if (ssl_) {
                size_t got = 0;
                n = SSL_read_ex(ssl_, chunk, sizeof chunk, &got) == 1 ? static_cast<ssize_t>(got) : 0;
            } else {
                n = ::recv(fd_, chunk, sizeof chunk, 0);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) return false;
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    SSL* ssl_;
    std::string buffered_;
};

std::string upper_word(const std::string& line)
{
    std::string word = line.substr(0, line.find(' '));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word;
}

void serve(Stream& s, const std::vector<Message>& messages, bool use_sendfile, bool tls)
{
    if (!s.send_text("+OK velkox bench feeder ready\r\n")) return;
    std::string line;
    while (s.read_line(line)) {
        std::string word = upper_word(line);
        if (word == "RETR") {
            long n = std::strtol(line.c_str() + 4, nullptr, 10);
            if (n < 1 || static_cast<size_t>(n) > messages.size()) {
                if (!s.send_text("-ERR no such message\r\n")) return;
                continue;
            }
            const Message& m = messages[static_cast<size_t>(n - 1)];
            if (!s.send_text("+OK " + std::to_string(m.size) + " octets\r\n")) return;
            bool sent = use_sendfile && !tls ? s.send_file(m) : s.send_bytes(m.data, m.size);
            if (!sent) return;
        } else if (word == "USER" || word == "PASS" || word == "NOOP") {
            if (!s.send_text("+OK\r\n")) return;
        } else if (word == "QUIT") {
            s.send_text("+OK bye\r\n");
            return;
        } else if (!s.send_text("-ERR unknown command\r\n")) {
            return;
        }
    }
}

void usage()
{
    std::fprintf(stderr, "usage: feeder [--tls CERT KEY] [--sendfile] [--connections N] [--seconds S] "
                         "--port-file F MESSAGE...\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* cert = nullptr;
    const char* key = nullptr;
    const char* port_file = nullptr;
    bool use_sendfile = false;
    long connections = 1000;
    long seconds = 600;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tls" && i + 2 < argc) {
            cert = argv[++i];
            key = argv[++i];
        } else if (a == "--sendfile") {
            use_sendfile = true;
        } else if (a == "--connections" && i + 1 < argc) {
            connections = std::atol(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atol(argv[++i]);
        } else if (a == "--port-file" && i + 1 < argc) {
            port_file = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            usage();
        } else {
            files.push_back(argv[i]);
        }
    }
    if (!port_file || files.empty() || connections < 1 || seconds < 1) usage();
    // The lifetime covers loading too: a stuck start must not outlive the run.
    std::signal(SIGPIPE, SIG_IGN);
    ::alarm(static_cast<unsigned>(seconds));

    SSL_CTX* ctx = nullptr;
    if (cert) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) die("SSL_CTX_new");
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) die(cert);
        if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) die(key);
        if (SSL_CTX_check_private_key(ctx) != 1) die("key does not match the certificate");
    }

    std::vector<Message> messages;
    for (const char* f : files) messages.push_back(load(f));

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) die("socket");
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(listener, 8) != 0) die("listen");
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
    std::string tmp = std::string(port_file) + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "w");
    if (!out) die(tmp.c_str());
    std::fprintf(out, "%d\n", ntohs(address.sin_port));
    if (std::fclose(out) != 0 || std::rename(tmp.c_str(), port_file) != 0) die(port_file);

    for (long served = 0; served < connections; ++served) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            die("accept");
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = nullptr;
        if (ctx) {
            ssl = SSL_new(ctx);
            // Records go out through a 1 MiB buffer, many to a send, rather
            // than one send per 16 KiB record.
            BIO* socket_bio = ssl ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
            BIO* buffer_bio = socket_bio ? BIO_new(BIO_f_buffer()) : nullptr;
            if (buffer_bio && BIO_set_write_buffer_size(buffer_bio, 1 << 20) == 1 && BIO_up_ref(socket_bio) == 1) {
                BIO_push(buffer_bio, socket_bio);
                SSL_set_bio(ssl, socket_bio, buffer_bio);
            } else {
                BIO_free(buffer_bio);
                BIO_free(socket_bio);
                if (ssl) SSL_free(ssl);
                ssl = nullptr;
            }
            if (!ssl || SSL_accept(ssl) != 1) {
                ERR_clear_error();
                if (ssl) SSL_free(ssl);
                ::close(fd);
                continue;
            }
        }
        Stream stream(fd, ssl);
        serve(stream, messages, use_sendfile, ssl != nullptr);
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ERR_clear_error();
        ::close(fd);
    }
    return 0;
}
