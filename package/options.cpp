#include "package/options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace velkox {

namespace {

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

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
    return "";
}

template <typename Enum, std::size_t N>
bool read_word(const Keyword<Enum> (&words)[N], std::string_view text, Enum& value)
{
    const std::string wanted = upper(text);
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

bool read_seconds(std::string_view text, bool zero_is_no_limit, int& limit_ms)
{
    std::size_t first = text.find_first_not_of(' ');
    std::size_t last = text.find_last_not_of(' ');
    if (first == std::string_view::npos) return false;
    std::string_view digits = text.substr(first, last - first + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // Leading zeros say nothing about the value: only the digits behind them
    // count, and more than six of those are past a day already.
    std::size_t significant = digits.find_first_not_of('0');
    digits = significant == std::string_view::npos ? std::string_view("0")
                                                   : digits.substr(significant);
    if (digits.size() > 6) return false;
    int seconds = std::stoi(std::string(digits));
    if (seconds > kLongestWaitSeconds || (seconds == 0 && !zero_is_no_limit)) return false;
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
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0) return false;
    count = value;
    return true;
}

struct Option {
    const char* name;
    std::string (*get)(const Settings&);
    bool (*set)(Settings&, std::string_view);
};

// A wait's option: its limit in the settings and the text it was given as.
template <int WaitLimits::*Limit, std::string WaitTexts::*Text, bool ZeroIsNoLimit>
constexpr Option wait_option(const char* name)
{
    return {name, [](const Settings& s) { return s.wait_texts.*Text; },
            [](Settings& s, std::string_view value) {
                if (!read_seconds(value, ZeroIsNoLimit, s.limits.*Limit)) return false;
                s.wait_texts.*Text = value;
                return true;
            }};
}

const Option kOptions[] = {
    {"SECURITY", [](const Settings& s) -> std::string { return word_of(kSecurityWords, s.security); },
     [](Settings& s, std::string_view v) { return read_word(kSecurityWords, v, s.security); }},
    {"CAFILE", [](const Settings& s) { return s.ca_file; },
     [](Settings& s, std::string_view v) {
         // A path holds no NUL: it could not be opened as given.
         if (v.find('\0') != std::string_view::npos) return false;
         s.ca_file = v;
         return true;
     }},
    {"OAUTHCAFILE", [](const Settings& s) { return s.oauth_ca_file; },
     [](Settings& s, std::string_view v) {
         if (v.find('\0') != std::string_view::npos) return false;
         s.oauth_ca_file = v;
         return true;
     }},
    {"TRACE", [](const Settings& s) { return s.trace_path; },
     [](Settings& s, std::string_view v) {
         if (v.find('\0') != std::string_view::npos) return false;
         s.trace_path = v;
         return true;
     }},
    {"AUTH", [](const Settings& s) -> std::string { return word_of(kAuthWords, s.auth); },
     [](Settings& s, std::string_view v) { return read_word(kAuthWords, v, s.auth); }},
    {"PIPELINING", [](const Settings& s) -> std::string { return word_of(kPipeliningWords, s.pipelining); },
     [](Settings& s, std::string_view v) { return read_word(kPipeliningWords, v, s.pipelining); }},
    {"TEXTS", [](const Settings& s) -> std::string { return word_of(kTextWords, s.texts); },
     [](Settings& s, std::string_view v) { return read_word(kTextWords, v, s.texts); }},
    wait_option<&WaitLimits::connect_ms, &WaitTexts::connect, false>("CONNECTTIMEOUT"),
    wait_option<&WaitLimits::reply_line_ms, &WaitTexts::reply_line, false>("REPLYTIMEOUT"),
    wait_option<&WaitLimits::retrieval_ms, &WaitTexts::retrieval, false>("RETRIEVETIMEOUT"),
    wait_option<&WaitLimits::raw_receive_ms, &WaitTexts::raw_receive, false>("RECVTIMEOUT"),
    wait_option<&WaitLimits::mail_verdict_ms, &WaitTexts::mail_verdict, true>("MAILTIMEOUT"),
    wait_option<&WaitLimits::send_ms, &WaitTexts::send, false>("SENDTIMEOUT"),
    {"REPLYLIMIT", [](const Settings& s) { return s.wait_texts.reply_bytes; },
     [](Settings& s, std::string_view v) {
         if (!read_byte_count(v, s.limits.reply_bytes)) return false;
         s.wait_texts.reply_bytes = v;
         return true;
     }},
};

}  // namespace

std::optional<std::string> exchange_option(Settings& settings, std::string_view name,
                                           std::optional<std::string_view> value)
{
    const std::string wanted = upper(name);
    auto option = std::find_if(std::begin(kOptions), std::end(kOptions),
                               [&](const Option& o) { return wanted == o.name; });
    if (option == std::end(kOptions)) return std::nullopt;
    std::string before = option->get(settings);
    if (value && !option->set(settings, *value)) return std::nullopt;
    return before;
}

}  // namespace velkox
