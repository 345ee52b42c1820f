/*
 * Runs the client side of a SCRAM login as string building and checking, with OpenSSL doing the
 * cryptography. ScramExchange keeps the credentials and client nonce. client_final rebuilds the
 * first message, takes the server's nonce, salt and iteration count through read_server_first, and
 * derives both the proof to send and the signature to expect. That expected signature is the only
 * state written after construction, so check_server_final can succeed only after client_final has.
 * Messages are cut into views of the caller's text, while keys and digests are raw bytes held in
 * strings.
 */
#include "connection/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <vector>

#include "connection/auth_responses.h"

namespace velkox {

namespace {

constexpr std::string_view kGs2Header = "n,,";  // no channel binding, no authzid
// A multiple of three, so the base64 text needs no '=' padding: 18 / 3 * 4 = 24 characters.
constexpr std::size_t kNonceBytes = 18;

const EVP_MD* digest_of(ScramHash hash)
{
    return hash == ScramHash::sha1 ? EVP_sha1() : EVP_sha256();
}

using Bytes = std::string;

// The buffer has room for the largest digest OpenSSL knows; the result is cut to the size HMAC
// reports, 20 bytes for SHA-1 and 32 for SHA-256.
Bytes hmac(ScramHash hash, std::string_view key, std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    HMAC(digest_of(hash), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &size);
    return Bytes(reinterpret_cast<const char*>(out.data()), size);
}

Bytes digest(ScramHash hash, std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, digest_of(hash), nullptr);
    return Bytes(reinterpret_cast<const char*>(out.data()), size);
}

// PBKDF2 with HMAC as its pseudorandom function, asked for exactly one digest's length of output.
// The narrowing of iterations to int holds because read_server_first has already capped the count
// at kScramMostIterations.
Bytes salted_password(ScramHash hash, std::string_view password, std::string_view salt, unsigned long iterations)
{
    const EVP_MD* md = digest_of(hash);
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      static_cast<int>(iterations), md, static_cast<int>(out.size()),
                      reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// The attributes of a SCRAM message, "a=value" separated by commas.
std::vector<std::string_view> attributes(std::string_view message)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The <= lets a trailing comma yield a final empty attribute: "r=x," gives "r=x" and "". An
    // empty message likewise gives one empty attribute, so the result is never empty.
    while (start <= message.size()) {
        std::size_t comma = message.find(',', start);
        if (comma == std::string_view::npos) comma = message.size();
        out.push_back(message.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Only the first '=' separates, so base64 padding stays in the value: "s=QQ==" gives "QQ==". A
// bare "s=" gives an empty value rather than nothing, and callers must judge emptiness themselves.
std::optional<std::string_view> value_of(std::string_view attribute, char name)
{
    if (attribute.size() < 2 || attribute[0] != name || attribute[1] != '=') return std::nullopt;
    return attribute.substr(2);
}

// RFC 5802's printable: ASCII 0x21 to 0x7E but the comma.
bool printable_nonce(std::string_view nonce)
{
    for (char c : nonce) {
        // Bytes from 0x80 up are refused whether char is signed or not: they are either negative,
        // and so below 0x21, or above 0x7E.
        if (c < 0x21 || c > 0x7E || c == ',') return false;
    }
    return !nonce.empty();
}

// The nonce is a view into the server's message and is valid only while that text lives; the salt
// is an owned, decoded copy.
struct ServerFirst {
    std::string_view nonce;
    Bytes salt;
    unsigned long iterations = 0;
};

// Reads "r=<nonce>,s=<salt>,i=<count>[,extensions]", checked against ours.
std::optional<ServerFirst> read_server_first(std::string_view message, std::string_view client_nonce,
                                             ScramFault& fault)
{
    std::vector<std::string_view> parts = attributes(message);
    // Tested before the attribute count, so that a short message starting with "m=" is reported as
    // an unknown extension and not as malformed.
    if (!parts.empty() && value_of(parts[0], 'm')) {
        fault = ScramFault::unknown_extension;
        return std::nullopt;
    }
    // The three attributes are taken by position, and the size test guards each index. Anything
    // after the third is not interpreted here, but still enters the signed text in client_final.
    std::optional<std::string_view> nonce = parts.size() >= 3 ? value_of(parts[0], 'r') : std::nullopt;
    std::optional<std::string_view> salt = parts.size() >= 3 ? value_of(parts[1], 's') : std::nullopt;
    std::optional<std::string_view> count = parts.size() >= 3 ? value_of(parts[2], 'i') : std::nullopt;
    if (!nonce || !salt || !count) {
        fault = ScramFault::not_scram;
        return std::nullopt;
    }
    ServerFirst first;
    first.nonce = *nonce;
    // With "abc" as our nonce, "abcX" passes, while "abc" (nothing added) and "abX" (not ours) are
    // refused.
    if (!nonce->starts_with(client_nonce) || nonce->size() == client_nonce.size() || !printable_nonce(*nonce)) {
        fault = ScramFault::nonce_not_extended;
        return std::nullopt;
    }
    std::optional<Bytes> decoded = base64_decode(*salt);
    if (!decoded || decoded->empty()) {
        fault = ScramFault::salt_not_base64;
        return std::nullopt;
    }
    first.salt = std::move(*decoded);
    auto [end, error] = std::from_chars(count->data(), count->data() + count->size(), first.iterations);
    // The end pointer must reach the end of the text, so "4096x" is refused. A number too large
    // for unsigned long comes back as an error from from_chars instead of wrapping.
    if (error != std::errc() || end != count->data() + count->size() || count->empty() || (*count)[0] == '+' ||
        first.iterations < kScramLeastIterations || first.iterations > kScramMostIterations) {
        fault = ScramFault::iterations_out_of_bounds;
        return std::nullopt;
    }
    return first;
}

}  // namespace

std::string scram_nonce()
{
    std::array<unsigned char, kNonceBytes> bytes{};
    // An empty string tells the caller that the random generator failed.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> saslprep(std::string_view text)
{
    for (char c : text) {
        // Without the cast, a platform with signed char would see UTF-8 bytes as negative and
        // refuse them as control characters.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    }
    return std::string(text);
}

ScramExchange::ScramExchange(ScramHash hash, std::string_view user, std::string_view password,
                             std::string client_nonce)
    : hash_(hash), user_(user), password_(password), client_nonce_(std::move(client_nonce))
{
}

std::string ScramExchange::client_first() const
{
    return std::string(kGs2Header) + "n=" + saslname(user_) + ",r=" + client_nonce_;
}

std::optional<std::string> ScramExchange::client_final(std::string_view server_first, ScramFault& fault)
{
    fault = ScramFault::none;
    std::optional<ServerFirst> first = read_server_first(server_first, client_nonce_, fault);
    if (!first) return std::nullopt;
    const std::string without_proof = "c=" + base64_encode(kGs2Header) + ",r=" + std::string(first->nonce);
    // client_first depends only on members fixed at construction, so this repeats the bytes
    // already sent, less the "n,," prefix. For user "joe" and nonce "abc" it is "n=joe,r=abc".
    const std::string client_first_bare = client_first().substr(kGs2Header.size());
    // Both sides sign this text, so it must match the exchanged messages byte for byte; the
    // server's message goes in verbatim, not rebuilt from its parsed fields.
    const std::string auth_message = client_first_bare + "," + std::string(server_first) + "," + without_proof;

    const Bytes salted = salted_password(hash_, password_, first->salt, first->iterations);
    const Bytes client_key = hmac(hash_, salted, "Client Key");
    const Bytes stored_key = digest(hash_, client_key);
    const Bytes client_signature = hmac(hash_, stored_key, auth_message);
    Bytes proof = client_key;
    // Key and signature come from the same hash and have equal length. The server computes the
    // same signature, XORs it out to recover the client key, and compares that key's digest with
    // its stored one.
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ client_signature[i]);
    // Kept for check_server_final; it uses the same salted password and signed text as the proof,
    // but a different key label.
    server_signature_ = hmac(hash_, hmac(hash_, salted, "Server Key"), auth_message);
    return without_proof + ",p=" + base64_encode(proof);
}

std::string ScramExchange::server_final() const
{
    return "v=" + base64_encode(server_signature_);
}

ScramFault ScramExchange::check_server_final(std::string_view server_final, std::string& server_error) const
{
    // Only the first attribute counts. Without a comma, find returns npos and substr takes the
    // whole message.
    std::string_view first = server_final.substr(0, server_final.find(','));
    if (std::optional<std::string_view> error = value_of(first, 'e')) {
        // Caps the server-supplied text at 100 bytes.
        server_error = std::string(error->substr(0, 100));
        return ScramFault::server_error;
    }
    std::optional<std::string_view> signature = value_of(first, 'v');
    std::optional<Bytes> decoded = signature ? base64_decode(*signature) : std::nullopt;
    // An empty expected signature means client_final has not succeeded yet, so nothing may match.
    // The sizes must agree before CRYPTO_memcmp, which reads the same number of bytes from both;
    // its running time does not depend on where they differ.
    if (server_signature_.empty() || !decoded || decoded->size() != server_signature_.size() ||
        CRYPTO_memcmp(decoded->data(), server_signature_.data(), decoded->size()) != 0)
        return ScramFault::signature_wrong;
    return ScramFault::none;
}

}  // namespace velkox
