/*
 * Runs a command with a pipe on its standard input and keeps three things in step: the child's
 * pid, the write end of the pipe and, where the system offers it, a descriptor that reports the
 * exit. A caller goes through start, write and finish in that order; finish closes the pipe, so no
 * write can follow it. Each way out of a run ends in reaping the child, either through
 * wait_for_exit or through kill, after which pid_ is -1 and the object can start another command.
 */
#include "platform/child_process.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velkox::platform {

namespace {

// Holds SIGPIPE back while the child's pipe is written: a child that stops
// reading gives EPIPE, and the SIGPIPE that came with it is taken away
// again, unless one was pending already.
class SigpipeHeld {
public:
    SigpipeHeld()
    {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Noted before the signal is blocked, so that the destructor can tell a SIGPIPE that was
        // already waiting for the caller from one caused by the write.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
    }
    ~SigpipeHeld()
    {
        // Must happen while SIGPIPE is still blocked: restoring the old mask first would deliver
        // the signal. The zero timeout makes this a mere pick-up that never waits.
        if (raised_ && !was_pending_) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec none{};
            while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;
    void raised() { raised_ = true; }

private:
    sigset_t old_mask_{};
    bool was_pending_ = false;
    bool raised_ = false;
};

// Everything posix_spawn needs beside the words, released on every path.
class SpawnSetup {
public:
    explicit SpawnSetup(int input)
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        // The pipe's ends are close-on-exec, but a descriptor made by dup2 is not, so the child
        // keeps its standard input across the exec.
        posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
        // The sockets and files of the caller stay the caller's.
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        // A blocked mask and ignored signals both survive an exec, so without these two sets a
        // caller that ignores SIGPIPE, say, would hand that on to the command.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        // Group 0 means a new group numbered like the child's pid; kill() relies on this when it
        // signals -pid_.
        posix_spawnattr_setpgroup(&attributes_, 0);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int spawn(pid_t& pid, const std::vector<std::string>& words)
    {
        // The pointers lead into words, which must outlive the call. The list ends with a null
        // pointer, as exec expects.
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        return posix_spawnp(&pid, argv[0], &actions_, &attributes_, argv.data(), environ);
    }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

FileDescriptor open_exit_notice(pid_t pid)
{
#ifdef SYS_pidfd_open
    // When the kernel refuses, the result is -1, a descriptor that is not open, and wait_for_exit
    // falls back to naps.
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return FileDescriptor();
#endif
}

// Splits a waitpid status: a child that returned 3 gives code 3, one ended by SIGKILL gives
// signalled and code 9.
ChildExit exit_of(int status)
{
    ChildExit exit;
    exit.status = IoStatus::done;
    if (WIFSIGNALED(status)) {
        exit.signalled = true;
        exit.code = WTERMSIG(status);
    } else {
        exit.code = WEXITSTATUS(status);
    }
    return exit;
}

}  // namespace

ChildProcess::~ChildProcess()
{
    kill();
}

int ChildProcess::start(const std::vector<std::string>& words)
{
    // An earlier child is ended first, since pid_ and input_ can describe only one.
    kill();
    if (words.empty() || words.front().empty()) return ENOENT;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) return errno;
    FileDescriptor read_end(ends[0]);
    FileDescriptor write_end(ends[1]);
    // Only the write end is non-blocking, so that write() can wait in poll with a limit; the
    // child's reads still block as usual.
    if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) < 0) return errno;
    SpawnSetup setup(read_end.get());
    pid_t pid = -1;
    // On failure the members stay untouched and both ends close on return. On success read_end
    // closes here too, which leaves the child's side as the reader whose end shows up as EPIPE.
    if (int error = setup.spawn(pid, words)) return error;
    pid_ = pid;
    input_ = std::move(write_end);
    exit_notice_ = open_exit_notice(pid);
    return 0;
}

Io ChildProcess::write(const char* data, std::size_t size, int limit_ms)
{
    if (!input_.is_open()) return {IoStatus::failed, 0, EBADF};
    Clock& clock = system_platform().clock();
    // Set once for the whole call, so repeated waits for room share limit_ms rather than each
    // starting it afresh.
    const Deadline deadline = Deadline::after(clock, limit_ms);
    SigpipeHeld held;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(input_.get(), data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            held.raised();
            return {IoStatus::closed, done, EPIPE};
        }
        if (n < 0 && errno != EAGAIN) return {IoStatus::failed, done, errno};
        // The pipe is full. If the reader goes away during the poll, it wakes as well, and the
        // next write reports EPIPE.
        pollfd room{input_.get(), POLLOUT, 0};
        const int ready = ::poll(&room, 1, deadline.remaining_ms(clock));
        if (ready == 0) return {IoStatus::timed_out, done, 0};
        if (ready < 0 && errno == EINTR) return {IoStatus::interrupted, done, EINTR};
        if (ready < 0) return {IoStatus::failed, done, errno};
    }
    return {IoStatus::done, done, 0};
}

IoStatus ChildProcess::wait_for_exit(int limit_ms, int& status)
{
    Clock& clock = system_platform().clock();
    const Deadline deadline = Deadline::after(clock, limit_ms);
    int pause_ms = 1;
    for (;;) {
        // Asked before the time is checked, so a child that has already ended is reaped even with
        // a limit of 0.
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) return IoStatus::done;
        if (ended < 0 && errno != EINTR) return IoStatus::failed;
        const int left = deadline.remaining_ms(clock);
        if (left == 0) return IoStatus::timed_out;
        if (exit_notice_.is_open()) {
            pollfd notice{exit_notice_.get(), POLLIN, 0};
            if (::poll(&notice, 1, left) < 0 && errno == EINTR) return IoStatus::interrupted;
            continue;
        }
        // Without a pidfd: short naps, growing, so that a quick command
        // costs little and a slow one few wake-ups.
        if (!clock.sleep_ms(left < 0 || pause_ms < left ? pause_ms : left)) return IoStatus::interrupted;
        // The naps run 1, 2, 4 and so on up to 64 ms and stay there. With a limit of 100 ms, the
        // first six take 63 ms and the seventh is cut to the 37 left.
        if (pause_ms < 50) pause_ms *= 2;
    }
}

ChildExit ChildProcess::finish(int limit_ms)
{
    ChildExit exit;
    // Comes before the wait: a command that reads to the end of its input would otherwise not exit
    // until the limit.
    input_.reset();
    if (!running()) {
        exit.error = ECHILD;
        return exit;
    }
    int status = 0;
    const IoStatus waited = wait_for_exit(limit_ms, status);
    if (waited == IoStatus::done) {
        // The child is reaped and its pid may be reused, so it is forgotten at once; a later
        // kill() could hit a stranger.
        pid_ = -1;
        exit_notice_.reset();
        return exit_of(status);
    }
    exit.status = waited;
    // Read before kill(), whose own system calls may change errno.
    exit.error = waited == IoStatus::failed ? errno : 0;
    kill();
    return exit;
}

void ChildProcess::kill()
{
    // The guard matters: with pid_ at -1, the second call below would signal every process the
    // caller may signal.
    if (pid_ > 0) {
        // Its own group: whatever it started goes with it. Killed before
        // its input ends, so that it never takes a cut message for whole.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        input_.reset();
        int status = 0;
        // Waits without a limit, as SIGKILL can be neither caught nor ignored.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    input_.reset();
    pid_ = -1;
    exit_notice_.reset();
}

}  // namespace velkox::platform
