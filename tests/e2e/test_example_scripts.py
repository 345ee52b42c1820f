"""examples/fetchmail.rexx and examples/sendmail.rexx against a scripted POP3 peer:
what they send, what they write and how they exit when the server misbehaves."""

import os
import shutil
import subprocess
import tempfile
import unittest

from memcheck import regina_command
from peer import Peer, close, pop3_login, read_line, read_until, send

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'
LOGIN = b'USER alice\r\nPASS secret\r\n'


def run_example(name, *args):
    env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'])
    command = [*regina_command(), os.path.join(REPO, 'examples', name), *args]
    return subprocess.run(command, capture_output=True, env=env, timeout=60)


class ExampleCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='velkox-examples-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def peer(self, steps):
        p = Peer(steps)
        self.addCleanup(p.stop)
        return p

    def describe(self, run):
        return 'exit %d\n%s%s' % (run.returncode, run.stdout.decode(errors='replace'),
                                  run.stderr.decode(errors='replace'))


class FetchmailConnectionLost(ExampleCase):
    def test_message_cut_off_is_kept_partly_and_never_deleted(self):
        mailbox = os.path.join(self.dir, 'inbox')
        peer = self.peer(pop3_login() + [
            read_line(), send(b'+OK 2 90\r\n'),                    # STAT
            read_line(), send(b'+OK 1 30\r\n'),                    # LIST 1
            read_line(), send(b'+OK\r\nSubject: one\r\n\r\n..x\r\n.\r\n'),   # RETR 1
            read_line(), send(b'+OK marked\r\n'),                  # DELE 1
            read_line(), send(b'+OK 2 60\r\n'),                    # LIST 2
            read_line(), send(b'+OK\r\nSubject: two\r\n\r\npart of'),        # RETR 2, cut
            close(),
        ])
        run = run_example('fetchmail.rexx', '127.0.0.1', str(peer.port), 'alice', 'secret',
                          mailbox, 'delete')
        self.assertTrue(peer.wait(15))
        self.assertEqual(run.returncode, 5, self.describe(run))
        self.assertEqual(peer.connections[0].received,
                         LOGIN + b'STAT\r\nLIST 1\r\nRETR 1\r\nDELE 1\r\nLIST 2\r\nRETR 2\r\n')
        with open(mailbox, 'rb') as f:
            self.assertEqual(f.read(), SEPARATOR + b'Subject: one\r\n\r\n.x\r\n'
                             + SEPARATOR + b'Subject: two\r\n\r\npart of')
        self.assertIn(b'message 2 could not be stored', run.stdout)
        self.assertFalse(os.path.exists(mailbox + '.lck'))

    def test_refused_stat_ends_with_quit_and_unlocks(self):
        mailbox = os.path.join(self.dir, 'inbox')
        peer = self.peer(pop3_login() + [read_line(), send(b'-ERR mailbox busy\r\n'),
                                         read_line(), send(b'+OK bye\r\n')])
        run = run_example('fetchmail.rexx', '127.0.0.1', str(peer.port), 'alice', 'secret',
                          mailbox)
        self.assertTrue(peer.wait(15))
        self.assertEqual(run.returncode, 5, self.describe(run))
        self.assertEqual(peer.errors, [])
        self.assertEqual(peer.connections[0].received, LOGIN + b'STAT\r\nQUIT\r\n')
        self.assertIn(b'STAT failed: -ERR-mailbox-busy', run.stdout)
        self.assertFalse(os.path.exists(mailbox))
        self.assertFalse(os.path.exists(mailbox + '.lck'))


class SendmailExample(ExampleCase):
    MAIL = b'From: a@example.org\nSubject: x\n\n.hidden\nmid . dot\r\nlast line'
    WIRE = (b'From: a@example.org\r\nSubject: x\r\n\r\n..hidden\r\nmid . dot\r\n'
            b'last line\r\n.\r\n')

    def mail_file(self):
        path = os.path.join(self.dir, 'mail.txt')
        with open(path, 'wb') as f:
            f.write(self.MAIL)
        return path

    def test_verdicts(self):
        cases = [
            # name, reply to XTND XMIT, verdict, exit code, text printed
            ('accepted', b'+OK send it', b'+OK queued', 0, b'the server says: +OK queued'),
            ('refused', b'+OK send it', b'-ERR no relay', 5, b'refused the mail: -ERR-no-relay'),
        ]
        for name, go_ahead, verdict, code, printed in cases:
            with self.subTest(name):
                peer = self.peer(pop3_login() + [
                    read_line(), send(go_ahead + b'\r\n'),
                    read_until(b'\r\n.\r\n'), send(verdict + b'\r\n'),
                    read_line(), send(b'+OK bye\r\n')])
                run = run_example('sendmail.rexx', '127.0.0.1', str(peer.port), 'alice',
                                  'secret', self.mail_file())
                self.assertTrue(peer.wait(15))
                self.assertEqual(peer.errors, [])
                self.assertEqual(run.returncode, code, self.describe(run))
                self.assertEqual(peer.connections[0].received,
                                 LOGIN + b'XTND XMIT\r\n' + self.WIRE + b'QUIT\r\n')
                self.assertIn(printed, run.stdout)

    def test_xtnd_refused_sends_no_mail(self):
        peer = self.peer(pop3_login() + [read_line(), send(b'-ERR Unknown command: XTND\r\n'),
                                         read_line(), send(b'+OK bye\r\n')])
        run = run_example('sendmail.rexx', '127.0.0.1', str(peer.port), 'alice', 'secret',
                          self.mail_file())
        self.assertTrue(peer.wait(15))
        self.assertEqual(peer.errors, [])
        self.assertEqual(run.returncode, 5, self.describe(run))
        self.assertEqual(peer.connections[0].received, LOGIN + b'XTND XMIT\r\nQUIT\r\n')
        self.assertIn(b'-ERR-Unknown-command:-XTND', run.stdout)

    def test_server_gone_before_verdict(self):
        peer = self.peer(pop3_login() + [read_line(), send(b'+OK send it\r\n'),
                                         read_until(b'\r\n.\r\n'), close()])
        run = run_example('sendmail.rexx', '127.0.0.1', str(peer.port), 'alice', 'secret',
                          self.mail_file())
        self.assertTrue(peer.wait(15))
        self.assertEqual(run.returncode, 5, self.describe(run))
        self.assertIn(b'not sent: -err-Connection-closed-by-server(Mail-XMIT-FAILED)\n', run.stdout)

    def test_missing_file_is_refused_before_connecting(self):
        run = run_example('sendmail.rexx', '127.0.0.1', '1', 'alice', 'secret',
                          os.path.join(self.dir, 'none.txt'))
        self.assertEqual(run.returncode, 1, self.describe(run))
        self.assertIn(b'no such file', run.stdout)


if __name__ == '__main__':
    unittest.main()
