// A command run as a child process, fed through a pipe on its standard
// input: started without a shell in a process group of its own, so that a
// command that hangs is ended with everything it started, and waited for
// with a limit. The caller's signals stay its own: the child starts with
// the default dispositions and an empty signal mask.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/platform.h"

namespace velkox::platform {

// How a child process ended, as its waiter saw it.
struct ChildExit {
    // done: it ended by itself (exit code or signal below); timed_out or
    // interrupted: the wait ended first and the child was killed; failed:
    // error holds the system's error number.
    IoStatus status = IoStatus::failed;
    bool signalled = false;
    int code = 0;  // the exit status, or the signal's number when signalled
    int error = 0;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs words[0] (looked up in PATH when it holds no "/") with words as
    // its arguments and a pipe as its standard input; its other standard
    // streams are the caller's, no other descriptor is handed on. 0, or
    // the system's error number when it cannot be run.
    int start(const std::vector<std::string>& words);
    bool running() const { return pid_ > 0; }

    // Hands every byte to the child's standard input, each wait for room
    // at most limit_ms. closed: the child stopped reading (never SIGPIPE).
    Io write(const char* data, std::size_t size, int limit_ms);
    // Ends the child's input and waits at most limit_ms for it to exit;
    // killed when the wait ends first.
    ChildExit finish(int limit_ms);
    // Kills the child's process group and reaps the child.
    void kill();

private:
    IoStatus wait_for_exit(int limit_ms, int& status);

    pid_t pid_ = -1;
    FileDescriptor input_;
    FileDescriptor exit_notice_;  // a pidfd, readable once the child has ended
};

}  // namespace velkox::platform
