// The bytes of a SOCKS5 tunnel (RFC 1928, with the user name and password
// login of RFC 1929): the proxy's address as a script writes it, the
// requests velkox sends and scanners for the proxy's answers. No sockets
// here: connection/connect drives the exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkox::socks5 {

// Where the proxy is, and the login it takes (empty user: none).
struct ProxyAddress {
    std::string host;  // a name or an IP literal (IPv6 without its brackets)
    std::uint16_t port = 1080;
    std::string user;
    std::string password;

    bool with_login() const { return !user.empty(); }
};

// "socks5://[user:password@]host[:port]" (or "socks5h://", the same here:
// the proxy always resolves the mail server's name); the scheme in any
// case, user and password percent-decoded, each 1 to 255 bytes; an IPv6
// host in brackets; the port 1 to 65535, 1080 when missing. Nothing else.
std::optional<ProxyAddress> parse_proxy_url(std::string_view url);

// The longest host name a CONNECT request can carry.
constexpr std::size_t kLongestName = 255;

// The client's greeting: the methods it can log in with (none, and the
// user name and password when it has them).
std::string greeting(bool with_login);
// The RFC 1929 login request; user and password 1 to 255 bytes each.
std::string login_request(std::string_view user, std::string_view password);
// CONNECT to host and port: an IPv4 or IPv6 literal as its address, any
// other host as a name for the proxy to resolve. Empty when the name is
// longer than kLongestName or empty.
std::string connect_request(std::string_view host, std::uint16_t port);

// Whether a CONNECT request carries a name (for the proxy to resolve)
// rather than an address.
bool carries_name(std::string_view request);

// What a scanner makes of the bytes of one answer received so far.
struct Scan {
    enum class Status {
        more,       // the answer needs `size` bytes in all; fewer are there
        complete,   // the answer is the first `size` bytes
        malformed,  // no SOCKS5 answer
    };
    Status status = Status::more;
    std::size_t size = 0;
    std::uint8_t code = 0;  // the method chosen, the login's status, the CONNECT reply code
};

constexpr std::uint8_t kNoLogin = 0x00;
constexpr std::uint8_t kUserPassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kSucceeded = 0x00;

// The answer to the greeting: VER 5, METHOD (code).
Scan scan_method_choice(std::string_view bytes);
// The answer to the login: VER 1, STATUS (code, 0 for success).
Scan scan_login_reply(std::string_view bytes);
// The answer to CONNECT: VER 5, REP (code), RSV, then the bound address
// and port. A refusal is complete after its first two bytes: what follows
// does not matter.
Scan scan_connect_reply(std::string_view bytes);

// What a CONNECT reply code means, in words for the failure texts.
const char* reply_words(std::uint8_t code);

}  // namespace velkox::socks5
