"""A fetch into a Maildir with DELETE and a UID record, killed with SIGKILL at random
moments and run again until it is done, loses nothing: every one of Dovecot's 200
messages ends up in new/, with at most one copy too many for every kill (a message
stored, recorded or not, whose DELE never reached a QUIT), nothing stays in tmp/,
and the server is empty.

The moments are drawn from a seeded generator and taken from the fetch's own
progress (after a random number of newly stored messages, plus a random pause), so
that every kill lands in the middle of a run however fast this machine is.
"""

import os
import random
import shutil
import signal
import tempfile
import time
import unittest
from collections import Counter

from dovecot import Dovecot, pop3_view
from rexx import start_rexx

SEED = 20261225
COUNT = 200
BATCH = 25      # entries handed to one VelkoRetrieve: many sessions, many QUITs

# One run of the fetcher: sessions of connect, UIDL, retrieve, disconnect until
# the server holds no message.
FETCHER = """
parse arg port maildir record
call VelkoOption 'TEXTS', 'READABLE'
do session = 1 to 200
  reply = VelkoConnect('127.0.0.1', port, 'alice', 'secret')
  if left(reply, 3) \\= '+OK' then do
    say 'connect failed:' reply
    exit 3
  end
  reply = VelkoSendCommandLines('UIDL', 'u.')
  if left(reply, 3) \\= '+OK' then do
    say 'UIDL failed:' reply
    exit 4
  end
  if u.0 = 0 then do
    call emit 'done', VelkoDisconnect()
    exit 0
  end
  if u.0 > %d then u.0 = %d
  k = VelkoRetrieve('u.', maildir, 'DELETE', record)
  if k < u.0 then say 'short run:' k VelkoLastError()
  call VelkoDisconnect
end
say 'still not done after 200 sessions'
exit 5
""" % (BATCH, BATCH)


def messages(rng):
    out = []
    for n in range(1, COUNT + 1):
        lines = [b'Subject: message %d' % n, b'']
        for _ in range(rng.randrange(5, 60)):
            kind = rng.randrange(6)
            if kind == 0:
                lines.append(b'.' * rng.randrange(1, 3) + b'dots %d' % n)
            elif kind == 1:
                lines.append(b'.')
            else:
                lines.append(b'%d ' % n + b'x' * rng.randrange(0, 200))
        out.append(b'\r\n'.join(lines) + b'\r\n')
    return out


class RetrieveKilled(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(SEED)
        self.server = Dovecot()
        self.addCleanup(self.server.cleanup)
        held = messages(self.rng)
        self.server.add_messages(held)
        self.server.start()
        self.assertEqual(self.server.messages(), held)
        self.expected = [pop3_view(m).replace(b'\r\n', b'\n') for m in held]
        self.dir = tempfile.mkdtemp(prefix='velkox-kill-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.maildir = os.path.join(self.dir, 'Maildir') + '/'
        self.record = os.path.join(self.dir, 'seen.uids')

    def start(self):
        return start_rexx(FETCHER, args=(str(self.server.port), self.maildir, self.record))

    def stored(self):
        try:
            return len(os.listdir(os.path.join(self.maildir, 'new')))
        except FileNotFoundError:
            return 0

    def kill_at_a_random_moment(self):
        """Starts the fetcher and kills it once it has stored a random number of
        further messages and paused a random while. False when it ended first."""
        fetcher = self.start()
        target = self.stored() + self.rng.randrange(1, 30)
        # A session of 25 messages takes about 15 ms here: a longer pause would
        # let the fetcher finish before it is killed five times.
        pause = self.rng.uniform(0, 0.01)
        deadline = time.monotonic() + 30
        while self.stored() < target and fetcher.process.poll() is None:
            if time.monotonic() > deadline:
                break
            time.sleep(0.002)
        time.sleep(pause)
        killed = fetcher.process.poll() is None
        if killed:
            fetcher.process.send_signal(signal.SIGKILL)    # this process only, by its handle
        run = fetcher.finish(30)
        if not killed:
            self.assertEqual(run.returncode, 0, run.describe())
        return killed

    def test_killed_fetches_lose_nothing(self):
        kills = 0
        for _ in range(self.rng.randrange(5, 9)):
            kills += self.kill_at_a_random_moment()
        self.assertGreaterEqual(kills, 5, 'the fetcher ended before it could be killed')
        run = self.start().finish(60)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.value('done'), b'1')

        new = os.path.join(self.maildir, 'new')
        contents = []
        for name in os.listdir(new):
            with open(os.path.join(new, name), 'rb') as f:
                contents.append(f.read())
        counts = Counter(contents)
        wanted = set(self.expected)
        unknown = [c[:60] for c in counts if c not in wanted]
        self.assertEqual(unknown, [], 'files in new/ that are no whole message')
        missing = [n for n, m in enumerate(self.expected, 1) if counts[m] == 0]
        self.assertEqual(missing, [], 'messages lost')
        duplicates = len(contents) - len(self.expected)
        self.assertLessEqual(duplicates, kills,
                             '%d duplicates after %d kills' % (duplicates, kills))
        self.assertEqual(os.listdir(os.path.join(self.maildir, 'tmp')), [])
        self.assertEqual(self.server.messages(), [])
        # Every message fetched is recorded by the UID Dovecot gave it, once.
        with open(self.record, 'rb') as f:
            lines = [line for line in f.read().split(b'\n') if line]
        self.assertEqual(len(lines), len(set(lines)))
        self.assertEqual(len(lines), COUNT)


if __name__ == '__main__':
    unittest.main()
