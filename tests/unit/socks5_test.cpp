// The SOCKS5 bytes on their own: the proxy's address as a script writes
// it, the requests, and the scanners of the proxy's answers.
#include <gtest/gtest.h>

#include <string>

#include "connection/socks5.h"

namespace velkox::socks5 {
namespace {

using namespace std::string_literals;

TEST(Socks5, ProxyUrls)
{
    struct Case {
        const char* url;
        bool taken;
        const char* host;
        std::uint16_t port;
        const char* user;
        const char* password;
    } cases[] = {
        {"socks5://127.0.0.1:1080", true, "127.0.0.1", 1080, "", ""},
        {"SOCKS5://proxy.example", true, "proxy.example", 1080, "", ""},
        {"socks5h://proxy.example:9050/", true, "proxy.example", 9050, "", ""},
        {"socks5://[::1]:1081", true, "::1", 1081, "", ""},
        {"socks5://alice:s3cret@proxy:1080", true, "proxy", 1080, "alice", "s3cret"},
        {"socks5://al%40ice:p%3Aw@d@proxy:1", true, "proxy", 1, "al@ice", "p:w@d"},
        {"socks4://proxy:1080", false, "", 0, "", ""},
        {"http://proxy:1080", false, "", 0, "", ""},
        {"socks5://", false, "", 0, "", ""},
        {"socks5://proxy:0", false, "", 0, "", ""},
        {"socks5://proxy:65536", false, "", 0, "", ""},
        {"socks5://proxy:", false, "", 0, "", ""},
        {"socks5://proxy:80x", false, "", 0, "", ""},
        {"socks5://[::1", false, "", 0, "", ""},
        {"socks5://[not-v6]:1", false, "", 0, "", ""},
        {"socks5://alice@proxy", false, "", 0, "", ""},
        {"socks5://:pw@proxy", false, "", 0, "", ""},
        {"socks5://alice:@proxy", false, "", 0, "", ""},
        {"socks5://alice:%4@proxy", false, "", 0, "", ""},
        {"socks5://pro xy:1080", false, "", 0, "", ""},
        {"socks5://proxy/path", false, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::optional<ProxyAddress> proxy = parse_proxy_url(c.url);
        ASSERT_EQ(proxy.has_value(), c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(proxy->host, c.host);
        EXPECT_EQ(proxy->port, c.port);
        EXPECT_EQ(proxy->user, c.user);
        EXPECT_EQ(proxy->password, c.password);
    }
    // A user name or password of more than 255 bytes cannot be sent.
    EXPECT_FALSE(parse_proxy_url("socks5://" + std::string(256, 'u') + ":pw@proxy"));
    EXPECT_TRUE(parse_proxy_url("socks5://" + std::string(255, 'u') + ":pw@proxy"));
}

TEST(Socks5, Requests)
{
    EXPECT_EQ(greeting(false), "\x05\x01\x00"s);
    EXPECT_EQ(greeting(true), "\x05\x02\x00\x02"s);
    EXPECT_EQ(login_request("al", "pw!"), "\x01\x02" "al" "\x03" "pw!"s);
    // A name goes to the proxy to resolve (ATYP 3), an address as its bytes.
    EXPECT_EQ(connect_request("mx.example.test", 110), "\x05\x01\x00\x03\x0f" "mx.example.test" "\x00\x6e"s);
    EXPECT_EQ(connect_request("127.0.0.2", 995), "\x05\x01\x00\x01\x7f\x00\x00\x02\x03\xe3"s);
    EXPECT_EQ(connect_request("::1", 587), "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x02\x4b"s);
    EXPECT_TRUE(carries_name(connect_request("localhost", 1)));
    EXPECT_FALSE(carries_name(connect_request("10.0.0.1", 1)));
    EXPECT_EQ(connect_request(std::string(255, 'a'), 1).size(), 4u + 1 + 255 + 2);
    EXPECT_EQ(connect_request(std::string(256, 'a'), 1), "");
    EXPECT_EQ(connect_request("", 1), "");
}

TEST(Socks5, ScannersAskForExactlyTheBytesOfTheAnswer)
{
    using S = Scan::Status;
    struct Case {
        const char* what;
        Scan (*scan)(std::string_view);
        std::string bytes;
        S status;
        std::size_t size;
        std::uint8_t code;
    } cases[] = {
        {"method: nothing yet", scan_method_choice, "", S::more, 2, 0},
        {"method: half", scan_method_choice, "\x05", S::more, 2, 0},
        {"method: none", scan_method_choice, "\x05\x00"s, S::complete, 2, 0},
        {"method: login", scan_method_choice, "\x05\x02"s, S::complete, 2, 2},
        {"method: no acceptable", scan_method_choice, "\x05\xff"s, S::complete, 2, 0xff},
        {"method: SOCKS4 answer", scan_method_choice, "\x00\x5a"s, S::malformed, 0, 0},
        {"method: text", scan_method_choice, "+OK", S::malformed, 0, 0},
        {"login: ok", scan_login_reply, "\x01\x00"s, S::complete, 2, 0},
        {"login: ok, version 5", scan_login_reply, "\x05\x00"s, S::complete, 2, 0},
        {"login: refused", scan_login_reply, "\x01\x01"s, S::complete, 2, 1},
        {"login: garbage", scan_login_reply, "\x02\x00"s, S::malformed, 0, 0},
        {"reply: one byte", scan_connect_reply, "\x05", S::more, 2, 0},
        {"reply: up to the type", scan_connect_reply, "\x05\x00\x00"s, S::more, 4, 0},
        {"reply: IPv4, short", scan_connect_reply, "\x05\x00\x00\x01\x7f\x00"s, S::more, 10, 0},
        {"reply: IPv4", scan_connect_reply, "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s, S::complete, 10, 0},
        {"reply: IPv4 and the greeting after it", scan_connect_reply,
         "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38+OK\r\n"s, S::complete, 10, 0},
        {"reply: IPv6", scan_connect_reply, "\x05\x00\x00\x04"s + std::string(18, '\1'), S::complete, 22, 0},
        {"reply: name, no length yet", scan_connect_reply, "\x05\x00\x00\x03"s, S::more, 5, 0},
        {"reply: name", scan_connect_reply, "\x05\x00\x00\x03\x02" "ab\x00\x19"s, S::complete, 9, 0},
        {"reply: empty name", scan_connect_reply, "\x05\x00\x00\x03\x00\x00\x19"s, S::complete, 7, 0},
        {"reply: refused, at once", scan_connect_reply, "\x05\x05"s, S::complete, 2, 5},
        {"reply: not allowed", scan_connect_reply, "\x05\x02\x00\x01"s, S::complete, 2, 2},
        {"reply: unknown address type", scan_connect_reply, "\x05\x00\x00\x07"s, S::malformed, 0, 0},
        {"reply: HTTP", scan_connect_reply, "HTTP/1.1 400", S::malformed, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scan scan = c.scan(c.bytes);
        EXPECT_EQ(scan.status, c.status);
        EXPECT_EQ(scan.size, c.size);
        EXPECT_EQ(scan.code, c.code);
    }
}

TEST(Socks5, EveryReplyCodeHasWords)
{
    EXPECT_STREQ(reply_words(2), "not allowed by the proxy's rules");
    EXPECT_STREQ(reply_words(4), "host unreachable from the proxy");
    EXPECT_STREQ(reply_words(5), "connection refused by the destination");
    EXPECT_STREQ(reply_words(0x42), "an unknown reply code from the proxy");
}

}  // namespace
}  // namespace velkox::socks5
