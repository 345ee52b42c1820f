"""Concurrency: several processes run examples/fetchmail.rexx with delete into one
mailbox, again and again, while new mail keeps arriving in Dovecot's maildir. The
lock file lets one fetch at a time at the mailbox; a fetch that finds it held waits
and may give up (exit 3), then simply runs again. When the mail has stopped
arriving, each fetcher runs once more: then every message must be in the mailbox
exactly once, byte for byte, none left on the server, and no lock file left behind.

VELKOX_FETCHERS (default 8) and VELKOX_ARRIVING (default 60; scripts/reliability.sh
runs 2,000) set the size; VELKOX_CONCURRENCY_REPORT=<file> writes the figures as
JSON."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from dovecot import Dovecot, pop3_view
from figures import write_figures
from memcheck import regina_command

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
FETCHMAIL = os.path.join(REPO, 'examples', 'fetchmail.rexx')
SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'
FETCHERS = int(os.environ.get('VELKOX_FETCHERS', '8'))
ARRIVING = int(os.environ.get('VELKOX_ARRIVING', '60'))
REPORT = os.environ.get('VELKOX_CONCURRENCY_REPORT')
AT_START = 10           # messages waiting before the fetchers start
ARRIVAL_GAP = 0.01      # seconds between two arriving messages


def message(n):
    """Message n: a unique subject, a body of varying length, a dot-stuffed line."""
    body = b''.join(b'line %d of message %d\r\n' % (i, n) for i in range(n % 37))
    return (b'Subject: message %06d\r\nFrom: sender@example.org\r\n\r\n' % n + body
            + b'.a line that begins with a dot\r\nend of %d\r\n' % n)


class ConcurrentFetch(unittest.TestCase):
    def test_fetchers_store_every_message_exactly_once(self):
        server = Dovecot(auth_failure_delay='0', lifetime=3600)
        self.addCleanup(server.cleanup)
        for n in range(AT_START):
            server.add_message(message(n))
        server.start()
        folder = tempfile.mkdtemp(prefix='velkox-concurrent-')
        self.addCleanup(shutil.rmtree, folder, True)
        mailbox = os.path.join(folder, 'inbox')
        env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'])
        command = [*regina_command(), FETCHMAIL, server.host, str(server.port), 'alice',
                   'secret', mailbox, 'delete']

        arrived_all = threading.Event()
        lock = threading.Lock()
        runs = []            # (fetcher, exit code, output) of every run
        failures = []

        def fetcher(k):
            final_done = False
            while not final_done:
                last_round = arrived_all.is_set()
                done = subprocess.run(command, capture_output=True, env=env, timeout=300)
                with lock:
                    runs.append((k, done.returncode, done.stdout))
                if done.returncode not in (0, 3):
                    failures.append((k, done.returncode, done.stdout + done.stderr))
                    return
                # The final run: one that started after the last arrival and was not
                # locked out.
                final_done = last_round and done.returncode == 0

        started = time.monotonic()
        threads = [threading.Thread(target=fetcher, args=(k,)) for k in range(FETCHERS)]
        for t in threads:
            t.start()
        for n in range(AT_START, AT_START + ARRIVING):
            server.add_message(message(n), count=False)
            time.sleep(ARRIVAL_GAP)
            if failures:
                break
        arrived_all.set()
        for t in threads:
            t.join(600)
        seconds = time.monotonic() - started
        total = AT_START + ARRIVING

        with open(mailbox, 'rb') as f:
            stored = f.read()
        self.assertTrue(stored.startswith(SEPARATOR))
        parts = stored.split(SEPARATOR)[1:]
        numbers = [int(m.group(1)) for m in
                   (re.match(rb'Subject: message (\d+)\r\n', p) for p in parts) if m]
        counts = {}
        for n in numbers:
            counts[n] = counts.get(n, 0) + 1
        duplicates = sum(c - 1 for c in counts.values())
        missing = [n for n in range(total) if n not in counts]
        left = server.messages()
        stale_lock = os.path.exists(mailbox + '.lck')
        waited = sum(1 for _, _, out in runs if b'mailbox is locked' in out)
        passed = (not failures and len(parts) == total and duplicates == 0 and not missing
                  and not left and not stale_lock)
        if REPORT:
            write_figures(REPORT, {
                'stage': 'concurrency', 'fetchers': FETCHERS, 'arrived': total,
                'seconds': seconds, 'runs': len(runs),
                'waited': waited, 'locked_out': sum(1 for _, code, _ in runs if code == 3),
                'stored': len(parts), 'duplicates': duplicates, 'missing': len(missing),
                'left': len(left), 'stale_lock': stale_lock, 'passed': passed})

        self.assertEqual(failures, [])
        self.assertEqual(len(parts), total, 'messages in the mailbox')
        self.assertEqual(duplicates, 0, 'messages stored twice')
        self.assertEqual(missing, [])
        # Byte for byte, in the order they were fetched.
        self.assertEqual(parts, [pop3_view(message(n)) for n in numbers])
        self.assertEqual(left, [], 'messages left on the server')
        self.assertFalse(stale_lock, 'a lock file was left behind')
        # The fetchers really overlapped: some found the lock held and waited.
        self.assertGreater(waited, 0, f'{len(runs)} runs, none waited for the lock')

if __name__ == '__main__':
    unittest.main()
