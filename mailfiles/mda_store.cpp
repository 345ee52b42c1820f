#include "mailfiles/mda_store.h"

#include <cstring>

#include "mailfiles/mda_command.h"
#include "platform/sizes.h"

namespace velkox {

namespace {

// Converted bytes are handed over in pieces of this size at most.
constexpr std::size_t kHandOver = kIoPiece;
// A header longer than this is not held further: the command starts with
// the sender found so far.
constexpr std::size_t kHeaderHeld = 256 * 1024;

}  // namespace

bool MdaStore::open(std::string_view command)
{
    if (const char* why = split_command_words(command, words_)) {
        failure_ = why;
        return false;
    }
    return true;
}

bool MdaStore::begin_message()
{
    abandon_message();
    in_message_ = true;
    started_ = failed_ = input_closed_ = false;
    held_.clear();
    searched_ = 0;
    out_.clear();
    converter_ = CrlfToLf();
    return true;
}

void MdaStore::take(const char* data, std::size_t size)
{
    if (!in_message_ || failed_ || size == 0) return;
    if (started_) {
        pass(data, size);
        return;
    }
    held_.append(data, size);
    if (header_complete()) start_command();
}

bool MdaStore::header_complete()
{
    if (held_.starts_with("\r\n") || held_.size() >= kHeaderHeld) return true;
    const std::size_t from = searched_ > 2 ? searched_ - 2 : 0;
    searched_ = held_.size();
    return held_.find("\n\r\n", from) != std::string::npos;
}

void MdaStore::start_command()
{
    started_ = true;
    if (int error = child_.start(put_sender_into(words_, message_sender(held_)))) {
        fail("cannot run MDA command " + words_.front() + ": " + std::strerror(error));
        return;
    }
    std::string header;
    header.swap(held_);
    pass(header.data(), header.size());
}

void MdaStore::pass(const char* data, std::size_t size)
{
    const std::size_t start = out_.size();
    out_.resize(start + size + 1);
    out_.resize(start + converter_.convert(data, size, out_.data() + start));
    if (out_.size() >= kHandOver) hand_over();
}

void MdaStore::hand_over()
{
    if (failed_ || out_.empty()) return;
    // A command that stopped reading still has its say with its exit status.
    if (!input_closed_) {
        platform::Io io = child_.write(out_.data(), out_.size(), limit_ms_);
        if (io.status == platform::IoStatus::closed) input_closed_ = true;
        else if (!io.ok()) fail_wait(io.status, io.error);
    }
    out_.clear();
}

void MdaStore::fail(const std::string& why)
{
    if (failed_) return;
    failed_ = true;
    failure_ = why;
    out_.clear();
    child_.kill();
}

void MdaStore::fail_wait(platform::IoStatus status, int error)
{
    const std::string command = "MDA command " + words_.front();
    switch (status) {
    case platform::IoStatus::timed_out:
        fail(command + " timed out (" + std::to_string(limit_ms_) + ") and was killed");
        return;
    case platform::IoStatus::interrupted:
        fail(command + " interrupted by a signal and killed");
        return;
    default:
        fail("cannot hand the message to " + command + ": " + std::strerror(error));
        return;
    }
}

bool MdaStore::report_exit(const platform::ChildExit& exit)
{
    const std::string command = "MDA command " + words_.front();
    if (exit.status != platform::IoStatus::done) {
        if (exit.status == platform::IoStatus::failed) fail("cannot wait for " + command + ": " + std::strerror(exit.error));
        else fail_wait(exit.status, exit.error);
        return false;
    }
    if (exit.signalled) {
        fail(command + " was ended by signal " + std::to_string(exit.code));
        return false;
    }
    if (exit.code != 0) {
        fail(command + " exited with status " + std::to_string(exit.code));
        return false;
    }
    return true;
}

bool MdaStore::end_message()
{
    if (!in_message_) {
        failure_ = "no message to hand to the MDA command";
        return false;
    }
    if (!started_) start_command();
    char last[1];
    out_.append(last, converter_.finish(last));
    hand_over();
    in_message_ = false;
    if (failed_) return false;
    return report_exit(child_.finish(limit_ms_));
}

void MdaStore::abandon_message()
{
    // Killed before its input ends: a cut message is never delivered.
    child_.kill();
    in_message_ = false;
    held_.clear();
    out_.clear();
}

}  // namespace velkox
