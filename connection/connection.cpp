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

const char* Connection::message() const
{
    composed_ = compose_text(outcome).text;
    return composed_.c_str();
}

int Connection::length() const
{
    ComposedText text = compose_text(outcome);
    return static_cast<int>(text.text.size()) + (text.library_text ? 1 : 0);
}

void Connection::fail(Failure kind, FailureDetails details)
{
    outcome = Outcome{};
    outcome.verdict = Verdict::failed;
    outcome.failure = kind;
    outcome.details = std::move(details);
}

void Connection::vset(const char* format, va_list args)
{
    // Formatted into a text of its own: the arguments may quote the message.
    std::string text = format_text(format, args);
    outcome = Outcome{};
    outcome.verdict = Verdict::failed;
    outcome.failure = Failure::text;
    outcome.text = std::move(text);
    outcome.library_text = true;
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
    outcome = Outcome{};
    outcome.verdict = verdict;
    outcome.text = std::string(line);
}

void quote_message(Connection& conn, const char* label)
{
    if (conn.outcome.verdict == Verdict::accepted) conn.outcome.verdict = Verdict::refused;
    conn.outcome.step = Step::labelled;
    conn.outcome.step_label = label;
}

void set_close_failed(Connection& conn, int error, int socket_number)
{
    conn.fail(Failure::close_failed, {.error = error, .socket = socket_number});
}

}  // namespace velkox
