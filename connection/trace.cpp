#include "connection/trace.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>

#include "platform/ascii.h"

namespace velkox {

namespace {

// "2026-12-24T23:59:59.123Z": UTC to the millisecond.
std::string timestamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1'000'000);
    return text;
}

// Control characters (a NUL, a lone CR) shown as \xNN, so that one trace
// line is one line of the file.
std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void BodyCount::add(std::string_view wire)
{
    lines += static_cast<std::size_t>(std::count(wire.begin(), wire.end(), '\n'));
    bytes += wire.size();
}

std::string masked(std::string_view line, std::size_t shown)
{
    if (shown == std::string_view::npos) return std::string(line);
    std::string text(line.substr(0, std::min(shown, line.size())));
    text.append(kTraceSecretMark);
    return text;
}

namespace {

constexpr unsigned kOwnerOnly = 0600;

bool is_word(std::string_view line, std::string_view word)
{
    if (!starts_with_ignoring_case(line, word)) return false;
    return line.size() == word.size() || line[word.size()] == ' ';
}

// Where the word after the first blank from `from` ends, with its blank.
std::size_t after_next_word(std::string_view line, std::size_t from)
{
    std::size_t blank = line.find(' ', from);
    return blank == std::string_view::npos ? std::string_view::npos : blank + 1;
}

}  // namespace

bool Trace::open(const char* path)
{
    // A file that is there keeps its mode, whoever chose it; only the one
    // made here is the owner's alone, from its first byte on.
    for (int attempt = 0; attempt < 2 && !fd_.is_open(); ++attempt) {
        fd_ = platform::open_file(path, O_WRONLY | O_APPEND, platform::FileKind::regular);
        if (fd_.is_open() || errno != ENOENT) break;
        fd_ = platform::open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, platform::FileKind::regular,
                                  kOwnerOnly);
        if (!fd_.is_open() && errno != EEXIST) break;
    }
    return fd_.is_open();
}

bool starts_auth_exchange(std::string_view line)
{
    return is_word(line, "AUTH");
}

std::size_t script_secret_shown(std::string_view line)
{
    // PASS <password>, APOP <name> <digest>, AUTH <mechanism> <response>
    if (is_word(line, "PASS") && line.size() > 5) return 5;
    if ((is_word(line, "APOP") || is_word(line, "AUTH")) && line.size() > 5) {
        std::size_t shown = after_next_word(line, 5);
        if (shown != std::string_view::npos && shown < line.size()) return shown;
    }
    return std::string_view::npos;
}

void Trace::login(std::string_view method, std::string_view user)
{
    event(user.empty() ? "login with " + std::string(method) + ", no user name"
                       : "login as " + std::string(user) + " with " + std::string(method));
}

void Trace::write_line(char who, std::string_view text)
{
    if (!fd_.is_open()) return;
    std::string line = timestamp();
    line.push_back(' ');
    line.push_back(who);
    line.append(": ");
    line.append(printable(text));
    line.push_back('\n');
    // One write a line: the kernel has it at once, a kill loses nothing.
    fd_.write_all(line.data(), line.size());
}

void Trace::sent(std::string_view line, std::size_t shown)
{
    write_line('C', masked(line, shown));
}

void Trace::received(std::string_view line, bool secret)
{
    // A challenge keeps its status word ("+ ", "334 ", "334-" of a line
    // that more follow); what follows is secret.
    std::size_t word = line.find_first_of(" -");
    write_line('S', secret && word != std::string_view::npos ? masked(line, word + 1) : std::string(line));
}

void Trace::body(char direction, std::string_view what, std::size_t lines, std::size_t bytes)
{
    std::string text = "[";
    text.append(what);
    text.append(": ").append(std::to_string(lines)).append(" lines, ");
    text.append(std::to_string(bytes)).append(" bytes]");
    write_line(direction, text);
}

void Trace::event(std::string_view text)
{
    write_line('*', text);
}

}  // namespace velkox
