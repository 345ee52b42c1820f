"""The delayed link from Python: runs bench/delay_proxy.cpp's program as a child
process in front of a loopback port.

    with DelayProxy(program, target_port, delay_ms=26) as proxy:
        proxy.host, proxy.port        # connect here instead of to target_port

start() waits for the program's "listening PORT" line; stop() (or leaving the
context) ends it by its pid with SIGTERM, SIGKILL after five seconds.
"""

import os
import signal
import subprocess

HOST = '127.0.0.1'


class DelayProxy:
    def __init__(self, program, target_port, delay_ms=26, target_host=HOST):
        self.argv = [program, '--target', '%s:%d' % (target_host, target_port),
                     '--delay-ms', str(delay_ms)]
        self.process = None
        self.host = HOST
        self.port = None

    def start(self):
        self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, close_fds=True)
        line = self.process.stdout.readline().decode(errors='replace')
        if not line.startswith('listening '):
            self.stop()
            raise RuntimeError('the delay proxy did not start: %r' % line)
        self.port = int(line.split()[1])
        return self

    def stop(self):
        proc, self.process = self.process, None
        if proc is None:
            return
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        proc.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
