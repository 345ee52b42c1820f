// The plain loop that sets the limit for retrieval: logs in to the peer, sends
// RETR, then copies the socket's bytes into a file, as they come, until the
// reply's terminating line. Prints "elapsed SECONDS" for the RETR and the copy.
//   copy_loop [--tls CAFILE] [--read-size BYTES] HOST PORT MESSAGE PATH
// --tls: TLS from the first byte, the server verified against CAFILE the way
// velkox verifies it (TLS 1.2 at least, the chain, HOST as IP address or name);
// the loop then hands what each recv gives to OpenSSL (a memory BIO, as
// velkox does), takes the decrypted bytes with SSL_read_ex and writes what
// one recv gave (the whole records in it) to the file at once.
// --read-size: bytes asked for per read (default 65536, the size of velkox's
// connection buffer). With PATH /dev/null and a large read size this is the
// bare reader that shows how fast the peer sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const char* what)
{
    std::perror(what);
    ERR_print_errors_fp(stderr);
    return 1;
}

// The connection's bytes, straight from the socket or through OpenSSL. Over
// TLS, the socket's bytes go into a memory BIO one recv at a time, as many as
// the socket holds up to the read size, and OpenSSL decrypts from there: one
// recv per read size, as in plain POP3, however the records fall.
struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;
    BIO* in = nullptr;  // owned by ssl
    std::vector<char> raw;

    // Moves one recv's worth of the socket's bytes into OpenSSL's input.
    bool fill()
    {
        ssize_t n = ::recv(fd, raw.data(), raw.size(), 0);
        return n > 0 && BIO_write(in, raw.data(), static_cast<int>(n)) == n;
    }

    // Decrypted bytes that need no recv; 0 when OpenSSL needs more input.
    ssize_t decrypt(char* data, size_t size)
    {
        size_t n = 0;
        int rc = SSL_read_ex(ssl, data, size, &n);
        if (rc == 1) return static_cast<ssize_t>(n);
        return SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ ? 0 : -1;
    }

    ssize_t read(char* data, size_t size)
    {
        if (!ssl) return ::recv(fd, data, size, 0);
        for (;;) {
            size_t n = 0;
            int rc = SSL_read_ex(ssl, data, size, &n);
            if (rc == 1) return static_cast<ssize_t>(n);
            if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ || !fill()) return -1;
        }
    }

    // What one recv gives: over TLS, SSL_read_ex hands out one record at a
    // time, so the records already received are decrypted into the buffer
    // until OpenSSL needs more from the socket.
    ssize_t read_some(char* data, size_t size)
    {
        ssize_t got = read(data, size);
        while (ssl && got > 0 && static_cast<size_t>(got) < size) {
            ssize_t more = decrypt(data + got, size - static_cast<size_t>(got));
            if (more <= 0) break;
            got += more;
        }
        return got;
    }

    bool write(const std::string& text)
    {
        if (!ssl)
            return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
        size_t n = 0;
        return SSL_write_ex(ssl, text.data(), text.size(), &n) == 1 && n == text.size();
    }

    // Reads one reply line (up to LF) byte by byte: only used for the login.
    bool read_line()
    {
        char c;
        while (read(&c, 1) == 1)
            if (c == '\n') return true;
        return false;
    }

    bool command(const std::string& line) { return write(line + "\r\n") && read_line(); }
};

bool start_tls(Stream& s, const char* ca_file, const char* host, size_t read_size)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return false;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) return false;
    s.ssl = SSL_new(ctx);
    if (!s.ssl) return false;
    unsigned char address[16];
    bool ip = inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
    if (ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), host) != 1
           : SSL_set1_host(s.ssl, host) != 1 || SSL_set_tlsext_host_name(s.ssl, host) != 1)
        return false;
    s.raw.resize(read_size);
    s.in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new_socket(s.fd, BIO_NOCLOSE);
    if (!s.in || !out) return false;
    BIO_set_mem_eof_return(s.in, -1);  // empty input: retry, not the end
    SSL_set_bio(s.ssl, s.in, out);
    for (;;) {
        int rc = SSL_connect(s.ssl);
        if (rc == 1) break;
        if (SSL_get_error(s.ssl, rc) != SSL_ERROR_WANT_READ || !s.fill()) return false;
    }
    return SSL_get_verify_result(s.ssl) == X509_V_OK;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* ca_file = nullptr;
    size_t read_size = 65536;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        if (i + 1 >= argc) break;
        if (std::strcmp(argv[i], "--tls") == 0) {
            ca_file = argv[i + 1];
        } else if (std::strcmp(argv[i], "--read-size") == 0) {
            read_size = static_cast<size_t>(std::atol(argv[i + 1]));
        } else {
            i = argc;
            break;
        }
    }
    if (argc - i != 4 || read_size < 16) {
        std::fprintf(stderr, "usage: copy_loop [--tls CAFILE] [--read-size BYTES] HOST PORT MESSAGE PATH\n");
        return 2;
    }
    const char* host = argv[i];
    Stream s;
    s.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[i + 1])));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return fail("address");
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return fail("connect");
    if (ca_file && !start_tls(s, ca_file, host, read_size)) return fail("TLS handshake");
    if (!s.read_line() || !s.command("USER bench") || !s.command("PASS bench")) return fail("login");
    int out = ::open(argv[i + 3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("open");

    std::vector<char> buffer(read_size);
    char tail[5] = {};
    auto start = std::chrono::steady_clock::now();
    if (!s.write(std::string("RETR ") + argv[i + 2] + "\r\n")) return fail("send");
    for (;;) {
        ssize_t n = s.read_some(buffer.data(), buffer.size());
        if (n <= 0) return fail("read");
        if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) return fail("write");
        // Keep the last five bytes seen to spot CR LF "." CR LF across reads.
        if (n >= 5) {
            std::memcpy(tail, buffer.data() + n - 5, 5);
        } else {
            std::memmove(tail, tail + n, static_cast<size_t>(5 - n));
            std::memcpy(tail + 5 - n, buffer.data(), static_cast<size_t>(n));
        }
        if (std::memcmp(tail, "\r\n.\r\n", 5) == 0) break;
    }
    if (::close(out) < 0) return fail("close");
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("elapsed %.6f\n", elapsed.count());
    s.command("QUIT");
    if (s.ssl) {
        SSL_shutdown(s.ssl);
        SSL_free(s.ssl);
    }
    ::close(s.fd);
    return 0;
}
