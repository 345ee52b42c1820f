"""VelkoRetrieve into Dovecot's LDA as the MDA: alice's messages fetched over POP3
from a real Dovecot and handed, one run each, to `dovecot-lda -c <its config> -d bob
-f %F`, which delivers them into bob's Maildir of the same Dovecot. Bob's files hold
each message byte for byte (LF line ends), the LDA's log names each envelope sender
as %F gave it, DELETE empties alice's mailbox and the record holds every UID. An LDA
that answers "try later" (exit 75: bob's Maildir cannot be written) stops the call
before the message is counted, and nothing of it is deleted."""

import os
import re
import shutil
import tempfile
import time
import unittest

from dovecot import Dovecot, pop3_view
from rexx import quote, run_rexx

LDA = '/usr/lib/dovecot/dovecot-lda'
USERS = {'alice': 'secret', 'bob': 'secret2'}


def messages():
    out = []
    for n in range(1, 21):
        if n % 3 == 0:
            sender = b'list-%d@example.org' % n
            head = b'Return-Path: <%s>\r\nFrom: Someone <someone@example.org>\r\n' % sender
        else:
            sender = b'from-%d@example.org' % n
            head = b'From: "Sender, No. %d" <%s>\r\n' % (n, sender)
        body = b'.\r\n..\r\n.x\r\nline %d\r\n' % n + b'long ' + b'L' * (n * 997) + b'\r\n'
        out.append((sender, head + b'Subject: message %d\r\n\r\n' % n + body))
    return out


MESSAGES = messages()


@unittest.skipUnless(os.access(LDA, os.X_OK), 'no Dovecot LDA here')
class RetrieveIntoDovecotLda(unittest.TestCase):
    def setUp(self):
        self.server = Dovecot(users=USERS)
        self.addCleanup(self.server.cleanup)
        self.server.add_messages([m for _, m in MESSAGES], 'alice')
        self.server.start()
        self.dir = tempfile.mkdtemp(prefix='velkox-lda-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bob_new = os.path.join(self.server.dir, 'mail', 'bob', 'new')

    def target(self):
        conf = os.path.join(self.server.dir, 'dovecot.conf')
        # The log names the envelope sender the LDA was given (-o overrides a setting).
        return '|%s -c %s -o "deliver_log_format=%%$ envelope=<%%e>" -d bob -f %%F' % (
            LDA, conf)

    def retrieve(self, record):
        script = "call VelkoOption 'TEXTS', 'READABLE'\n"
        script += "call emit 'login', VelkoConnect(%s, %d, 'alice', %s)\n" % (
            quote(self.server.host), self.server.port, quote(USERS['alice']))
        script += "call emit 'uidl', VelkoSendCommandLines('UIDL', 'u.')\n"
        script += "uids = ''\ndo i = 1 to u.0\n  uids = uids word(u.i, 2)\nend\n"
        script += "call emit 'uids', strip(uids)\n"
        script += "call emit 'k', VelkoRetrieve('u.', %s, 'DELETE', %s)\n" % (
            quote(self.target()), quote(record))
        script += "call emit 'why', VelkoLastError()\n"
        script += "call emit 'quit', VelkoDisconnect()\n"
        run = run_rexx(script, timeout=240)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertTrue(run.value('login').startswith(b'+OK'), run.describe())
        self.assertEqual(run.value('quit'), b'1', run.describe())
        return run

    def bob_files(self):
        """Bob's delivered messages, in the order the LDA wrote them (its names
        begin with the time and carry the microseconds as M<n>)."""
        def order(name):
            match = re.match(r'^(\d+)\.M(\d+)P', name)
            return int(match.group(1)), int(match.group(2))
        out = []
        for name in sorted(os.listdir(self.bob_new), key=order):
            with open(os.path.join(self.bob_new, name), 'rb') as f:
                out.append(f.read())
        return out

    def envelopes_logged(self, count):
        deadline = time.monotonic() + 5
        while True:     # Dovecot writes its log on its own time
            found = re.findall(r'lda\(bob\).*envelope=<([^>]*)>', self.server.log())
            if len(found) >= count or time.monotonic() > deadline:
                return [s.encode() for s in found]
            time.sleep(0.05)

    def test_each_message_delivered_byte_for_byte_with_its_sender(self):
        record = os.path.join(self.dir, 'seen.uids')
        run = self.retrieve(record)
        self.assertEqual(run.value('k'), b'20', run.value('why'))
        self.assertEqual(run.value('why'), b'')
        expected = [pop3_view(m).replace(b'\r\n', b'\n') for _, m in MESSAGES]
        got = self.bob_files()
        self.assertEqual(len(got), len(expected))
        for n, (data, want) in enumerate(zip(got, expected), 1):
            self.assertEqual(data, want, 'message %d' % n)
        self.assertEqual(self.envelopes_logged(20), [s for s, _ in MESSAGES])
        self.assertEqual(self.server.messages('alice'), [], 'DELETE emptied the mailbox')
        with open(record, 'rb') as f:
            self.assertEqual(f.read().split(), run.value('uids').split(b' '))

    def test_try_later_stops_the_call_and_deletes_nothing(self):
        # The LDA runs as bob's user (nobody): a Maildir it cannot write makes it
        # answer "try later".
        os.chmod(self.bob_new, 0o500)
        record = os.path.join(self.dir, 'seen.uids')
        run = self.retrieve(record)
        self.assertEqual(run.value('k'), b'0')
        self.assertEqual(run.value('why'), b'-err MDA command %s exited with status 75'
                         % LDA.encode())
        self.assertEqual(len(self.server.messages('alice')), 20, 'nothing deleted')
        with open(record, 'rb') as f:
            self.assertEqual(f.read(), b'')


if __name__ == '__main__':
    unittest.main()
