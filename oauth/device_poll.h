// Waiting for the user of a device authorization (RFC 8628 section 3.5):
// the token endpoint asked at the interval the server gave, 5 seconds more
// after each slow_down, until a grant, a refusal, the limit or a signal.
// The asking and the clock are handed in, so that a test runs a quarter of
// an hour of polling in no time.
#pragma once

#include <cstdint>
#include <functional>

#include "oauth/replies.h"
#include "platform/platform.h"

namespace velkox::oauth {

// How one ask went: the server's reply, or why there was none.
struct PollAnswer {
    enum Status { answered, unreached, interrupted, timed_out } status = answered;
    TokenReply reply;
};

enum class PollEnd {
    granted,      // the reply holds the grant
    refused,      // the reply holds an error that ends the wait
    unreached,    // the last ask got no usable answer
    timed_out,    // the limit passed before the user finished
    interrupted,  // a signal
};

struct PollOutcome {
    PollEnd end = PollEnd::timed_out;
    TokenReply reply;  // the last reply (granted, refused)
    long interval_s = 0;  // the interval in force at the end
};

// Asks until the wait ends. interval_s: the server's interval; deadline:
// when waiting stops (the limit, or the device code's end). ask is given
// the deadline its request must keep.
PollOutcome poll_device(platform::Clock& clock, long interval_s, platform::Deadline deadline,
                        const std::function<PollAnswer(platform::Deadline)>& ask);

// RFC 8628 section 3.5: each slow_down adds 5 seconds to the interval.
constexpr long kSlowDownStep_s = 5;

}  // namespace velkox::oauth
