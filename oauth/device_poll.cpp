#include "oauth/device_poll.h"

#include <algorithm>

namespace velkox::oauth {

namespace {

// Sleeps until the moment or the deadline, whichever comes first; false
// when a signal cut the sleep short.
bool sleep_until(platform::Clock& clock, std::int64_t at_ms, platform::Deadline deadline)
{
    std::int64_t until = deadline.unlimited() ? at_ms : std::min(at_ms, deadline.at_ms);
    for (std::int64_t left = until - clock.now_ms(); left > 0; left = until - clock.now_ms()) {
        // in steps short enough for an int of milliseconds
        if (!clock.sleep_ms(static_cast<int>(std::min<std::int64_t>(left, 60'000)))) return false;
    }
    return true;
}

}  // namespace

PollOutcome poll_device(platform::Clock& clock, long interval_s, platform::Deadline deadline,
                        const std::function<PollAnswer(platform::Deadline)>& ask)
{
    PollOutcome outcome;
    outcome.interval_s = std::max(interval_s, 1L);
    // The user needs the interval to read the code, at the least: the first
    // ask waits for it too.
    std::int64_t next_ask = clock.now_ms() + outcome.interval_s * 1000;
    for (;;) {
        if (!sleep_until(clock, next_ask, deadline)) {
            outcome.end = PollEnd::interrupted;
            return outcome;
        }
        if (deadline.remaining_ms(clock) == 0) {
            outcome.end = PollEnd::timed_out;
            return outcome;
        }
        PollAnswer answer = ask(deadline);
        if (answer.status == PollAnswer::interrupted) {
            outcome.end = PollEnd::interrupted;
            return outcome;
        }
        if (answer.status == PollAnswer::timed_out) {
            outcome.end = PollEnd::timed_out;
            return outcome;
        }
        if (answer.status == PollAnswer::unreached) {
            outcome.end = PollEnd::unreached;
            return outcome;
        }
        outcome.reply = std::move(answer.reply);
        if (outcome.reply.shape == ReplyShape::grant) {
            outcome.end = PollEnd::granted;
            return outcome;
        }
        if (outcome.reply.shape != ReplyShape::error) {
            outcome.end = PollEnd::unreached;
            return outcome;
        }
        ErrorMeaning meaning = meaning_of(outcome.reply.error.code);
        if (meaning == ErrorMeaning::slow_down) {
            outcome.interval_s += kSlowDownStep_s;
        } else if (meaning != ErrorMeaning::pending) {
            outcome.end = PollEnd::refused;
            return outcome;
        }
        next_ask = clock.now_ms() + outcome.interval_s * 1000;
    }
}

}  // namespace velkox::oauth
