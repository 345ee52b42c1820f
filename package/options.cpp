#include "package/options.h"

#include <algorithm>
#include <cctype>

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

constexpr Keyword<Security> kSecurityWords[] = {
    {"NONE", Security::none},
    {"TLS", Security::tls},
    {"STARTTLS", Security::starttls},
};

struct Option {
    const char* name;
    std::string (*get)(const Settings&);
    bool (*set)(Settings&, std::string_view);
};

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
