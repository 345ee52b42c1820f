#include "package/options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <arpa/inet.h>

#include "platform/ascii.h"

namespace velkox {

namespace {


template <typename Enum>
struct Keyword {
    const char* word;
    Enum value;
};

template <typename Enum, std::size_t N>
const char* word_of(const Keyword<Enum> (&words)[N], Enum value)
{
    for (const auto& k : words)
        if (k.value == value) return k.word;
    // Reached only when the value has no row, so a new enumerator needs one in its word table or
    // it shows as an empty text.
    return "";
}

template <typename Enum, std::size_t N>
bool read_word(const Keyword<Enum> (&words)[N], std::string_view text, Enum& value)
{
    const std::string wanted = ascii_upper(text);
    for (const auto& k : words) {
        if (wanted == k.word) {
            value = k.value;
            return true;
        }
    }
    return false;
}

constexpr Keyword<AuthMethod> kAuthWords[] = {
    {"USER", AuthMethod::user},
    {"PLAIN", AuthMethod::plain},
    {"XOAUTH2", AuthMethod::xoauth2},
    {"OAUTHBEARER", AuthMethod::oauthbearer},
    {"APOP", AuthMethod::apop},
    {"SCRAM-SHA-256", AuthMethod::scram_sha256},
    {"SCRAM-SHA-1", AuthMethod::scram_sha1},
    {"EXTERNAL", AuthMethod::external},
    {"AUTO", AuthMethod::automatic},
};

constexpr Keyword<TextForm> kTextWords[] = {
    {"CLASSIC", TextForm::classic},
    {"READABLE", TextForm::readable},
};

constexpr Keyword<Pipelining> kPipeliningWords[] = {
    {"AUTO", Pipelining::automatic},
    {"ON", Pipelining::on},
    {"OFF", Pipelining::off},
};

constexpr Keyword<Security> kSecurityWords[] = {
    {"NONE", Security::none},
    {"TLS", Security::tls},
    {"STARTTLS", Security::starttls},
};

// A wait's limit in whole seconds: digits, blanks around them allowed, at
// most a day; 0 (no limit) only where the wait has none by default.
constexpr int kLongestWaitSeconds = 86'400;

// Writes limit_ms only on success. For example, " 007 " is trimmed to "007", cut to "7" and stored
// as 7000.
bool read_seconds(std::string_view text, bool zero_is_no_limit, int& limit_ms)
{
    std::size_t first = text.find_first_not_of(' ');
    std::size_t last = text.find_last_not_of(' ');
    // Empty or all-blank text ends here; substr would throw if it were given npos as its start.
    if (first == std::string_view::npos) return false;
    std::string_view digits = text.substr(first, last - first + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // Leading zeros say nothing about the value: only the digits behind them
    // count, and more than six of those are past a day already.
    std::size_t significant = digits.find_first_not_of('0');
    digits = significant == std::string_view::npos ? std::string_view("0")
                                                   : digits.substr(significant);
    // Keeps stoi within int and so from throwing: at most 999999 gets through, and the day limit
    // below then refuses what is too long. The longest wait, 86,400,000 ms, fits an int as well.
    if (digits.size() > 6) return false;
    int seconds = std::stoi(std::string(digits));
    if (seconds > kLongestWaitSeconds || (seconds == 0 && !zero_is_no_limit)) return false;
    // Zero becomes kNoLimit, not 0 ms, which would be a wait with no time at all.
    limit_ms = seconds == 0 ? kNoLimit : seconds * 1000;
    return true;
}

// A count of bytes: digits, blanks around them allowed, at least 1.
bool read_byte_count(std::string_view text, std::uint64_t& count)
{
    std::size_t first = text.find_first_not_of(' ');
    std::size_t last = text.find_last_not_of(' ');
    if (first == std::string_view::npos) return false;
    std::string_view digits = text.substr(first, last - first + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        // Checked before multiplying, so that value * 10 + 9 cannot wrap. It is slightly strict:
        // the largest count taken is 18446744073709551609, six below the type's maximum.
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0) return false;
    count = value;
    return true;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_ip_literal(std::string_view text)
{
    const std::string address(text);
    unsigned char bytes[16];
    return inet_pton(AF_INET, address.c_str(), bytes) == 1 || inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

// A SHA-256 fingerprint: "sha256:" (any case) if wanted, then 64 hex
// digits in any case, either all in pairs between colons or with none.
bool read_fingerprint(std::string_view text, std::string& digest)
{
    if (ascii_upper(text.substr(0, 7)) == "SHA256:") text.remove_prefix(7);
    const bool with_colons = text.find(':') != std::string_view::npos;
    const std::size_t step = with_colons ? 3 : 2;
    if (text.size() + (with_colons ? 1 : 0) != platform::kFingerprintSize * step) return false;
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); at += step) {
        int high = hex_value(text[at]);
        int low = hex_value(text[at + 1]);
        if (high < 0 || low < 0) return false;
        if (with_colons && at + 2 < text.size() && text[at + 2] != ':') return false;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    digest = std::move(bytes);
    return true;
}

// A name to verify: an IP literal, or a host name of letters, digits,
// dots, hyphens and underscores (no wildcard: it names one host).
bool read_tls_name(std::string_view text)
{
    if (text.empty() || is_ip_literal(text)) return true;
    if (text.size() > 253) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

constexpr Keyword<platform::TlsVersion> kTlsVersionWords[] = {
    {"1.2", platform::TlsVersion::v1_2},
    {"1.3", platform::TlsVersion::v1_3},
};

// A path option: anything without a NUL, which could not be opened as given.
template <std::string Reach::*Path>
bool set_path(ScriptSettings& s, std::string_view v)
{
    if (holds_nul(v)) return false;
    s.reach.*Path = v;
    return true;
}

bool set_fingerprint(ScriptSettings& s, std::string_view v)
{
    std::string digest;
    if (!v.empty() && !read_fingerprint(v, digest)) return false;
    s.reach.fingerprint = std::move(digest);
    s.reach_texts.fingerprint = v;
    return true;
}

bool set_proxy(ScriptSettings& s, std::string_view v)
{
    std::optional<socks5::ProxyAddress> proxy;
    if (!v.empty() && !(proxy = socks5::parse_proxy_url(v))) return false;
    s.reach.proxy = std::move(proxy);
    s.reach_texts.proxy = v;
    return true;
}

struct Option {
    const char* name;
    std::string (*get)(const ScriptSettings&);
    bool (*set)(ScriptSettings&, std::string_view);
};

// A wait's option: its limit in the settings and the text it was given as.
template <int WaitLimits::*Limit, std::string WaitTexts::*Text, bool ZeroIsNoLimit>
constexpr Option wait_option(const char* name)
{
    return {name, [](const ScriptSettings& s) { return s.wait_texts.*Text; },
            [](ScriptSettings& s, std::string_view value) {
                if (!read_seconds(value, ZeroIsNoLimit, s.limits.*Limit)) return false;
                s.wait_texts.*Text = value;
                return true;
            }};
}

const Option kOptions[] = {
    {"SECURITY", [](const ScriptSettings& s) -> std::string { return word_of(kSecurityWords, s.security); },
     [](ScriptSettings& s, std::string_view v) { return read_word(kSecurityWords, v, s.security); }},
    {"CAFILE", [](const ScriptSettings& s) { return s.ca_file; },
     [](ScriptSettings& s, std::string_view v) {
         // A path holds no NUL: it could not be opened as given.
         if (v.find('\0') != std::string_view::npos) return false;
         s.ca_file = v;
         return true;
     }},
    {"OAUTHCAFILE", [](const ScriptSettings& s) { return s.oauth_ca_file; },
     [](ScriptSettings& s, std::string_view v) {
         if (v.find('\0') != std::string_view::npos) return false;
         s.oauth_ca_file = v;
         return true;
     }},
    {"TRACE", [](const ScriptSettings& s) { return s.trace_path; },
     [](ScriptSettings& s, std::string_view v) {
         if (v.find('\0') != std::string_view::npos) return false;
         s.trace_path = v;
         return true;
     }},
    {"AUTH", [](const ScriptSettings& s) -> std::string { return word_of(kAuthWords, s.auth); },
     [](ScriptSettings& s, std::string_view v) { return read_word(kAuthWords, v, s.auth); }},
    {"PIPELINING", [](const ScriptSettings& s) -> std::string { return word_of(kPipeliningWords, s.pipelining); },
     [](ScriptSettings& s, std::string_view v) { return read_word(kPipeliningWords, v, s.pipelining); }},
    {"TEXTS", [](const ScriptSettings& s) -> std::string { return word_of(kTextWords, s.texts); },
     [](ScriptSettings& s, std::string_view v) { return read_word(kTextWords, v, s.texts); }},
    wait_option<&WaitLimits::connect_ms, &WaitTexts::connect, false>("CONNECTTIMEOUT"),
    wait_option<&WaitLimits::reply_line_ms, &WaitTexts::reply_line, false>("REPLYTIMEOUT"),
    wait_option<&WaitLimits::retrieval_ms, &WaitTexts::retrieval, false>("RETRIEVETIMEOUT"),
    wait_option<&WaitLimits::raw_receive_ms, &WaitTexts::raw_receive, false>("RECVTIMEOUT"),
    {"MAILTIMEOUT", [](const ScriptSettings& s) { return s.wait_texts.mail_verdict; },
     [](ScriptSettings& s, std::string_view v) {
         if (!read_seconds(v, true, s.limits.mail_verdict_ms)) return false;
         s.wait_texts.mail_verdict = v;
         s.limits.mail_verdict_chosen = true;
         return true;
     }},
    wait_option<&WaitLimits::send_ms, &WaitTexts::send, false>("SENDTIMEOUT"),
    {"TLSFINGERPRINT", [](const ScriptSettings& s) { return s.reach_texts.fingerprint; }, set_fingerprint},
    {"TLSNAME", [](const ScriptSettings& s) { return s.reach.tls_name; },
     [](ScriptSettings& s, std::string_view v) {
         if (!read_tls_name(v)) return false;
         s.reach.tls_name = v;
         return true;
     }},
    {"TLSVERSION", [](const ScriptSettings& s) -> std::string { return word_of(kTlsVersionWords, s.reach.lowest_tls); },
     [](ScriptSettings& s, std::string_view v) { return read_word(kTlsVersionWords, v, s.reach.lowest_tls); }},
    {"CERTFILE", [](const ScriptSettings& s) { return s.reach.cert_file; }, set_path<&Reach::cert_file>},
    {"KEYFILE", [](const ScriptSettings& s) { return s.reach.key_file; }, set_path<&Reach::key_file>},
    {"PROXY", [](const ScriptSettings& s) { return s.reach_texts.proxy; }, set_proxy},
    {"SOURCEIP", [](const ScriptSettings& s) { return s.reach.source_ip; },
     [](ScriptSettings& s, std::string_view v) {
         if (!v.empty() && !is_ip_literal(v)) return false;
         s.reach.source_ip = v;
         return true;
     }},
    {"REPLYLIMIT", [](const ScriptSettings& s) { return s.wait_texts.reply_bytes; },
     [](ScriptSettings& s, std::string_view v) {
         if (!read_byte_count(v, s.limits.reply_bytes)) return false;
         s.wait_texts.reply_bytes = v;
         return true;
     }},
};

}  // namespace

std::optional<std::string> exchange_option(ScriptSettings& settings, std::string_view name,
                                           std::optional<std::string_view> value)
{
    const std::string wanted = ascii_upper(name);
    auto option = std::find_if(std::begin(kOptions), std::end(kOptions),
                               [&](const Option& o) { return wanted == o.name; });
    if (option == std::end(kOptions)) return std::nullopt;
    std::string before = option->get(settings);
    if (value && !option->set(settings, *value)) return std::nullopt;
    return before;
}

}  // namespace velkox
