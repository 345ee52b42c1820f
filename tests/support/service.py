"""What every throwaway server a test starts has in common: it dies with the
test process, it is ended by its process id, never by name, and it serves as
a context manager (start on entry, cleanup on exit, cleanup too when the
start fails)."""

import ctypes
import os
import signal
import subprocess
import threading

_PR_SET_PDEATHSIG = 1


def die_with_parent():
    """For preexec_fn: the server gets SIGTERM when the test process dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() == 1:       # the parent already went away
        os._exit(1)


def end_process(proc):
    """Ends a server started with subprocess.Popen by its pid: SIGTERM, then
    SIGKILL when it does not go within 5 s."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
    except ProcessLookupError:
        pass


class ServiceContext:
    """A server class with start() and cleanup() as a context manager, and the
    watchdog that stops it after its lifetime if nobody does."""

    _watchdog = None

    def arm_watchdog(self, lifetime, end):
        """Calls end() after lifetime seconds unless disarm_watchdog() comes first."""
        self._watchdog = threading.Timer(lifetime, end)
        self._watchdog.daemon = True
        self._watchdog.start()

    def disarm_watchdog(self):
        if self._watchdog is not None:
            self._watchdog.cancel()
            self._watchdog = None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.cleanup()
            raise

    def __exit__(self, *exc):
        self.cleanup()
        return False


class ProcessService(ServiceContext):
    """A server that is one process (self.process, a Popen): stop() disarms the
    watchdog and ends the process by its pid."""

    process = None

    def _kill(self):
        end_process(self.process)

    def stop(self):
        self.disarm_watchdog()
        self._kill()
        self.process = None
