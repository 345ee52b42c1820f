#include "platform/halt_signals.h"

#include <atomic>

namespace velkox::platform {

namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM};

volatile std::sig_atomic_t noted = 0;  // the signal that arrived, or 0
// The handlers the watch replaced, in the order of kWatched. Written only
// while no watch is installed, read by the handler.
struct sigaction previous[2];
std::atomic<int> watches{0};

int slot_of(int signal)
{
    return signal == SIGINT ? 0 : 1;
}

void note_and_hand_on(int signal, siginfo_t* info, void* context)
{
    noted = signal;
    const struct sigaction& before = previous[slot_of(signal)];
    if (before.sa_flags & SA_SIGINFO) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr) {
        before.sa_handler(signal);
    }
}

}  // namespace

HaltWatch::HaltWatch()
{
    // Nested watches (a call inside a call) share the outer one.
    if (watches.fetch_add(1) != 0) return;
    noted = 0;
    struct sigaction watch {};
    watch.sa_sigaction = note_and_hand_on;
    // No SA_RESTART: a wait in poll ends at once with EINTR.
    watch.sa_flags = SA_SIGINFO;
    sigemptyset(&watch.sa_mask);
    for (int signal : kWatched) sigaction(signal, &watch, &previous[slot_of(signal)]);
}

HaltWatch::~HaltWatch()
{
    if (watches.fetch_sub(1) != 1) return;
    for (int signal : kWatched) sigaction(signal, &previous[slot_of(signal)], nullptr);
    // A signal nobody handled before does what it always does (SIG_DFL
    // ends the process), now that the call is over.
    if (noted != 0) {
        const struct sigaction& before = previous[slot_of(noted)];
        if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_DFL) std::raise(noted);
    }
}

bool halt_noted()
{
    return noted != 0;
}

}  // namespace velkox::platform
