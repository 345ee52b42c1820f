"""Soak: many connect/login/QUIT cycles in one Regina process against Dovecot, and
as many refused connects each followed by VelkoCloseSocket, with the process's
open descriptors (/proc/<pid>/fd) and resident memory (VmRSS) sampled before the
first cycle, after it, in the middle and at the end: the descriptors must be back
where they were at the start and the memory must not grow with the cycles.

VELKOX_SOAK_CYCLES sets the cycles of each loop (default 300, the test command's
short version; scripts/reliability.sh runs 10,000); with VELKOX_SOAK_REPORT=<file>
the figures are written there as JSON."""

import os
import socket
import tempfile
import time
import unittest

from dovecot import Dovecot
from figures import write_figures
from rexx import quote, start_rexx

CYCLES = int(os.environ.get('VELKOX_SOAK_CYCLES', '300'))
REPORT = os.environ.get('VELKOX_SOAK_REPORT')
# Resident memory may move by what malloc and the interpreter keep in reserve;
# a leak of even 64 bytes a cycle would pass this over 10,000 cycles.
RSS_SLACK_KB = 512

# The script stops at each sample point: it writes <folder>/sample.<n> and waits
# (VelkoDelay) until the test has sampled and written <folder>/go.<n>.
LOOP = """
parse arg folder ',' cycles
samples = '1' (cycles % 2) cycles
failures = 0
first = ''
call sample_point 0
do i = 1 to cycles
  CYCLE
  if first = '' & bad \\= '' then first = i':' bad
  if bad \\= '' then failures = failures + 1
  if wordpos(i, samples) > 0 then call sample_point i
end
call emit 'failures', failures
call emit 'first', first
exit 0

sample_point: procedure expose folder
  parse arg n
  call lineout folder'/sample.'n, n
  call stream folder'/sample.'n, 'c', 'close'
  do while stream(folder'/go.'n, 'c', 'query exists') = ''
    call VelkoDelay
  end
  return
"""

SESSION = """bad = ''
  r = VelkoConnect(HOST, PORT, 'alice', 'secret')
  if left(r, 3) \\== '+OK' then bad = 'login' r
  else do
    q = VelkoDisconnect()
    if q \\== 1 then bad = 'quit' q
  end"""

REFUSED = """bad = ''
  r = VelkoConnect('127.0.0.1', PORT, 'alice', 'secret')
  if r \\== '-err-Failed-to-Connect-with-127.0.0.1'||'00'x then bad = 'connect' r
  c = VelkoCloseSocket()"""


def sample(pid):
    fds = len(os.listdir(f'/proc/{pid}/fd'))
    with open(f'/proc/{pid}/status') as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith('VmRSS:'))
    return {'fds': fds, 'rss_kb': rss}


def refused_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Soak(unittest.TestCase):
    loops = []

    @classmethod
    def tearDownClass(cls):
        if REPORT and cls.loops:
            passed = all(loop['passed'] for loop in cls.loops)
            write_figures(REPORT, {'stage': 'soak', 'cycles': CYCLES, 'loops': cls.loops,
                                   'passed': passed and len(cls.loops) == 2})

    def soak(self, name, cycle):
        folder = tempfile.TemporaryDirectory(prefix='velkox-soak-')
        self.addCleanup(folder.cleanup)
        body = LOOP.replace('CYCLE', cycle)
        started = time.monotonic()
        process = start_rexx(body, args=(folder.name + ',' + str(CYCLES),))
        pid = process.process.pid
        samples = []
        points = [0, 1, CYCLES // 2, CYCLES]
        deadline = time.monotonic() + 60 + CYCLES * 0.05
        for n in sorted(set(points), key=points.index):
            marker = os.path.join(folder.name, f'sample.{n}')
            while not os.path.exists(marker):
                self.assertIsNone(process.process.poll(), 'the script ended early')
                self.assertLess(time.monotonic(), deadline, 'the loop is stuck')
                time.sleep(0.01)
            samples.append(dict(sample(pid), cycle=n))
            open(os.path.join(folder.name, f'go.{n}'), 'w').close()
        run = process.finish(60)
        seconds = time.monotonic() - started
        self.assertEqual(run.returncode, 0, run.describe())
        # descriptors against the very start; memory from the end of the first cycle,
        # which loads what a connect needs once
        start, end = samples[1], samples[-1]
        fds = samples[0]['fds']
        passed = (run.value('failures') == b'0'
                  and all(s['fds'] == fds for s in samples)
                  and end['rss_kb'] - start['rss_kb'] <= RSS_SLACK_KB)
        Soak.loops.append({'name': name, 'cycles': CYCLES, 'seconds': seconds,
                           'samples': samples, 'passed': passed})
        self.assertEqual(run.value('first'), b'')
        self.assertEqual(run.value('failures'), b'0')
        self.assertEqual([s['fds'] for s in samples], [fds] * len(samples),
                         'open descriptors changed')
        self.assertLessEqual(end['rss_kb'] - start['rss_kb'], RSS_SLACK_KB,
                             f'resident memory grew: {samples}')

    def test_sessions_in_one_process(self):
        with Dovecot() as server:
            cycle = SESSION.replace('HOST', quote(server.host)).replace('PORT', str(server.port))
            self.soak('connect, login, QUIT against Dovecot', cycle)

    def test_refused_connects_in_one_process(self):
        cycle = REFUSED.replace('PORT', str(refused_port()))
        self.soak('refused connect, VelkoCloseSocket', cycle)


if __name__ == '__main__':
    unittest.main()
