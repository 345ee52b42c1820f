#include "connection/auth_responses.h"

#include <openssl/evp.h>

namespace velkox {

std::string base64_encode(std::string_view bytes)
{
    // Each started group of 3 bytes becomes 4 characters: 5 bytes need 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

namespace {

bool in_base64_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// RFC 4648 strictly: the alphabet only, in groups of four, with "=" only as
// the padding of the last group (one or two of them).
bool strict_base64(std::string_view text)
{
    if (text.size() % 4 != 0) return false;
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    std::string_view data = text.substr(0, text.size() - padding);
    for (char c : data) {
        if (!in_base64_alphabet(c)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text)
{
    // EVP_DecodeBlock alone would take blanks, and padding anywhere.
    if (!strict_base64(text)) return std::nullopt;
    std::string bytes(3 * (text.size() / 4), '\0');
    // It counts padding as zeros.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    bytes.resize(static_cast<std::size_t>(n) - padding);
    // Bits set in the padding (RFC 4648 section 3.5) make a text that no
    // encoder writes: a server's garbage, not its challenge.
    if (base64_encode(bytes) != text) return std::nullopt;
    return bytes;
}

std::string plain_response(std::string_view user, std::string_view password)
{
    // The NULs are added by count, because a "\0" literal passed as a C string would add nothing.
    std::string response(1, '\0');
    response.append(user).append(1, '\0').append(password);
    return base64_encode(response);
}

std::string xoauth2_response(std::string_view user, std::string_view token)
{
    std::string response = "user=";
    // The literal is split after \x01 because the "a" of "auth" would otherwise be read as another
    // hex digit of the escape.
    response.append(user).append("\x01" "auth=Bearer ").append(token).append("\x01\x01");
    return base64_encode(response);
}

std::string saslname(std::string_view user)
{
    std::string out;
    for (char c : user) {
        if (c == '=')
            out += "=3D";
        else if (c == ',')
            out += "=2C";
        else
            out += c;
    }
    return out;
}

std::string oauthbearer_response(std::string_view user, std::string_view host, std::uint16_t port,
                                 std::string_view token)
{
    std::string response = "n,a=" + saslname(user);
    response.append(",\x01" "host=").append(host);
    response.append("\x01" "port=").append(std::to_string(port));
    response.append("\x01" "auth=Bearer ").append(token).append("\x01\x01");
    return base64_encode(response);
}

// The result is a view into the greeting, brackets included, and is valid only as long as that
// text is.
std::optional<std::string_view> apop_timestamp(std::string_view greeting)
{
    std::size_t open = greeting.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = greeting.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    return greeting.substr(open, close - open + 1);
}

std::string apop_digest(std::string_view timestamp, std::string_view password)
{
    std::string input(timestamp);
    input.append(password);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, so the byte 0x3f gives "3f"; MD5's 16 bytes give 32 digits.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace velkox
