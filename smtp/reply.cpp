#include "smtp/reply.h"

#include <utility>

namespace velkox::smtp {
namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The code of a reply line, or 0 when it does not start with a three-digit
// code whose first digit is 2 to 5 and whose second is 0 to 5.
int code_of(std::string_view line)
{
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return 0;
    if (line[0] < '2' || line[0] > '5' || line[1] > '5') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// A line shown in a message: long or binary garbage stays readable.
std::string shown(std::string_view line)
{
    constexpr std::size_t kShown = 60;
    std::string out;
    for (char c : line.substr(0, kShown)) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    if (line.size() > kShown) out += "...";
    return out;
}

// The enhanced status code at the start of a line's text ("5.7.1 "), blank
// included, or nothing.
std::string_view enhanced_code(std::string_view text)
{
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i]) && i - start < 3) ++i;
        if (i == start) return {};
        const char want = part < 2 ? '.' : ' ';
        if (i == text.size() || text[i] != want) return {};
        ++i;
    }
    return text.substr(0, i);
}

}  // namespace

std::string_view Reply::line_text(std::size_t i) const
{
    const std::string_view line = lines.at(i);
    return line.size() > 4 ? line.substr(4) : std::string_view();
}

std::string Reply::text() const
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\r\n";
        out += lines[i];
    }
    return out;
}

std::string Reply::script_text() const
{
    if (lines.size() == 1) return lines.front();
    std::string out = std::to_string(code);
    // Servers repeat the enhanced code on every line; the script needs it once.
    const std::string_view first_code = enhanced_code(line_text(0));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view text = line_text(i);
        if (i > 0 && !first_code.empty() && text.starts_with(first_code))
            text.remove_prefix(first_code.size());
        if (text.empty()) continue;
        out += ' ';
        out += text;
    }
    return out;
}

void ReplyAssembler::reset()
{
    reply_ = Reply();
    error_ = Fault{};
    bytes_ = 0;
    done_ = false;
}

ReplyAssembler::Status ReplyAssembler::refuse(Fault fault)
{
    error_ = std::move(fault);
    done_ = true;
    return Status::malformed;
}

ReplyAssembler::Status ReplyAssembler::add_line(std::string_view line)
{
    if (done_) reset();
    const int code = code_of(line);
    if (code == 0) return refuse({Failure::not_an_smtp_reply, {.reason = shown(line)}});
    const bool last = line.size() == 3 || line[3] == ' ';
    if (!last && line[3] != '-') return refuse({Failure::not_an_smtp_reply, {.reason = shown(line)}});
    if (!reply_.lines.empty() && code != reply_.code)
        return refuse({Failure::smtp_reply_codes_differ,
                       {.number = static_cast<std::uint64_t>(reply_.code), .reason = shown(line)}});
    bytes_ += line.size();
    if (reply_.lines.size() == kMaxReplyLines || bytes_ > kMaxReplyBytes)
        return refuse({Failure::smtp_reply_too_long});
    reply_.code = code;
    reply_.lines.emplace_back(line);
    if (!last) return Status::more;
    done_ = true;
    return Status::complete;
}

}  // namespace velkox::smtp
