/*
 * Builds and reads form-encoded text and makes the base64url strings that PKCE and state values
 * need. The challenge and the random token both go through base64url, which rewrites ordinary
 * base64.
 */
#include "oauth/encoding.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "connection/auth_responses.h"
#include "platform/ascii.h"

namespace velkox::oauth {

namespace {

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void append_encoded(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        // Unsigned, so that a byte above 0x7F gives a table index from 0 to 15 when shifted: 0xE9
        // becomes "%E9".
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}


}  // namespace

std::string form_encode(const FormFields& fields)
{
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        append_encoded(out, name);
        out += '=';
        append_encoded(out, value);
    }
    return out;
}

std::optional<std::string> form_value(std::string_view query, std::string_view name)
{
    // Takes one pair per pass, and the first matching name decides, even when its value is badly
    // encoded. A pair whose name does not decode is skipped, and a name without "=" has an empty
    // value. For "b" in "a=1&b=2", the first pass drops "a=1&" and the second returns "2".
    while (!query.empty()) {
        std::size_t end = query.find('&');
        std::string_view pair = query.substr(0, end);
        std::size_t equals = pair.find('=');
        std::optional<std::string> key = percent_decoded(pair.substr(0, equals), true);
        if (key && *key == name)
            return percent_decoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string base64url(std::string_view bytes)
{
    std::string text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::string s256_challenge(std::string_view verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The size is passed explicitly since a digest may contain zero bytes; 32 bytes give 43
    // characters.
    return base64url({reinterpret_cast<const char*>(digest), sizeof digest});
}

std::string random_token(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    // RAND_bytes reports success with 1 alone, so any other result yields the empty string.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) return {};
    return base64url(raw);
}

}  // namespace velkox::oauth
