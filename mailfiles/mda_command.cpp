#include "mailfiles/mda_command.h"

#include <cctype>
#include <optional>

#include "platform/ascii.h"

namespace velkox {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool same_name(std::string_view name, std::string_view wanted)
{
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    return equal_ignoring_case(name, wanted);
}

// The next line of the header, without its line end; false at the end of
// the header (its empty line, or the end of the bytes).
bool next_line(std::string_view& rest, std::string_view& line)
{
    if (rest.empty()) return false;
    const std::size_t lf = rest.find('\n');
    line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return !line.empty();
}

// The value of the first field called name, its folded lines joined.
std::optional<std::string> field_value(std::string_view header, std::string_view name)
{
    std::optional<std::string> value;
    std::string_view line;
    while (next_line(header, line)) {
        if (is_blank(line.front())) {
            if (value) *value += line;
            continue;
        }
        if (value) return value;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && same_name(line.substr(0, colon), name))
            value = std::string(line.substr(colon + 1));
    }
    return value;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The address of a field's value: what stands in <...>, or else the first
// address of the list, without its comments.
std::string address_in(std::string_view value)
{
    std::string plain;
    bool quoted = false;
    int comment_depth = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            plain += c;
            if (c == '\\' && i + 1 < value.size()) plain += value[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (comment_depth > 0) {
            if (c == '\\') ++i;
            else if (c == '(') ++comment_depth;
            else if (c == ')') --comment_depth;
            continue;
        }
        if (c == '(') {
            ++comment_depth;
        } else if (c == '"') {
            quoted = true;
            plain += c;
        } else if (c == '<') {
            const std::size_t end = value.find('>', i + 1);
            return std::string(trimmed(value.substr(i + 1, end == std::string_view::npos ? end : end - i - 1)));
        } else if (c == ',') {
            break;
        } else {
            plain += c;
        }
    }
    return std::string(trimmed(plain));
}

bool fit_for_a_command(std::string_view address)
{
    if (!address.empty() && address.front() == '-') return false;
    for (char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

}  // namespace

const char* split_command_words(std::string_view command, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (char c : command) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (is_blank(c) && !quoted) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quoted) return "unclosed quote in the MDA command";
    if (in_word) words.push_back(std::move(word));
    if (words.empty()) return "no MDA command after |";
    return nullptr;
}

std::vector<std::string> put_sender_into(const std::vector<std::string>& words, std::string_view sender)
{
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const std::string& word : words) {
        std::string filled;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == 'F') {
                filled += sender;
                ++i;
            } else if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') {
                filled += '%';
                ++i;
            } else {
                filled += word[i];
            }
        }
        out.push_back(std::move(filled));
    }
    return out;
}

std::string message_sender(std::string_view header)
{
    std::optional<std::string> value = field_value(header, "Return-Path");
    if (!value) value = field_value(header, "From");
    if (!value) return {};
    std::string address = address_in(*value);
    return fit_for_a_command(address) ? address : std::string();
}

}  // namespace velkox
