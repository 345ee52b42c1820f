// How a connect reaches the server: the options that choose it, the SOCKS5
// exchange on the in-memory socket under the one connect limit, the source
// address, and what TLS is asked to check.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "pop3/login.h"
#include "fake_platform.h"
#include "package/options.h"
#include "package/texts.h"

namespace velkox {
namespace {

using namespace std::string_literals;
using platform::TlsStatus;
using testing::FakePlatform;

constexpr char kFingerprint[] =
    "sha256:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";

TEST(ReachOptions, ValuesTakenAndRefused)
{
    const std::string hex(64, 'a');
    struct Case {
        const char* name;
        std::string value;
        bool taken;
    } cases[] = {
        {"TLSFINGERPRINT", kFingerprint, true},
        {"TLSFINGERPRINT", hex, true},
        {"tlsfingerprint", "SHA256:" + std::string(64, 'F'), true},
        {"TLSFINGERPRINT", "", true},
        {"TLSFINGERPRINT", std::string(62, 'a'), false},
        {"TLSFINGERPRINT", std::string(66, 'a'), false},
        {"TLSFINGERPRINT", std::string(63, 'a') + "g", false},
        {"TLSFINGERPRINT", "sha1:" + hex, false},
        {"TLSFINGERPRINT", std::string(kFingerprint).substr(0, 30) + "::" + std::string(kFingerprint).substr(32), false},
        {"TLSFINGERPRINT", "00:1122" + std::string(kFingerprint).substr(15), false},
        {"TLSNAME", "mx.example.test", true},
        {"TLSNAME", "127.0.0.1", true},
        {"TLSNAME", "::1", true},
        {"TLSNAME", "", true},
        {"TLSNAME", "*.example.test", false},
        {"TLSNAME", "mx example", false},
        {"TLSVERSION", "1.3", true},
        {"TLSVERSION", "1.2", true},
        {"TLSVERSION", "1.1", false},
        {"TLSVERSION", "TLS1.3", false},
        {"CERTFILE", "/home/alice/client.pem", true},
        {"KEYFILE", "key.pem", true},
        {"KEYFILE", "a\0b"s, false},
        {"PROXY", "socks5://alice:pw@127.0.0.1:1080", true},
        {"PROXY", "", true},
        {"PROXY", "127.0.0.1:1080", false},
        {"SOURCEIP", "127.0.0.2", true},
        {"SOURCEIP", "fe80::1", true},
        {"SOURCEIP", "", true},
        {"SOURCEIP", "localhost", false},
        {"SOURCEIP", "127.0.0.256", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        ScriptSettings settings;
        const std::string before = *exchange_option(settings, c.name, std::nullopt);
        EXPECT_EQ(exchange_option(settings, c.name, c.value).has_value(), c.taken);
        // Handed back as given, or unchanged.
        EXPECT_EQ(*exchange_option(settings, c.name, std::nullopt), c.taken ? c.value : before);
    }
}

TEST(ReachOptions, ReadIntoTheSettings)
{
    ScriptSettings settings;
    EXPECT_EQ(*exchange_option(settings, "TLSVERSION", std::nullopt), "1.2");
    ASSERT_TRUE(exchange_option(settings, "TLSFINGERPRINT", kFingerprint));
    EXPECT_EQ(settings.reach.fingerprint,
              "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"
              "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"s);
    ASSERT_TRUE(exchange_option(settings, "TLSFINGERPRINT", ""));
    EXPECT_EQ(settings.reach.fingerprint, "");
    ASSERT_TRUE(exchange_option(settings, "PROXY", "socks5://bob:pw@[::1]:1081"));
    ASSERT_TRUE(settings.reach.proxy);
    EXPECT_EQ(settings.reach.proxy->host, "::1");
    EXPECT_EQ(settings.reach.proxy->user, "bob");
    ASSERT_TRUE(exchange_option(settings, "PROXY", ""));
    EXPECT_FALSE(settings.reach.proxy);
    ASSERT_TRUE(exchange_option(settings, "TLSVERSION", "1.3"));
    EXPECT_EQ(settings.reach.lowest_tls, platform::TlsVersion::v1_3);
}

const std::string kGreeting = "\x05\x01\x00"s;
const std::string kNoLogin = "\x05\x00"s;
const std::string kConnectMx = "\x05\x01\x00\x03\x0f" "mx.example.test" "\x00\x6e"s;
const std::string kConnected = "\x05\x00\x00\x01\x7f\x00\x00\x01\x9c\x40"s;

// A POP3 login on the fake platform, through the proxy when one is set.
struct Reach {
    Reach()
    {
        conn->platform = &platform;
        conn->limits.connect_ms = 30'000;
    }
    void through_proxy(const char* url) { settings.reach.proxy = socks5::parse_proxy_url(url); }
    void pop3_answers()
    {
        platform.refuse_capa();
        platform.answers.push_back({"USER alice\r\n", "+OK\r\n"});
        platform.answers.push_back({"PASS secret\r\n", "+OK in\r\n"});
    }
    bool run() { return connect_and_login(*conn, settings, Account{"mx.example.test", 110, "alice", "secret"}); }
    std::string sent() const { return platform.server ? platform.server->received : ""; }
    std::string message() const { return testing::recorded(*conn); }
    std::int64_t now() { return platform.clock_.now; }

    FakePlatform platform;
    ScriptSettings settings;
    std::unique_ptr<Connection> conn = std::make_unique<Connection>();
};

std::string failure(const std::string& text) { return text + '\0'; }

TEST(Proxy, TunnelsWithTheNameForTheProxyToResolve)
{
    Reach r;
    r.through_proxy("socks5://127.0.0.1:1080");
    r.platform.answers.push_back({kGreeting, kNoLogin});
    // The greeting comes in the same piece as the CONNECT reply: it stays unread.
    r.platform.answers.push_back({kConnectMx, kConnected + "+OK ready\r\n"});
    r.pop3_answers();
    ASSERT_TRUE(r.run()) << r.message();
    EXPECT_EQ(r.platform.last_host, "127.0.0.1");
    EXPECT_EQ(r.platform.last_port, 1080);
    EXPECT_EQ(r.sent(), kGreeting + kConnectMx + "CAPA\r\nUSER alice\r\nPASS secret\r\n");
    EXPECT_EQ(r.message(), "+OK in");
}

TEST(Proxy, LogsInWithUserAndPassword)
{
    Reach r;
    r.through_proxy("socks5://alice:pw@proxy.test:1080");
    const std::string greeting = "\x05\x02\x00\x02"s;
    const std::string login = "\x01\x05" "alice" "\x02" "pw"s;
    r.platform.answers.push_back({greeting, "\x05\x02"s});
    r.platform.answers.push_back({login, "\x01\x00"s});
    r.platform.answers.push_back({kConnectMx, kConnected + "+OK ready\r\n"});
    r.pop3_answers();
    ASSERT_TRUE(r.run()) << r.message();
    EXPECT_EQ(r.sent(), greeting + login + kConnectMx + "CAPA\r\nUSER alice\r\nPASS secret\r\n");
}

TEST(Proxy, FailuresNameWhatWentWrongAndCloseTheTunnel)
{
    struct Case {
        const char* what;
        const char* url;
        std::string choice;
        std::string reply;
        std::string expected;
    } cases[] = {
        {"refused by the destination", "socks5://127.0.0.1:1080", kNoLogin, "\x05\x05\x00\x01"s,
         "-err SOCKS5 proxy 127.0.0.1 port 1080 cannot reach mx.example.test port 110: "
         "connection refused by the destination"},
        {"the proxy's rules", "socks5://127.0.0.1:1080", kNoLogin, "\x05\x02"s,
         "-err SOCKS5 proxy 127.0.0.1 port 1080 cannot reach mx.example.test port 110: "
         "not allowed by the proxy's rules"},
        {"garbage", "socks5://127.0.0.1:1080", kNoLogin, "HTTP/1.0 400 Bad Request\r\n",
         "-err SOCKS5 proxy 127.0.0.1 port 1080 answered with something other than SOCKS5"},
        {"garbage at once", "socks5://127.0.0.1:1080", "+OK POP3 ready\r\n", "",
         "-err SOCKS5 proxy 127.0.0.1 port 1080 answered with something other than SOCKS5"},
        {"wants a login", "socks5://127.0.0.1:1080", "\x05\xff"s, "",
         "-err SOCKS5 proxy 127.0.0.1 port 1080 wants a user name and password "
         "(socks5://user:password@host:port)"},
        {"takes no offered method", "socks5://u:p@127.0.0.1:1080", "\x05\xff"s, "",
         "-err SOCKS5 proxy 127.0.0.1 port 1080 takes none of the login methods offered"},
        {"chose a method not offered", "socks5://127.0.0.1:1080", "\x05\x02"s, "",
         "-err SOCKS5 proxy 127.0.0.1 port 1080 chose a login method that was not offered"},
        {"login refused", "socks5://alice:pw@127.0.0.1:1080", "\x05\x02\x01\x01"s, "",
         "-err SOCKS5 proxy 127.0.0.1 port 1080 refused the login of alice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reach r;
        r.through_proxy(c.url);
        r.platform.answers.push_back({"\x05"s, c.choice});
        if (!c.reply.empty()) r.platform.answers.push_back({kConnectMx, c.reply});
        r.platform.answers.push_back({"\x05"s, ""});
        EXPECT_FALSE(r.run());
        EXPECT_EQ(r.message(), failure(c.expected));
        EXPECT_EQ(r.sent().find("USER"), std::string::npos);
        EXPECT_TRUE(r.platform.server->released);
        EXPECT_FALSE(r.conn->transport);
    }
}

TEST(Proxy, EveryWaitIsUnderTheOneConnectLimit)
{
    // The method choice takes 20 s, the CONNECT reply never comes: the
    // exchange ends when the connect limit, counted from the start, has passed.
    Reach r;
    r.through_proxy("socks5://127.0.0.1:1080");
    r.platform.greeting.push_back({20'000, kNoLogin, false});
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.message(), failure("-err SOCKS5 proxy 127.0.0.1 port 1080 timed out (30000)"));
    EXPECT_EQ(r.now(), 30'000);
    EXPECT_EQ(r.platform.last_connect_limit_ms, 30'000);
    EXPECT_EQ(r.sent(), kGreeting + kConnectMx);
}

TEST(Proxy, ASignalEndsTheWaitAtOnce)
{
    Reach r;
    r.through_proxy("socks5://127.0.0.1:1080");
    r.platform.greeting.push_back({60'000, kNoLogin, false});
    r.platform.interrupt_at_ms = 5'000;
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.message(), failure("-err Connect to mx.example.test interrupted by a signal"));
    EXPECT_EQ(r.now(), 5'000);
    EXPECT_FALSE(r.conn->transport);
}

TEST(Proxy, ConnectFailuresOfTheProxyItself)
{
    struct Case {
        platform::ConnectStatus status;
        std::string expected;
    } cases[] = {
        {platform::ConnectStatus::refused,
         "-err cannot connect to the SOCKS5 proxy 127.0.0.1 port 1080: connection refused"},
        {platform::ConnectStatus::unresolved,
         "-err cannot connect to the SOCKS5 proxy 127.0.0.1 port 1080: host name not found"},
    };
    for (const Case& c : cases) {
        Reach r;
        r.through_proxy("socks5://127.0.0.1:1080");
        r.platform.status = c.status;
        EXPECT_FALSE(r.run());
        EXPECT_EQ(r.message(), failure(c.expected));
        EXPECT_EQ(compose_text(r.conn->outcome).readable, "");  // one text for both forms
    }
}

TEST(Proxy, AHostNameTooLongForTheRequestIsRefusedBeforeConnecting)
{
    Reach r;
    r.through_proxy("socks5://127.0.0.1:1080");
    const std::string host(256, 'h');
    EXPECT_FALSE(connect_and_login(*r.conn, r.settings, Account{host.c_str(), 110, "alice", "secret"}));
    EXPECT_EQ(r.message(), failure("-err host name too long for a SOCKS5 proxy (255 bytes at most)"));
    EXPECT_EQ(r.platform.connects, 0);
}

TEST(SourceAddress, GoesToTheConnectAndABadOneIsNamed)
{
    Reach r;
    r.settings.reach.source_ip = "127.0.0.2";
    r.platform.greeting.push_back({0, "+OK ready\r\n", false});
    r.pop3_answers();
    ASSERT_TRUE(r.run()) << r.message();
    EXPECT_EQ(r.platform.last_source_ip, "127.0.0.2");

    Reach bad;
    bad.settings.reach.source_ip = "192.0.2.1";
    bad.platform.status = platform::ConnectStatus::source_unusable;
    EXPECT_FALSE(bad.run());
    // The fake reports no error number of its own: 0, "Success".
    EXPECT_EQ(bad.message().rfind("-err cannot connect to mx.example.test port 110 from source address 192.0.2.1: ", 0),
              0u)
        << bad.message();
}

TEST(TlsChecks, TheSettingsReachTheHandshake)
{
    Reach r;
    r.settings.security = Security::tls;
    ASSERT_TRUE(exchange_option(r.settings, "TLSNAME", "mail.example.org"));
    ASSERT_TRUE(exchange_option(r.settings, "TLSFINGERPRINT", kFingerprint));
    ASSERT_TRUE(exchange_option(r.settings, "CERTFILE", "/c.pem"));
    ASSERT_TRUE(exchange_option(r.settings, "TLSVERSION", "1.3"));
    r.platform.greeting.push_back({0, "+OK ready\r\n", false});
    r.pop3_answers();
    ASSERT_TRUE(r.run()) << r.message();
    EXPECT_EQ(r.platform.tls_host, "mail.example.org");
    EXPECT_EQ(r.platform.tls_fingerprint, r.settings.reach.fingerprint);
    EXPECT_EQ(r.platform.tls_cert_file, "/c.pem");
    EXPECT_EQ(r.platform.tls_key_file, "/c.pem");  // the key in the certificate's file
    EXPECT_EQ(r.platform.tls_lowest, platform::TlsVersion::v1_3);
}

TEST(TlsChecks, FailureTexts)
{
    struct Case {
        TlsStatus status;
        const char* reason;
        const char* tls_version;
        std::string expected;
    } cases[] = {
        {TlsStatus::fingerprint_mismatch, "sha256:AB:CD", "1.2",
         "-err TLS certificate of mx.example.test not accepted: its fingerprint is sha256:AB:CD, "
         "not the one TLSFINGERPRINT pins"},
        {TlsStatus::certificate_refused, "hostname mismatch", "1.2",
         "-err TLS certificate of mail.example.org not accepted: hostname mismatch"},
        {TlsStatus::version_refused, "tlsv1 alert protocol version", "1.3",
         "-err TLS handshake with mx.example.test failed: tlsv1 alert protocol version "
         "(TLSVERSION asks for TLS 1.3 at least)"},
        // With the default lowest version the text is the one it always was.
        {TlsStatus::version_refused, "tlsv1 alert protocol version", "1.2",
         "-err TLS handshake with mx.example.test failed: tlsv1 alert protocol version"},
        {TlsStatus::cert_file_unreadable, "No such file or directory", "1.2",
         "-err cannot read certificate file /c.pem: No such file or directory"},
        {TlsStatus::key_file_unreadable, "no private key found in it", "1.2",
         "-err cannot read key file /k.pem: no private key found in it"},
        {TlsStatus::key_file_exposed, "", "1.2",
         "-err key file /k.pem may be read by group or others: make it readable by its owner alone (chmod 600)"},
        {TlsStatus::key_mismatch, "", "1.2", "-err key file /k.pem does not hold the key of certificate file /c.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Reach r;
        r.settings.security = Security::tls;
        r.settings.reach.tls_name = "mail.example.org";
        r.settings.reach.cert_file = "/c.pem";
        r.settings.reach.key_file = "/k.pem";
        ASSERT_TRUE(exchange_option(r.settings, "TLSVERSION", c.tls_version));
        r.platform.tls_outcome = {c.status, c.reason};
        r.pop3_answers();
        EXPECT_FALSE(r.run());
        EXPECT_EQ(r.message(), failure(c.expected));
        EXPECT_FALSE(r.conn->transport);
        EXPECT_EQ(r.sent(), "");
    }
}

}  // namespace
}  // namespace velkox
