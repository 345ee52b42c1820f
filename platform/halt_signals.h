// Ctrl-C (SIGINT) and SIGTERM while a long call runs. The interpreter acts
// on them (HALT) only once the call returns, and a signal is seen by the
// call itself only while it waits in poll: a call that is writing, syncing
// or reading what has arrived would go on to its end. While a HaltWatch
// lives, each such signal is noted where it arrives, and handed on to the
// handler that was there before (the interpreter's), so that the script's
// `signal on halt` still runs; the call looks at the note between any two
// of its steps and ends.
#pragma once

#include <csignal>

namespace velkox::platform {

class HaltWatch {
public:
    HaltWatch();
    ~HaltWatch();
    HaltWatch(const HaltWatch&) = delete;
    HaltWatch& operator=(const HaltWatch&) = delete;
};

// True once SIGINT or SIGTERM arrived while a HaltWatch lived (until the
// next HaltWatch starts).
bool halt_noted();

}  // namespace velkox::platform
