#include "connection/trace.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>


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
