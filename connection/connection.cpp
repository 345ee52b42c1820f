#include "connection/connection.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace velkox {

namespace {
platform::NoSocket no_socket;
}  // namespace

// With begin_ 100 and end_ 300, the 200 pending bytes move to the front and the result points just
// after them. Call room_size() after this, not before: it then gives 65,336 instead of 65,236.
// Views taken from pending() earlier no longer hold.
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

// Stops at the first NUL or at kQuotedMax, whichever comes first. The view points into
// outcome.text and ends with it.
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

}  // namespace velkox
