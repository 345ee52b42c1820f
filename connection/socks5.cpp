/*
 * Builds the client's SOCKS5 messages and interprets the proxy's answers, purely on strings and
 * without state between calls. parse_proxy_url turns the script's text into an address and
 * optional login. The exchange then runs greeting, scan_method_choice, login_request and
 * scan_login_reply if the proxy chose the login, and last connect_request and scan_connect_reply.
 * Each scanner is given the answer's bytes from its start and can be called again as more arrive.
 * The scanners report protocol codes without judging them, so the caller decides whether a
 * complete answer means success.
 */
#include "connection/socks5.h"

#include <arpa/inet.h>

#include <cctype>

#include "platform/ascii.h"

namespace velkox::socks5 {

namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kLoginVersion = 0x01;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kIpv4 = 0x01;
constexpr std::uint8_t kName = 0x03;
constexpr std::uint8_t kIpv6 = 0x04;
// Each login field is preceded by a single length byte on the wire.
constexpr std::size_t kLongestLoginField = 255;

bool login_field_fits(std::string_view field)
{
    return !field.empty() && field.size() <= kLongestLoginField;
}

// Accepts visible ASCII except characters that delimit parts of a URL, so a path, query or stray
// bracket cannot end up in the host name.
bool is_host_character(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && c != '/' && c != '@' && c != '[' && c != ']' && c != '?' &&
           c != '#';
}

std::optional<std::uint16_t> port_of(std::string_view digits)
{
    // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
    // check. Signs and spaces are refused, and leading zeros count as digits: "01080" passes,
    // "001080" does not.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned value = 0;
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// host[:port] or [v6][:port] into the address.
bool read_host_and_port(std::string_view text, ProxyAddress& proxy)
{
    std::string_view host;
    std::string_view rest;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:1081" the bracket closes at index 4, giving host "::1" and rest ":1081".
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        unsigned char address[16];
        // Only validates the literal; the binary form is dropped, and proxy.host keeps the text
        // without brackets.
        if (inet_pton(AF_INET6, std::string(host).c_str(), address) != 1) return false;
    } else {
        // The first colon ends the host, so an IPv6 literal without brackets fails: "::1" leaves
        // an empty host, and "1::2" leaves ":2" as a port.
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        for (char c : host)
            if (!is_host_character(c) || c == ':') return false;
    }
    if (host.empty() || host.size() > kLongestName) return false;
    // A missing port leaves the default already in proxy, but a colon with nothing after it is an
    // error.
    if (!rest.empty()) {
        if (rest[0] != ':') return false;
        std::optional<std::uint16_t> port = port_of(rest.substr(1));
        if (!port) return false;
        proxy.port = *port;
    }
    proxy.host = host;
    return true;
}

// user:password before the host; both needed, each 1 to 255 bytes.
bool read_login(std::string_view text, ProxyAddress& proxy)
{
    // The split comes before decoding, so an encoded colon (%3A) can be part of the user name.
    // Later plain colons belong to the password: "joe:a:b" gives user "joe" and password "a:b".
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::optional<std::string> user = percent_decoded(text.substr(0, colon));
    std::optional<std::string> password = percent_decoded(text.substr(colon + 1));
    // Lengths are checked after decoding, because the decoded bytes are what login_request sends.
    if (!user || !password || !login_field_fits(*user) || !login_field_fits(*password)) return false;
    proxy.user = std::move(*user);
    proxy.password = std::move(*password);
    return true;
}

void append_port(std::string& out, std::uint16_t port)
{
    // Network byte order, high byte first: 1080 is 0x0438 and goes out as 04 38.
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xff));
}

// The size is the total needed from the start of the answer, not the number of bytes still
// missing.
Scan more(std::size_t size) { return {Scan::Status::more, size, 0}; }
Scan malformed() { return {Scan::Status::malformed, 0, 0}; }
Scan complete(std::size_t size, std::uint8_t code) { return {Scan::Status::complete, size, code}; }

std::uint8_t byte_at(std::string_view bytes, std::size_t at)
{
    // Goes through an unsigned type so that bytes from 0x80 up compare equal to the constants and
    // work as lengths even where char is signed.
    return static_cast<std::uint8_t>(bytes[at]);
}

}  // namespace

std::optional<ProxyAddress> parse_proxy_url(std::string_view url)
{
    std::string_view rest;
    if (starts_with_ignoring_case(url, "socks5://"))
        rest = url.substr(9);
    else if (starts_with_ignoring_case(url, "socks5h://"))
        rest = url.substr(10);
    else
        return std::nullopt;
    // Drops a single trailing slash. A second one stays and is refused as part of the host or
    // port.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    ProxyAddress proxy;
    // The last '@' ends the login, so a password may contain a plain '@'; a host never can.
    std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos && !read_login(rest.substr(0, at), proxy)) return std::nullopt;
    if (!read_host_and_port(at == std::string_view::npos ? rest : rest.substr(at + 1), proxy))
        return std::nullopt;
    return proxy;
}

std::string greeting(bool with_login)
{
    // The second byte is the number of methods that follow.
    if (!with_login) return {static_cast<char>(kVersion), 1, static_cast<char>(kNoLogin)};
    return {static_cast<char>(kVersion), 2, static_cast<char>(kNoLogin), static_cast<char>(kUserPassword)};
}

// Each size is narrowed to one byte, so fields must already be within 255 bytes, as read_login
// ensures for a parsed URL.
std::string login_request(std::string_view user, std::string_view password)
{
    std::string out(1, static_cast<char>(kLoginVersion));
    out.push_back(static_cast<char>(user.size()));
    out.append(user);
    out.push_back(static_cast<char>(password.size()));
    out.append(password);
    return out;
}

std::string connect_request(std::string_view host, std::uint16_t port)
{
    // The third byte is reserved and zero. For host "mail" and port 110 the whole request is 05 01
    // 00 03 04, the four letters, then 00 6E.
    std::string out{static_cast<char>(kVersion), static_cast<char>(kConnect), 0};
    const std::string text(host);
    unsigned char address[16];
    if (inet_pton(AF_INET, text.c_str(), address) == 1) {
        out.push_back(static_cast<char>(kIpv4));
        out.append(reinterpret_cast<const char*>(address), 4);
    } else if (inet_pton(AF_INET6, text.c_str(), address) == 1) {
        out.push_back(static_cast<char>(kIpv6));
        out.append(reinterpret_cast<const char*>(address), 16);
    } else {
        if (host.empty() || host.size() > kLongestName) return {};
        out.push_back(static_cast<char>(kName));
        out.push_back(static_cast<char>(host.size()));
        out.append(host);
    }
    append_port(out, port);
    return out;
}

bool carries_name(std::string_view request)
{
    // The address type is the fourth byte. The size test also covers the empty string
    // connect_request returns for a name it cannot carry.
    return request.size() > 3 && byte_at(request, 3) == kName;
}

Scan scan_method_choice(std::string_view bytes)
{
    if (bytes.size() < 2) return more(2);
    if (byte_at(bytes, 0) != kVersion) return malformed();
    // A refusal is a complete answer too: kNoAcceptableMethod arrives here as an ordinary code.
    return complete(2, byte_at(bytes, 1));
}

Scan scan_login_reply(std::string_view bytes)
{
    if (bytes.size() < 2) return more(2);
    // RFC 1929 says version 1; some proxies answer with SOCKS's own 5.
    if (byte_at(bytes, 0) != kLoginVersion && byte_at(bytes, 0) != kVersion) return malformed();
    return complete(2, byte_at(bytes, 1));
}

// The length is only learned along the way, so the size asked for grows in steps: 2 bytes for the
// code, 4 for the address type, 5 for a name's length, then the full reply.
Scan scan_connect_reply(std::string_view bytes)
{
    if (bytes.size() < 2) return more(2);
    if (byte_at(bytes, 0) != kVersion) return malformed();
    const std::uint8_t code = byte_at(bytes, 1);
    if (code != kSucceeded) return complete(2, code);
    if (bytes.size() < 4) return more(4);
    std::size_t size = 0;
    switch (byte_at(bytes, 3)) {
    case kIpv4:
        // Four leading bytes, the address and a two-byte port: 10 in all for IPv4, 22 for IPv6.
        size = 4 + 4 + 2;
        break;
    case kIpv6:
        size = 4 + 16 + 2;
        break;
    case kName:
        // The name's length byte must have arrived before it is read. A five-letter name makes the
        // reply 5 + 5 + 2 = 12 bytes.
        if (bytes.size() < 5) return more(5);
        size = 5 + byte_at(bytes, 4) + 2;
        break;
    default:
        return malformed();
    }
    if (bytes.size() < size) return more(size);
    // The size marks where the reply ends; bytes received beyond it are not part of this answer.
    return complete(size, code);
}

// Meant for refusals: kSucceeded has no case and would get the unknown-code text. The results are
// string literals, so the caller may keep the pointer and must not free it.
const char* reply_words(std::uint8_t code)
{
    switch (code) {
    case 0x01:
        return "general failure of the proxy";
    case 0x02:
        return "not allowed by the proxy's rules";
    case 0x03:
        return "network unreachable from the proxy";
    case 0x04:
        return "host unreachable from the proxy";
    case 0x05:
        return "connection refused by the destination";
    case 0x06:
        return "the proxy's connection timed out";
    case 0x07:
        return "the proxy does not support CONNECT";
    case 0x08:
        return "the proxy does not take this kind of address";
    default:
        return "an unknown reply code from the proxy";
    }
}

}  // namespace velkox::socks5
