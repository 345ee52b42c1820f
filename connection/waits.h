// The limits of every wait for the server, and of what one reply may bring.
#pragma once

#include <cstdint>

namespace velkox {

// A limit of this value means "wait as long as it takes".
constexpr int kNoLimit = -1;

struct WaitLimits {
    int connect_ms = 30'000;     // for each address tried, and for the TLS handshake
    int reply_line_ms = 30'000;  // for a whole reply line
    int retrieval_ms = 60'000;   // silence during a multi-line reply
    int raw_receive_ms = 120'000;
    int mail_verdict_ms = kNoLimit;  // the server's verdict on a submitted mail
    bool mail_verdict_chosen = false;  // by the script: SMTP has its own default otherwise
    int send_ms = 60'000;        // for every send: a server that stops reading
    // The most one multi-line reply into a stem may bring.
    std::uint64_t reply_bytes = 100ULL * 1024 * 1024;
};

}  // namespace velkox
