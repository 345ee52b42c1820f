#include "platform/tls_transport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/file_descriptor.h"

namespace velkox::platform {

namespace {

constexpr int kHandshakeStepMs = 500;
// Each direction of the BIO pair between OpenSSL and the socket below holds
// this much: several TLS records, and a whole receive of the socket.
constexpr std::size_t kPairBufferSize = 256 * 1024;

struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;
using Session = std::unique_ptr<SSL, SslFree>;

// The reason of the oldest error OpenSSL has queued, and the queue emptied.
std::string take_openssl_reason(const char* fallback)
{
    unsigned long code = ERR_get_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? reason : fallback;
}

bool is_ip_literal(const char* host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

class TlsTransport final : public Transport {
public:
    TlsTransport(std::unique_ptr<Transport> inner, Context ctx, Session ssl)
        : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl))
    {
        // OpenSSL reads and writes one end of a BIO pair; the socket's
        // bytes are received straight into the other end and sent from it.
        BIO_new_bio_pair(&in_, kPairBufferSize, &network_, kPairBufferSize);
        SSL_set_bio(ssl_.get(), in_, in_);  // the session owns its end now
    }
    ~TlsTransport() override { BIO_free(network_); }
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    std::unique_ptr<Transport> release_inner() { return std::move(inner_); }

    int number() const override { return inner_->number(); }

    IoResult send_all(const char* data, std::size_t size) override
    {
        std::size_t sent = 0;
        while (sent < size) {
            std::size_t n = 0;
            int rc = SSL_write_ex(ssl_.get(), data + sent, size - sent, &n);
            IoResult flushed = flush_output();
            if (!flushed.ok()) return flushed;
            if (rc == 1) {
                sent += n;
                continue;
            }
            int error = SSL_get_error(ssl_.get(), rc);
            if (error == SSL_ERROR_WANT_WRITE) continue;  // the pair is flushed now: again
            IoResult stalled = on_stall(error);
            if (!stalled.ok()) return stalled;
        }
        return {static_cast<long>(sent), 0};
    }

    IoResult receive(char* data, std::size_t size) override
    {
        for (;;) {
            std::size_t n = 0;
            int rc = SSL_read_ex(ssl_.get(), data, size, &n);
            IoResult flushed = flush_output();
            if (rc == 1) return {static_cast<long>(n + receive_more(data + n, size - n)), 0};
            int error = SSL_get_error(ssl_.get(), rc);
            if (error == SSL_ERROR_ZERO_RETURN) return {0, 0};
            if (!flushed.ok()) return flushed;
            IoResult stalled = on_stall(error);
            if (!stalled.ok()) return stalled;
            if (stalled.value == 0) return {0, 0};
        }
    }

    // Once a record is decrypted, receive() hands it over without blocking,
    // and as much of the records behind it as have arrived whole: the bytes
    // OpenSSL holds still encrypted are an upper bound of what they give.
    IoResult readable_count() override
    {
        int pending = SSL_pending(ssl_.get());
        if (pending == 0) return {0, 0};
        return {pending + static_cast<long>(BIO_ctrl_pending(in_)), 0};
    }

    WaitOutcome wait_readable(int timeout_ms) override
    {
        if (SSL_pending(ssl_.get()) > 0) return {Readiness::readable, SSL_pending(ssl_.get())};
        // Records already taken from the socket come before a new wait.
        if (BIO_ctrl_pending(in_) > 0 || at_end_) {
            WaitOutcome held = process_records();
            if (held.readiness != Readiness::quiet || at_end_) return held;
        }
        // Bytes the socket already holds are taken without a poll.
        IoResult waiting = inner_->readable_count();
        WaitOutcome woke = waiting.ok() && waiting.value > 0 ? WaitOutcome{Readiness::readable, waiting.value}
                                                             : inner_->wait_readable(timeout_ms);
        switch (woke.readiness) {
        case Readiness::quiet:
        case Readiness::interrupted:
        case Readiness::failed:
            return woke;
        case Readiness::closed:
            mark_end();
            return process_records();
        case Readiness::readable:
            break;
        }
        IoResult pulled = pull(static_cast<std::size_t>(woke.count));
        if (!pulled.ok()) return {Readiness::failed, 0, pulled.error};
        return process_records();
    }

    IoResult close() override
    {
        // close_notify, without waiting for the server's own.
        if (!at_end_ && SSL_is_init_finished(ssl_.get())) {
            SSL_shutdown(ssl_.get());
            flush_output();
        }
        ERR_clear_error();
        return inner_->close();
    }

    std::string_view failure_reason() const override { return reason_; }

    // Drives the handshake until it is done or the time is up.
    TlsStart handshake(Clock& clock, int limit_ms)
    {
        const std::int64_t start = clock.now_ms();
        for (;;) {
            int rc = SSL_connect(ssl_.get());
            IoResult flushed = flush_output();
            if (rc == 1) return {TlsStatus::started, {}};
            int error = SSL_get_error(ssl_.get(), rc);
            if (error != SSL_ERROR_WANT_READ || !flushed.ok()) return handshake_failure();
            if (limit_ms >= 0 && clock.now_ms() - start >= limit_ms) return {TlsStatus::timed_out, {}};
            WaitOutcome woke = inner_->wait_readable(kHandshakeStepMs);
            if (woke.readiness == Readiness::interrupted) return {TlsStatus::interrupted, {}};
            if (woke.readiness == Readiness::failed) return {TlsStatus::handshake_failed, std::strerror(woke.error)};
            if (woke.readiness == Readiness::closed) mark_end();
            if (woke.readiness == Readiness::readable && !pull(static_cast<std::size_t>(woke.count)).ok())
                return {TlsStatus::handshake_failed, "receive failed"};
        }
    }

private:
    // Reads on into data the records that arrived whole, never waiting for
    // one that has not; a failure is left for the next call to meet.
    std::size_t receive_more(char* data, std::size_t size)
    {
        std::size_t total = 0;
        while (total < size && BIO_ctrl_pending(in_) > 0) {
            std::size_t n = 0;
            int rc = SSL_read_ex(ssl_.get(), data + total, size - total, &n);
            flush_output();
            if (rc != 1) {
                int error = SSL_get_error(ssl_.get(), rc);
                // The reason of a real failure is kept for the next call.
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) fail(error);
                ERR_clear_error();
                break;
            }
            total += n;
        }
        return total;
    }

    // Hands what the TLS library wrote to the socket below.
    IoResult flush_output()
    {
        char* data = nullptr;
        for (int size; (size = BIO_nread0(network_, &data)) > 0;) {
            IoResult sent = inner_->send_all(data, static_cast<std::size_t>(size));
            BIO_nread(network_, &data, size);
            if (!sent.ok()) return sent;
        }
        return {0, 0};
    }

    // Receives up to count bytes that the socket below holds straight into
    // the TLS input.
    IoResult pull(std::size_t count)
    {
        char* room = nullptr;
        int free = BIO_nwrite0(network_, &room);
        if (free <= 0) return {0, 0};  // OpenSSL has a full input to read first
        IoResult got = inner_->receive(room, std::min(count, static_cast<std::size_t>(free)));
        if (!got.ok()) return got;
        if (got.value == 0)
            mark_end();
        else
            BIO_nwrite(network_, &room, static_cast<int>(got.value));
        return got;
    }

    void mark_end()
    {
        at_end_ = true;
        BIO_shutdown_wr(network_);  // OpenSSL reads the end of the stream now
    }

    // A read or write that needs more input: block for it. value 0 means the
    // stream ended.
    IoResult on_stall(int error)
    {
        if (error != SSL_ERROR_WANT_READ) return fail(error);
        if (at_end_) return {0, 0};
        IoResult got = pull(kPairBufferSize);
        if (!got.ok()) return got;
        return {got.value, 0};
    }

    // Lets the TLS library take the records it holds: application data,
    // or records without any (session tickets, key updates).
    WaitOutcome process_records()
    {
        char byte;
        std::size_t n = 0;
        int rc = SSL_peek_ex(ssl_.get(), &byte, 1, &n);
        IoResult flushed = flush_output();
        if (rc == 1) return {Readiness::readable, SSL_pending(ssl_.get())};
        int error = SSL_get_error(ssl_.get(), rc);
        if (error == SSL_ERROR_ZERO_RETURN) return {Readiness::closed};
        if (!flushed.ok()) return {Readiness::failed, 0, flushed.error};
        if (error == SSL_ERROR_WANT_READ) return {at_end_ ? Readiness::closed : Readiness::quiet};
        IoResult failed = fail(error);
        return {Readiness::failed, 0, failed.error};
    }

    // The first failure ends the session for good: later calls report it
    // again rather than whatever a broken session says next.
    IoResult fail(int error)
    {
        if (!reason_.empty())
            ERR_clear_error();
        else if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
            reason_ = "the connection ended in the middle of a TLS record";
        else
            reason_ = take_openssl_reason("TLS failure");
        return {-1, EPROTO};
    }

    TlsStart handshake_failure()
    {
        long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return {TlsStatus::certificate_refused, X509_verify_cert_error_string(verify)};
        }
        if (at_end_ && ERR_peek_error() == 0) return {TlsStatus::handshake_failed, "the server closed the connection"};
        return {TlsStatus::handshake_failed, take_openssl_reason("the server's answer is not TLS")};
    }

    std::unique_ptr<Transport> inner_;
    Context ctx_;
    Session ssl_;
    BIO* in_ = nullptr;       // OpenSSL's end of the pair, owned by ssl_
    BIO* network_ = nullptr;  // the socket's end
    bool at_end_ = false;
    std::string reason_;
};

// Every byte of an open file; false with errno set when a read fails.
bool read_whole(const FileDescriptor& file, std::string& data)
{
    constexpr std::size_t kChunk = 64 * 1024;
    for (;;) {
        std::size_t at = data.size();
        data.resize(at + kChunk);
        long n = file.read_some(data.data() + at, kChunk);
        data.resize(at + static_cast<std::size_t>(std::max(n, 0L)));
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const
    {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};

// Adds the certificates and revocation lists of PEM text to the trust
// store, as loading the file by name would; gives the number of
// certificates taken.
int add_certificates(X509_STORE* store, const std::string& pem)
{
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return 0;  // past what a BIO takes
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return 0;
    std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();  // text behind the last block is no failure
    if (!infos) return 0;
    int certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++certificates;
        if (info->crl) X509_STORE_add_crl(store, info->crl);
    }
    ERR_clear_error();
    return certificates;
}

// A client context that verifies: the chain, TLS 1.2 at least, the trust store.
TlsStart make_context(const TlsSetup& setup, Context& ctx)
{
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return {TlsStatus::handshake_failed, take_openssl_reason("no TLS context")};
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A server that ends the TCP stream without close_notify has closed, as
    // it would have without TLS.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (setup.ca_file[0] == '\0') {
        SSL_CTX_set_default_verify_paths(ctx.get());
        return {TlsStatus::started, {}};
    }
    // The file is opened without blocking and read here, so that a FIFO, a
    // directory or a device named as CA file is refused at once: OpenSSL
    // would open it blocking, and a FIFO without a writer waits for good.
    errno = 0;
    FileDescriptor file = open_file(setup.ca_file, O_RDONLY, FileKind::regular);
    if (!file.is_open())
        return {TlsStatus::ca_file_unreadable,
                errno != 0 ? std::strerror(errno) : "not a regular file"};
    std::string pem;
    if (!read_whole(file, pem)) return {TlsStatus::ca_file_unreadable, std::strerror(errno)};
    if (add_certificates(SSL_CTX_get_cert_store(ctx.get()), pem) == 0)
        return {TlsStatus::ca_file_unreadable, "no certificate found in it"};
    return {TlsStatus::started, {}};
}

// Which name the certificate must carry, and SNI for names. A host name
// counts only among the certificate's subjectAltName entries: the subject's
// CN is never taken in their place, as current verifiers do.
bool set_expected_peer(SSL* ssl, const char* host)
{
    if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    SSL_set_hostflags(ssl,
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return SSL_set1_host(ssl, host) == 1 && SSL_set_tlsext_host_name(ssl, host) == 1;
}

}  // namespace

TlsStart start_tls_over(std::unique_ptr<Transport>& transport, const TlsSetup& setup, Clock& clock)
{
    Context ctx;
    TlsStart made = make_context(setup, ctx);
    if (made.status != TlsStatus::started) return made;
    Session ssl(SSL_new(ctx.get()));
    if (!ssl || !set_expected_peer(ssl.get(), setup.host))
        return {TlsStatus::handshake_failed, take_openssl_reason("cannot set up the TLS session")};
    auto tls = std::make_unique<TlsTransport>(std::move(transport), std::move(ctx), std::move(ssl));
    TlsStart started = tls->handshake(clock, setup.limit_ms);
    if (started.status == TlsStatus::started)
        transport = std::move(tls);
    else
        transport = tls->release_inner();
    return started;
}

}  // namespace velkox::platform
