// Delivery to an MDA: each message handed to a command on its standard
// input, with LF line ends, and stored only when the command exits 0. The
// command's words come from a "|command" target (mda_command.h); %F in
// them is the message's sender, so the header is held until its end
// before the command starts. The rest streams through.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailfiles/line_ends.h"
#include "mailfiles/message_store.h"
#include "platform/child_process.h"

namespace velkox {

class MdaStore final : public MessageStore {
public:
    // Every wait for the command (room in its input, its exit) lasts at
    // most limit_ms; then the command is killed.
    explicit MdaStore(int limit_ms) : limit_ms_(limit_ms) {}

    // command: the target without its "|". False (failure()) when it
    // cannot be split into words.
    bool open(std::string_view command);

    bool begin_message() override;
    ByteSink& message_bytes() override { return feed_; }
    bool end_message() override;
    void abandon_message() override;
    // What the command took is its own to keep: nothing is left to do, and
    // a command names no message for a journal.
    bool make_batch_durable(const std::vector<std::string_view>&) override { return true; }
    void batch_recorded() override {}
    std::vector<std::string> uids_left_by_ended_runs() const override { return {}; }
    void ended_runs_recorded() override {}
    const std::string& failure() const override { return failure_; }

private:
    class Feed final : public ByteSink {
    public:
        explicit Feed(MdaStore& store) : store_(store) {}
        void write(const char* data, std::size_t size) override { store_.take(data, size); }

    private:
        MdaStore& store_;
    };

    void take(const char* data, std::size_t size);
    bool header_complete();
    void start_command();
    // Converts the line ends and hands the bytes on through a buffer.
    void pass(const char* data, std::size_t size);
    void hand_over();
    void fail(const std::string& why);
    void fail_wait(platform::IoStatus status, int error);
    bool report_exit(const platform::ChildExit& exit);

    int limit_ms_;
    std::vector<std::string> words_;
    Feed feed_{*this};
    platform::ChildProcess child_;
    CrlfToLf converter_;
    std::string held_;        // the header, until the command starts
    std::size_t searched_ = 0;
    std::string out_;         // converted bytes not yet handed over
    bool in_message_ = false;
    bool started_ = false;
    bool failed_ = false;
    bool input_closed_ = false;  // the command stopped reading
    std::string failure_;
};

}  // namespace velkox
