#include "connection/connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace velkox {

namespace {
platform::NoSocket no_socket;

std::string format_text(const char* format, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(static_cast<std::size_t>(std::max(needed, 0)), '\0');
    if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    text.resize(std::min(text.size(), static_cast<std::size_t>(kBufferCapacity - 1)));
    return text;
}
}  // namespace

char* ReadAhead::room()
{
    if (!data_) data_ = std::make_unique<char[]>(kCapacity);
    if (begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return data_.get() + end_;
}

platform::Transport& Connection::socket()
{
    return transport ? *transport : no_socket;
}

platform::Platform& Connection::system()
{
    return platform ? *platform : platform::system_platform();
}

std::string_view Connection::quoted_message() const
{
    std::string_view text = outcome.text;
    return text.substr(0, std::min(kQuotedMax, text.find('\0')));
}

void Connection::vset(const char* format, va_list args)
{
    // Formatted into a text of its own: the arguments may quote the message.
    std::string text = format_text(format, args);
    outcome = Outcome{Verdict::failed, std::move(text), true, {}};
}

void Connection::set_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vset(format, args);
    va_end(args);
}

void Connection::set_failure(std::string readable, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vset(format, args);
    va_end(args);
    outcome.readable = std::move(readable);
}

void Connection::set_reply_line(std::string_view line, Verdict verdict)
{
    line = line.substr(0, kBufferCapacity - 1);
    outcome = Outcome{verdict, std::string(line), false, {}};
}

void quote_message(Connection& conn, const char* label)
{
    std::string_view quoted = conn.quoted_message();
    Verdict verdict = conn.outcome.verdict == Verdict::accepted ? Verdict::refused : conn.outcome.verdict;
    std::string readable;
    if (!conn.outcome.readable.empty()) readable = std::string(label) + ": " + conn.outcome.readable;
    conn.set_message("%s: %.*s", label, static_cast<int>(quoted.size()), quoted.data());
    conn.outcome.verdict = verdict;
    conn.outcome.readable = std::move(readable);
}

void set_close_failed(Connection& conn, int error, int socket_number)
{
    conn.set_message("-err soclose failed (error code %d, socket %x)", error,
                     static_cast<unsigned>(socket_number));
}

}  // namespace velkox
