"""VelkoRetrieve against a real Dovecot, in plain text, over TLS and with STLS: the
stem UIDL fills handed over as it is, 50 messages with lines that test the
dot-stuffing and the line ends, stored byte for byte into a mailbox file (CR LF)
and a Maildir (LF); DELETE empties the server at QUIT; a record makes a second run
fetch nothing (Dovecot's own count of RETR says so).

The expected bytes come from the files Dovecot holds (pop3_view: line ends CR LF,
its dot-stuffing undone), not from the library's scanner.
"""

import os
import random
import re
import shutil
import socket
import tempfile
import time
import unittest

from dovecot import Dovecot, pop3_view
from rexx import quote, run_rexx
from security_modes import OverStarttls, OverTls, Plain

SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'
USERS = {'alice': 'secret', 'bob': 'secret2'}


def edge_case_messages(count, seed=20261225):
    """Messages whose lines are ".", "..", ".x", long, hold a lone CR inside or
    8-bit bytes; stored with CR LF line ends, as Dovecot's delivery stores them."""
    rng = random.Random(seed)
    eight_bit = bytes(range(128, 256))
    kinds = [
        lambda: b'.',
        lambda: b'..',
        lambda: b'.x',
        lambda: b'...' + b'd' * rng.randrange(5),
        lambda: b'',
        lambda: b'long ' + b'L' * rng.randrange(1000, 30000),
        lambda: b'lone CR \r inside',
        lambda: bytes(rng.choices(eight_bit, k=rng.randrange(1, 60))),
        lambda: b'text %d' % rng.randrange(10 ** 6),
    ]
    messages = []
    for n in range(1, count + 1):
        lines = [b'Subject: message %d' % n, b'X-Seed: %d' % seed, b'']
        lines += [rng.choice(kinds)() for _ in range(rng.randrange(1, 25))]
        if n % 10 == 0:
            lines.append(b'.')      # a message that ends in a lone dot line
        messages.append(b'\r\n'.join(lines) + b'\r\n')
    return messages


MESSAGES = edge_case_messages(50)


def maildir_messages(folder):
    """The files of folder/new, in the order they were stored (the Q counter)."""
    host = socket.gethostname().replace('/', '\\057').replace(':', '\\072')
    pattern = re.compile(r'^\d+\.P\d+Q(\d+)M\d+\.' + re.escape(host) + r',S=(\d+)$')
    out = []
    for name in os.listdir(os.path.join(folder, 'new')):
        match = pattern.match(name)
        if match is None:
            raise AssertionError('not a Maildir name of this program: %r' % name)
        with open(os.path.join(folder, 'new', name), 'rb') as f:
            data = f.read()
        if int(match.group(2)) != len(data):
            raise AssertionError('%s: S= is not the size, %d bytes' % (name, len(data)))
        out.append((int(match.group(1)), data))
    return [data for _, data in sorted(out)]


class DovecotRetrieve(Plain, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Dovecot(users=USERS, **cls.server_options())
        for user in USERS:
            cls.server.add_messages(MESSAGES, user)
        cls.server.start()
        cls.host, cls.port = cls.host_of(cls.server), str(cls.port_of(cls.server))
        cls.expected = [pop3_view(m) for m in cls.server.messages()]

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='velkox-retrieve-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def retrieve(self, user, *calls):
        """Logs in as user, fills u. with UIDL and runs each VelkoRetrieve argument
        list of calls (after 'u.'), emitting k<i> and why<i>."""
        script = self.options() + "call VelkoOption 'TEXTS', 'READABLE'\n"
        script += "call emit 'login', VelkoConnect(%s, %s, %s, %s)\n" % (
            quote(self.host), self.port, quote(user), quote(USERS[user]))
        script += "call emit 'uidl', VelkoSendCommandLines('UIDL', 'u.')\n"
        script += "call emit 'count', u.0\n"
        script += "uids = ''\ndo i = 1 to u.0\n  uids = uids word(u.i, 2)\nend\n"
        script += "call emit 'uids', strip(uids)\n"
        for i, args in enumerate(calls):
            script += "call emit 'k%d', VelkoRetrieve('u.', %s)\n" % (
                i, ', '.join(quote(a) for a in args))
            script += "call emit 'why%d', VelkoLastError()\n" % i
        script += "call emit 'quit', VelkoDisconnect()\n"
        run = run_rexx(script, timeout=240)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertTrue(run.value('login').startswith(b'+OK'), run.describe())
        self.assertTrue(run.value('uidl').startswith(b'+OK'), run.describe())
        self.assertEqual(run.value('quit'), b'1', run.describe())
        return run

    def assertMessages(self, actual, expected, what):
        self.assertEqual(len(actual), len(expected), what)
        for n, (got, want) in enumerate(zip(actual, expected), 1):
            if got != want:
                at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
                          min(len(got), len(want)))
                self.fail('%s: message %d differs at byte %d: %r, expected %r'
                          % (what, n, at, got[max(0, at - 20):at + 40],
                             want[max(0, at - 20):at + 40]))

    def mailbox_messages(self, path):
        with open(path, 'rb') as f:
            data = f.read()
        self.assertTrue(data.startswith(SEPARATOR))
        # No message line is twenty 0x01: the separators split it.
        return data[len(SEPARATOR):].split(SEPARATOR)

    def retrievals_logged(self, seen):
        """Dovecot's count of RETR commands in the sessions logged after `seen`."""
        deadline = time.monotonic() + 5
        while True:     # Dovecot writes its log on its own time
            counts = re.findall(r'retr=(\d+)/', self.server.log()[seen:])
            if counts or time.monotonic() > deadline:
                return [int(c) for c in counts]
            time.sleep(0.05)

    def test_headers_of_every_message_in_one_call(self):
        # TOP n 0 of the whole UIDL list, pipelined (Dovecot lists PIPELINING):
        # h.i.1 ... h.i.0 are message i's header lines, the empty line that ends
        # the header included, as Dovecot's own files hold them.
        script = self.options() + "call VelkoOption 'TEXTS', 'READABLE'\n"
        script += "call emit 'login', VelkoConnect(%s, %s, 'alice', %s)\n" % (
            quote(self.host), self.port, quote(USERS['alice']))
        script += "call VelkoSendCommandLines 'UIDL', 'u.'\n"
        script += "call emit 'k', VelkoHeaders('u.', 'h.')\n"
        script += "call emit 'why', VelkoLastError()\n"
        script += "do i = 1 to u.0\n  call emit 'n.'i, h.i.0\n"
        script += "  do j = 1 to h.i.0\n    call emit 'h.'i'.'j, h.i.j\n  end\nend\n"
        script += "call emit 'quit', VelkoDisconnect()\n"
        run = run_rexx(script, timeout=120)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.value('k'), b'%d' % len(self.expected), run.value('why'))
        self.assertEqual(run.value('why'), b'')
        for i, message in enumerate(self.expected, 1):
            header = message.split(b'\r\n\r\n', 1)[0].split(b'\r\n') + [b'']
            got = [run.value('h.%d.%d' % (i, j)) for j in range(1, int(run.value('n.%d' % i)) + 1)]
            self.assertEqual(got, header, 'message %d' % i)

    def test_uidl_stem_into_a_mailbox_and_a_maildir(self):
        mailbox = os.path.join(self.dir, 'inbox')
        maildir = os.path.join(self.dir, 'Maildir') + '/'
        run = self.retrieve('alice', (mailbox,), (maildir, 'KEEP'))
        self.assertEqual(run.value('count'), b'50')
        for i in range(2):
            self.assertEqual(run.value('k%d' % i), b'50', run.describe())
            self.assertEqual(run.value('why%d' % i), b'')
        self.assertMessages(self.mailbox_messages(mailbox), self.expected, 'mailbox')
        self.assertMessages(maildir_messages(maildir),
                            [m.replace(b'\r\n', b'\n') for m in self.expected], 'Maildir')
        self.assertEqual(os.listdir(os.path.join(maildir, 'tmp')), [])
        self.assertEqual(len(self.server.messages('alice')), 50, 'KEEP deletes nothing')

    def test_record_makes_the_second_run_fetch_nothing(self):
        maildir = os.path.join(self.dir, 'Maildir') + '/'
        record = os.path.join(self.dir, 'seen.uids')
        seen = len(self.server.log())
        first = self.retrieve('alice', (maildir, 'KEEP', record))
        self.assertEqual(first.value('k0'), b'50', first.describe())
        uids = first.value('uids').split(b' ')
        with open(record, 'rb') as f:
            self.assertEqual(f.read(), b''.join(uid + b'\n' for uid in uids))
        self.assertEqual(self.retrievals_logged(seen), [50], self.server.log()[seen:])
        seen = len(self.server.log())
        second = self.retrieve('alice', (maildir, 'KEEP', record))
        self.assertEqual(second.value('k0'), b'50', 'every entry handled: all recorded')
        self.assertEqual(second.value('why0'), b'')
        self.assertEqual(self.retrievals_logged(seen), [0], self.server.log()[seen:])
        self.assertMessages(maildir_messages(maildir),
                            [m.replace(b'\r\n', b'\n') for m in self.expected], 'Maildir')
        self.assertEqual(len(self.server.messages('alice')), 50)

    def test_delete_empties_the_server_at_quit(self):
        mailbox = os.path.join(self.dir, 'inbox')
        record = os.path.join(self.dir, 'seen.uids')
        run = self.retrieve('bob', (mailbox, 'DELETE', record))
        self.assertEqual(run.value('k0'), b'50', run.describe())
        self.assertEqual(run.value('why0'), b'')
        self.assertMessages(self.mailbox_messages(mailbox), self.expected, 'mailbox')
        with open(record, 'rb') as f:
            self.assertEqual(f.read().split(), run.value('uids').split(b' '))
        self.assertEqual(self.server.messages('bob'), [])


class DovecotRetrieveOverTls(OverTls, DovecotRetrieve):
    HOST = '127.0.0.1'


class DovecotRetrieveOverStarttls(OverStarttls, DovecotRetrieve):
    HOST = 'localhost'


if __name__ == '__main__':
    unittest.main()
