"""Retrieval of real Dovecot messages into mailbox files (VelkoGetFile, VelkoAppendFile)
and raw (VelkoRecvData), in plain text, over TLS and with STLS: the same bytes in each.

The expected file content is built from what the server holds for each message
(pop3_view: every line end CR LF, the dot-stuffing Dovecot adds undone), so the
check does not depend on the library's own scanner.
"""

import os
import random
import shutil
import tempfile
import unittest

from dovecot import Dovecot, pop3_view
from rexx import run_rexx
from security_modes import OverStarttls, OverTls, Plain

SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'


def big_message(size):
    """A message of about `size` bytes: varied line lengths, lines starting with
    dots, empty lines and every byte value other than CR and LF."""
    rng = random.Random(20240613)
    lines = [b'Subject: big', b'X-Size: %d' % size, b'']
    total = 0
    alphabet = bytes(b for b in range(256) if b not in (10, 13))
    while total < size:
        kind = rng.randrange(10)
        if kind == 0:
            line = b'.' * rng.randrange(1, 4) + bytes(rng.choices(alphabet, k=rng.randrange(60)))
        elif kind == 1:
            line = b''
        elif kind == 2:
            line = b'.'
        else:
            line = bytes(rng.choices(alphabet, k=rng.randrange(1, 200)))
        lines.append(line)
        total += len(line) + 2
    return b'\r\n'.join(lines) + b'\r\n'


MESSAGES = [  # (what it shows, stored bytes)
    ('plain', b'Subject: one\r\nFrom: a@example.org\r\n\r\nHello.\r\n'),
    ('lines beginning with dots',
     b'Subject: dots\r\n\r\n.\r\n..\r\n.x\r\n...three\r\n .space\r\nend\r\n'),
    ('lone LF, which Dovecot sends as CR LF', b'Subject: lf\r\n\r\nfirst\nsecond\r\nthird\n'),
    ('no line end after the last line', b'Subject: tail\r\n\r\nlast line without end'),
    ('NUL and lone CR inside lines', b'Subject: bytes\r\n\r\na\x00b\r\nc\rd\r\n\x00\r\n'),
    ('headers only', b'Subject: empty\r\n\r\n'),
    ('a line longer than the connection buffer',
     b'Subject: long\r\n\r\n' + b'0123456789' * 20000 + b'\r\n.after\r\n'),
    ('several megabytes', big_message(3 * 1024 * 1024)),
]


class DovecotRetrieval(Plain, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Dovecot(**cls.server_options())
        for _, data in MESSAGES:
            cls.server.add_message(data)
        cls.server.start()
        cls.args = (cls.host_of(cls.server), str(cls.port_of(cls.server)))

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='velkox-mailbox-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def expected(self, n):
        return pop3_view(self.server.message(n))

    def assertSameMailbox(self, actual, parts):
        """Compares a mailbox with the expected (name, bytes) parts, naming the first
        part that differs and showing bytes around the first difference."""
        offset = 0
        for name, part in parts:
            got = actual[offset:offset + len(part)]
            if got != part:
                at = next((i for i, (a, b) in enumerate(zip(got, part)) if a != b),
                          min(len(got), len(part)))
                self.fail('%s differs at byte %d of %d: expected %r, got %r'
                          % (name, at, len(part), part[max(0, at - 20):at + 40],
                             got[max(0, at - 20):at + 40]))
            offset += len(part)
        self.assertEqual(len(actual), offset, 'bytes after the last message: %r'
                         % actual[offset:offset + 80])

    def test_append_every_message_into_one_mailbox(self):
        self.assertEqual(len(self.server.messages()), len(MESSAGES))
        mailbox = os.path.join(self.dir, 'in.mbx')
        earlier = b'From earlier\r\nkept as it was\r\n'
        with open(mailbox, 'wb') as f:
            f.write(earlier)
        run = run_rexx(self.options() + """
parse arg host port
call emit 'login', VelkoConnect(host, port, 'alice', 'secret')
do n = 1 to %d
  call emit 'nowait'n, VelkoSendCommandNoWait('RETR' n)
  call emit 'append'n, VelkoAppendFile('%s')
end
call emit 'noop', VelkoSendCommand('NOOP')
call emit 'quit', VelkoDisconnect()
""" % (len(MESSAGES), mailbox), args=self.args, timeout=240)
        self.assertTrue(run.value('login').startswith(b'+OK'), run.describe())
        for n in range(1, len(MESSAGES) + 1):
            with self.subTest(message=n):
                self.assertEqual(run.value('nowait%d' % n), b'1')
                self.assertEqual(run.value('append%d' % n), b'1')
        # The reader consumed each reply up to its end: the next command's reply is in step.
        self.assertEqual(run.value('noop'), b'+OK')
        self.assertEqual(run.value('quit'), b'1')
        with open(mailbox, 'rb') as f:
            actual = f.read()
        parts = [('the earlier content', earlier)]
        for n, (name, _) in enumerate(MESSAGES, 1):
            parts.append(('separator before message %d' % n, SEPARATOR))
            parts.append(('message %d (%s)' % (n, name), self.expected(n)))
        self.assertSameMailbox(actual, parts)

    def test_get_file_writes_one_message_and_replaces_the_file(self):
        dots = 1 + [name for name, _ in MESSAGES].index('lines beginning with dots')
        big = len(MESSAGES)
        target = os.path.join(self.dir, 'one.txt')
        with open(target, 'wb') as f:
            f.write(b'old content that is longer than the message\r\n' * 100)
        run = run_rexx(self.options() + """
parse arg host port
call emit 'login', VelkoConnect(host, port, 'alice', 'secret')
call emit 'nowait', VelkoSendCommandNoWait('RETR %d')
call emit 'get', VelkoGetFile('%s')
call emit 'nowait_big', VelkoSendCommandNoWait('RETR %d')
call emit 'get_big', VelkoGetFile('%s')
call emit 'quit', VelkoDisconnect()
""" % (dots, target, big, target + '.big'), args=self.args, timeout=240)
        self.assertEqual(run.value('nowait'), b'1', run.describe())
        self.assertEqual(run.value('get'), b'1')
        self.assertEqual(run.value('get_big'), b'1')
        self.assertEqual(run.value('quit'), b'1')
        with open(target, 'rb') as f:
            self.assertSameMailbox(f.read(), [('message %d' % dots, self.expected(dots))])
        with open(target + '.big', 'rb') as f:
            self.assertSameMailbox(f.read(), [('message %d' % big, self.expected(big))])


    def test_receive_raw_returns_the_reply_in_pieces(self):
        # A multi-megabyte reply arrives in many reads; VelkoRecvData hands back each
        # piece unchanged, so the pieces joined are the wire bytes, dot-stuffing and all.
        big = len(MESSAGES)
        run = run_rexx(self.options() + """
parse arg host port
call emit 'login', VelkoConnect(host, port, 'alice', 'secret')
call emit 'nowait', VelkoSendCommandNoWait('RETR %d')
crlf = '0d0a'x
data = ''
pieces = 0
do until right(data, 5) == crlf'.'crlf
  piece = VelkoRecvData()
  if piece == '' then leave
  pieces = pieces + 1
  data = data || piece
end
call emit 'pieces', pieces
call emit 'data', data
call emit 'quit', VelkoDisconnect()
""" % big, args=self.args, timeout=240)
        self.assertEqual(run.value('nowait'), b'1', run.describe())
        data = run.value('data')
        status, _, body = data.partition(b'\r\n')
        self.assertEqual(status, b'+OK %d octets' % len(self.server.message(big)))
        stuffed = b''.join((b'.' + line if line.startswith(b'.') else line) + b'\r\n'
                           for line in self.expected(big).split(b'\r\n')[:-1])
        self.assertSameMailbox(body, [('the reply body', stuffed + b'.\r\n')])
        self.assertGreater(int(run.value('pieces')), 1)
        self.assertEqual(run.value('quit'), b'1')


class DovecotRetrievalOverTls(OverTls, DovecotRetrieval):
    HOST = '127.0.0.1'


class DovecotRetrievalOverStarttls(OverStarttls, DovecotRetrieval):
    HOST = 'localhost'


if __name__ == '__main__':
    unittest.main()
