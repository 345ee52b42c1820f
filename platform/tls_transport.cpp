#include "platform/tls_transport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/file_descriptor.h"
#include "platform/sizes.h"

namespace velkox::platform {

namespace {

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

// A certificate name in one line, as OpenSSL prints it.
std::string name_of(const X509_NAME* name)
{
    char text[512];
    X509_NAME_oneline(name, text, sizeof text);
    return text;
}

bool is_ip_literal(const char* host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// "sha256:AB:CD:...", the form a script pins a certificate with.
std::string fingerprint_text(std::string_view digest)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = "sha256";
    for (char byte : digest) {
        const auto value = static_cast<unsigned char>(byte);
        text += ':';
        text += kHex[value >> 4];
        text += kHex[value & 0x0f];
    }
    return text;
}

std::string digest_of(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
    return {reinterpret_cast<const char*>(digest), size};
}

// Whether OpenSSL's oldest queued error says the two sides share no TLS version.
bool no_common_version()
{
    const int reason = ERR_GET_REASON(ERR_peek_error());
    return reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || reason == SSL_R_UNSUPPORTED_PROTOCOL;
}

class TlsTransport final : public Transport {
public:
    TlsTransport(std::unique_ptr<Transport> inner, Context ctx, Session ssl, std::string_view pinned)
        : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), pinned_(pinned)
    {
        // OpenSSL reads and writes one end of a BIO pair; the socket's
        // bytes are received straight into the other end and sent from it.
        BIO_new_bio_pair(&in_, kPairBufferSize, &network_, kPairBufferSize);
        SSL_set_bio(ssl_.get(), in_, in_);  // the session owns its end now
        SSL_set_app_data(ssl_.get(), this);
        SSL_set_msg_callback(ssl_.get(), &TlsTransport::watch_handshake);
        // A pinned certificate is checked by its digest alone: the chain,
        // its dates and its names do not count.
        if (!pinned_.empty()) SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, &TlsTransport::check_pin);
    }
    ~TlsTransport() override { BIO_free(network_); }
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    std::unique_ptr<Transport> release_inner() { return std::move(inner_); }
    // Whether the server has sent any byte at all.
    bool heard_from_server() const { return heard_; }

    int number() const override { return inner_->number(); }

    Io send(const char* data, std::size_t size, Deadline deadline) override
    {
        if (!reason_.empty()) return {IoStatus::failed, 0, EPROTO};
        std::size_t sent = 0;
        while (sent < size) {
            std::size_t n = 0;
            int rc = SSL_write_ex(ssl_.get(), data + sent, size - sent, &n);
            Io flushed = flush_output(deadline);
            if (!flushed.ok()) return {flushed.status, sent, flushed.error};
            if (rc == 1) {
                sent += n;
                continue;
            }
            int error = SSL_get_error(ssl_.get(), rc);
            if (error == SSL_ERROR_WANT_WRITE) continue;  // the pair is flushed now: again
            if (error != SSL_ERROR_WANT_READ) return fail(error);
            Io pulled = pull(deadline);
            if (!pulled.ok()) return {pulled.status, sent, pulled.error};
        }
        return {IoStatus::done, sent};
    }

    Io receive(char* room, std::size_t size, Deadline deadline) override
    {
        for (;;) {
            if (!reason_.empty()) return {IoStatus::failed, 0, EPROTO};
            if (closed_) return {IoStatus::closed};
            std::size_t n = 0;
            int rc = SSL_read_ex(ssl_.get(), room, size, &n);
            Io flushed = flush_output(deadline);
            if (renegotiation_asked_) return refuse_renegotiation();
            if (rc == 1) return {IoStatus::done, n + receive_more(room + n, size - n)};
            int error = SSL_get_error(ssl_.get(), rc);
            if (error == SSL_ERROR_ZERO_RETURN) return end_of_stream();
            if (!flushed.ok()) return flushed;
            if (error != SSL_ERROR_WANT_READ) return fail(error);
            // A record without application data (a session ticket, a key
            // update) was taken: nothing yet, so wait for more.
            if (at_end_) return end_of_stream();
            Io pulled = pull(deadline);
            if (!pulled.ok() && pulled.status != IoStatus::closed) return pulled;
        }
    }

    Io close(Deadline deadline) override
    {
        // close_notify, without waiting for the server's own, and only as
        // long as the deadline lets a stalled peer take it.
        if (!at_end_ && reason_.empty() && SSL_is_init_finished(ssl_.get())) {
            SSL_shutdown(ssl_.get());
            flush_output(deadline);
        }
        ERR_clear_error();
        return inner_->close(deadline);
    }

    std::string_view failure_reason() const override { return reason_; }

    bool secure() const override { return true; }

    std::string description() const override
    {
        std::string text = std::string(SSL_get_version(ssl_.get())) + ", cipher " +
                           SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_.get()));
        if (X509* peer = SSL_get0_peer_certificate(ssl_.get())) {
            text += ", certificate subject " + name_of(X509_get_subject_name(peer));
            text += ", issuer " + name_of(X509_get_issuer_name(peer));
            text += ", fingerprint " + fingerprint_text(digest_of(peer));
        }
        if (!pinned_.empty()) {
            text += ", pinned by TLSFINGERPRINT";
        } else {
            long verify = SSL_get_verify_result(ssl_.get());
            text += verify == X509_V_OK ? ", verified"
                                        : std::string(", not verified: ") + X509_verify_cert_error_string(verify);
        }
        if (X509* own = SSL_get_certificate(ssl_.get()))
            text += ", client certificate subject " + name_of(X509_get_subject_name(own));
        return text;
    }

    // Drives the handshake until it is done or the deadline has passed.
    TlsStart handshake(Deadline deadline)
    {
        for (;;) {
            int rc = SSL_connect(ssl_.get());
            Io flushed = flush_output(deadline);
            if (rc == 1) return {TlsStatus::started, {}};
            int error = SSL_get_error(ssl_.get(), rc);
            if (!flushed.ok()) return handshake_stopped(flushed);
            if (error != SSL_ERROR_WANT_READ) return handshake_failure();
            if (at_end_) return handshake_failure();
            Io pulled = pull(deadline);
            // A reset is the server closing as far as the handshake goes.
            if (pulled.status == IoStatus::failed && pulled.error == ECONNRESET) mark_end();
            else if (!pulled.ok() && pulled.status != IoStatus::closed) return handshake_stopped(pulled);
        }
    }

private:
    // TLS 1.2 renegotiation, asked by the server with a HelloRequest, is
    // refused: velkox verified this peer once and will not let it change
    // the session's keys or certificate halfway through.
    static void watch_handshake(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl,
                                void*)
    {
        if (write_p || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
        auto* self = static_cast<TlsTransport*>(SSL_get_app_data(ssl));
        if (self && SSL_is_init_finished(ssl) && static_cast<const unsigned char*>(buf)[0] == SSL3_MT_HELLO_REQUEST)
            self->renegotiation_asked_ = true;
    }

    // Accepts the server's certificate when its digest is the pinned one,
    // whatever else the chain's checks found.
    static int check_pin(int, X509_STORE_CTX* store)
    {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = ssl ? static_cast<TlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        if (!self || !leaf) return 0;
        std::string seen = digest_of(leaf);
        if (seen == self->pinned_) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
        self->seen_ = fingerprint_text(seen);
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }

    Io refuse_renegotiation()
    {
        ERR_clear_error();
        if (reason_.empty()) reason_ = "the server asked to renegotiate the TLS session, which is refused";
        return {IoStatus::failed, 0, EPROTO};
    }

    // The end of the stream is for good: every later call reports it at once.
    Io end_of_stream()
    {
        closed_ = true;
        ERR_clear_error();
        return {IoStatus::closed};
    }

    // Reads on into data the records that arrived whole, never waiting for
    // one that has not; a failure is left for the next call to meet.
    std::size_t receive_more(char* data, std::size_t size)
    {
        std::size_t total = 0;
        while (total < size && BIO_ctrl_pending(in_) > 0) {
            std::size_t n = 0;
            int rc = SSL_read_ex(ssl_.get(), data + total, size - total, &n);
            if (rc != 1) {
                int error = SSL_get_error(ssl_.get(), rc);
                if (error == SSL_ERROR_ZERO_RETURN) closed_ = true;
                // The reason of a real failure is kept for the next call.
                else if (error != SSL_ERROR_WANT_READ) fail(error);
                ERR_clear_error();
                break;
            }
            total += n;
        }
        return total;
    }

    // Hands what the TLS library wrote to the socket below.
    Io flush_output(Deadline deadline)
    {
        char* data = nullptr;
        for (int size; (size = BIO_nread0(network_, &data)) > 0;) {
            Io sent = inner_->send(data, static_cast<std::size_t>(size), deadline);
            BIO_nread(network_, &data, static_cast<int>(sent.bytes));
            if (!sent.ok()) return sent;
        }
        return {};
    }

    // Receives what the socket below has, as much as the TLS input takes,
    // straight into it; closed marks the end of the stream for OpenSSL.
    Io pull(Deadline deadline)
    {
        char* room = nullptr;
        int free = BIO_nwrite0(network_, &room);
        if (free <= 0) return {};  // OpenSSL has a full input to read first
        Io got = inner_->receive(room, static_cast<std::size_t>(free), deadline);
        if (got.ok()) heard_ = true;
        if (got.status == IoStatus::closed) mark_end();
        if (got.ok()) BIO_nwrite(network_, &room, static_cast<int>(got.bytes));
        return got;
    }

    void mark_end()
    {
        at_end_ = true;
        BIO_shutdown_wr(network_);  // OpenSSL reads the end of the stream now
    }

    // The first failure ends the session for good: later calls report it
    // again rather than whatever a broken session says next.
    Io fail(int error)
    {
        if (!reason_.empty())
            ERR_clear_error();
        else if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
            reason_ = "the connection ended in the middle of a TLS record";
        else
            reason_ = take_openssl_reason("TLS failure");
        return {IoStatus::failed, 0, EPROTO};
    }

    TlsStart handshake_stopped(const Io& io)
    {
        ERR_clear_error();
        switch (io.status) {
        case IoStatus::timed_out:
            return {TlsStatus::timed_out, {}};
        case IoStatus::interrupted:
            return {TlsStatus::interrupted, {}};
        case IoStatus::closed:
            return {TlsStatus::handshake_failed, "the server closed the connection"};
        case IoStatus::failed:
        case IoStatus::done:
            break;
        }
        return {TlsStatus::handshake_failed, std::strerror(io.error)};
    }

    TlsStart handshake_failure()
    {
        if (!seen_.empty()) {
            ERR_clear_error();
            return {TlsStatus::fingerprint_mismatch, seen_};
        }
        long verify = pinned_.empty() ? SSL_get_verify_result(ssl_.get()) : X509_V_OK;
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return {TlsStatus::certificate_refused, X509_verify_cert_error_string(verify)};
        }
        if (at_end_ && ERR_peek_error() == 0) return {TlsStatus::handshake_failed, "the server closed the connection"};
        const TlsStatus status = no_common_version() ? TlsStatus::version_refused : TlsStatus::handshake_failed;
        return {status, take_openssl_reason("the server's answer is not TLS")};
    }

    std::unique_ptr<Transport> inner_;
    Context ctx_;
    Session ssl_;
    BIO* in_ = nullptr;       // OpenSSL's end of the pair, owned by ssl_
    BIO* network_ = nullptr;  // the socket's end
    bool at_end_ = false;     // the TCP stream has ended
    bool closed_ = false;     // the TLS stream has ended (close_notify, or the TCP end)
    bool renegotiation_asked_ = false;
    bool heard_ = false;
    std::string reason_;
    std::string pinned_;  // the digest the server's certificate must have; empty: verify
    std::string seen_;    // the fingerprint of a certificate that was not the pinned one
};

// Every byte of an open file; false with errno set when a read fails.
bool read_whole(const FileDescriptor& file, std::string& data)
{
    constexpr std::size_t kChunk = kIoPiece;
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

// Opens path without blocking and reads it whole, as the CA file is read:
// a FIFO, a folder or a device is refused at once. False with the reason.
bool read_file(const char* path, std::string& data, std::string& reason, struct stat* status = nullptr)
{
    errno = 0;
    FileDescriptor file = open_file(path, O_RDONLY, FileKind::regular);
    if (!file.is_open()) {
        reason = errno != 0 ? std::strerror(errno) : "not a regular file";
        return false;
    }
    if (status && fstat(file.get(), status) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (!read_whole(file, data)) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<BIO, BioFree> memory_bio(const std::string& pem)
{
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;  // past what a BIO takes
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The client certificate (leaf first, then its chain) and its key, for a
// server that asks for one. The key file must be the owner's alone.
TlsStart use_client_certificate(SSL_CTX* ctx, const TlsSetup& setup)
{
    std::string pem;
    std::string reason;
    if (!read_file(setup.cert_file, pem, reason)) return {TlsStatus::cert_file_unreadable, reason};
    auto bio = memory_bio(pem);
    std::unique_ptr<X509, X509Free> leaf(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!leaf) {
        ERR_clear_error();
        return {TlsStatus::cert_file_unreadable, "no certificate found in it"};
    }
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
        return {TlsStatus::cert_file_unreadable, take_openssl_reason("certificate not usable")};
    while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        if (SSL_CTX_add0_chain_cert(ctx, link) != 1) X509_free(link);
    ERR_clear_error();  // the end of the file ends the chain

    std::string key_pem;
    struct stat status {};
    if (!read_file(setup.key_file, key_pem, reason, &status)) return {TlsStatus::key_file_unreadable, reason};
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) return {TlsStatus::key_file_exposed, {}};
    auto key_bio = memory_bio(key_pem);
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!key) return {TlsStatus::key_file_unreadable, "no private key found in it"};
    if (X509_check_private_key(leaf.get(), key.get()) != 1) {
        ERR_clear_error();
        return {TlsStatus::key_mismatch, {}};
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        return {TlsStatus::key_file_unreadable, take_openssl_reason("key not usable")};
    return {TlsStatus::started, {}};
}

// The trusted certificates: the system's store or the CA file.
TlsStart load_trust(SSL_CTX* ctx, const TlsSetup& setup)
{
    if (setup.ca_file[0] == '\0') {
        SSL_CTX_set_default_verify_paths(ctx);
        return {TlsStatus::started, {}};
    }
    // The file is opened without blocking and read here, so that a FIFO, a
    // directory or a device named as CA file is refused at once: OpenSSL
    // would open it blocking, and a FIFO without a writer waits for good.
    std::string pem;
    std::string reason;
    if (!read_file(setup.ca_file, pem, reason)) return {TlsStatus::ca_file_unreadable, reason};
    if (add_certificates(SSL_CTX_get_cert_store(ctx), pem) == 0)
        return {TlsStatus::ca_file_unreadable, "no certificate found in it"};
    return {TlsStatus::started, {}};
}

// A client context that verifies: the chain, the lowest version asked for
// (TLS 1.2 at least), the trust store; with a pinned fingerprint the
// digest alone decides, and no trust store is read.
TlsStart make_context(const TlsSetup& setup, Context& ctx)
{
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return {TlsStatus::handshake_failed, take_openssl_reason("no TLS context")};
    SSL_CTX_set_min_proto_version(ctx.get(), setup.lowest == TlsVersion::v1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A server that ends the TCP stream without close_notify has closed, as
    // it would have without TLS.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    if (setup.cert_file[0] != '\0') {
        TlsStart used = use_client_certificate(ctx.get(), setup);
        if (used.status != TlsStatus::started) return used;
    }
    if (!setup.fingerprint.empty()) return {TlsStatus::started, {}};
    return load_trust(ctx.get(), setup);
}

// Which name the certificate must carry, and SNI for names. A host name
// counts only among the certificate's subjectAltName entries: the subject's
// CN is never taken in their place, as current verifiers do.
bool set_expected_peer(SSL* ssl, const char* host, bool pinned)
{
    if (pinned) return is_ip_literal(host) || SSL_set_tlsext_host_name(ssl, host) == 1;
    if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    SSL_set_hostflags(ssl,
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return SSL_set1_host(ssl, host) == 1 && SSL_set_tlsext_host_name(ssl, host) == 1;
}

}  // namespace

TlsStart start_tls_over(std::unique_ptr<Transport>& transport, const TlsSetup& setup)
{
    Context ctx;
    TlsStart made = make_context(setup, ctx);
    if (made.status != TlsStatus::started) return made;
    Session ssl(SSL_new(ctx.get()));
    if (!ssl || !set_expected_peer(ssl.get(), setup.host, !setup.fingerprint.empty()))
        return {TlsStatus::handshake_failed, take_openssl_reason("cannot set up the TLS session")};
    auto tls = std::make_unique<TlsTransport>(std::move(transport), std::move(ctx), std::move(ssl), setup.fingerprint);
    TlsStart started = tls->handshake(setup.deadline);
    // A server that takes nothing newer than TLS 1.2 may close on a hello
    // that asks for 1.3 without a word (Dovecot does): the version it was.
    if (started.status == TlsStatus::handshake_failed && setup.lowest == TlsVersion::v1_3 &&
        !tls->heard_from_server())
        started.status = TlsStatus::version_refused;
    if (started.status == TlsStatus::started)
        transport = std::move(tls);
    else
        transport = tls->release_inner();
    return started;
}

}  // namespace velkox::platform
