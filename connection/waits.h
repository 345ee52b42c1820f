// The limits of every wait for the server, and the step they wait in.
#pragma once

namespace velkox {

// Waits ask the socket for data, then sleep in poll for at most one step
// before asking again.
constexpr int kWaitStepMs = 500;
// A limit of this value means "wait as long as it takes".
constexpr int kNoLimit = -1;

struct WaitLimits {
    int connect_ms = 30'000;     // for each address tried
    int reply_line_ms = 30'000;  // silence before a reply line is given up
    int retrieval_ms = 60'000;   // silence during a multi-line reply
    int raw_receive_ms = 120'000;
    int mail_verdict_ms = kNoLimit;  // the server's verdict on a submitted mail
};

}  // namespace velkox
