"""examples/fetchmail.rexx and examples/checkmail.rexx against a real Dovecot: the
mailbox fetchmail writes, byte for byte, and the Maildir (maildir=), deletion only
of stored messages, keep mode
fetching only new messages run after run, the lock file on every way out, the same
over TLS (POP3S and STLS, the server verified with the test CA file), logins with
auth= (an OAuth 2.0 token, APOP), with the wait limits set; what checkmail prints,
also over TLS and with each login method."""

import os
import poplib
import shutil
import subprocess
import tempfile
import time
import unittest

from certs import TestCertsMixin
from dovecot import Dovecot, mint_jwt, pop3_view

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
FETCHMAIL = os.path.join(REPO, 'examples', 'fetchmail.rexx')
CHECKMAIL = os.path.join(REPO, 'examples', 'checkmail.rexx')
SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'

MESSAGES = [
    b'Subject: plain\r\nFrom: bob@example.org\r\n\r\nHello Alice.\r\n',
    # dot-stuffed by Dovecot on the way: lines of dots, a lone dot, empty lines
    b'Subject: dots\r\n\r\n.starts with a dot\r\n..two dots\r\n.\r\n\r\n...\r\n\r\nend\r\n',
    b'Subject: no body\r\n\r\n',
    b'Subject: large\r\n\r\n' + b''.join(b'line %06d %s\r\n' % (i, b'z' * 70) for i in range(30000))
    + b'w' * 150000 + b'\r\n',
]


def fetch(server, mailbox, *extra, user='alice', password='secret'):
    env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'])
    args = ['/usr/bin/regina', FETCHMAIL, server.host, str(server.port), user, password, mailbox]
    return subprocess.run(args + list(extra), capture_output=True, env=env, timeout=120)


def unique_ids(server):
    """The UIDL of every message on the server, in message order, as poplib gets them."""
    pop = poplib.POP3(server.host, server.port, timeout=30)
    try:
        pop.user('alice')
        pop.pass_('secret')
        return [line.split()[1] for line in pop.uidl()[1]]
    finally:
        pop.quit()


class FetchmailExample(unittest.TestCase):
    def setUp(self):
        self.server = Dovecot(auth_failure_delay='0')
        self.addCleanup(self.server.cleanup)
        for message in MESSAGES:
            self.server.add_message(message)
        self.server.start()
        self.dir = tempfile.mkdtemp(prefix='velkox-fetchmail-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.mailbox = os.path.join(self.dir, 'inbox')
        self.lock = self.mailbox + '.lck'

    def describe(self, run):
        return 'exit %d\n%s%s' % (run.returncode, run.stdout.decode(errors='replace'),
                                  run.stderr.decode(errors='replace'))

    def mailbox_bytes(self):
        with open(self.mailbox, 'rb') as f:
            return f.read()

    def expected(self, messages):
        return b''.join(SEPARATOR + pop3_view(m) for m in messages)

    def test_fetch_keeps_messages_and_appends_to_existing_mailbox(self):
        with open(self.mailbox, 'wb') as f:
            f.write(b'older mail\r\n')
        run = fetch(self.server, self.mailbox)
        self.assertEqual(run.returncode, 0, self.describe(run))
        self.assertEqual(self.mailbox_bytes(), b'older mail\r\n' + self.expected(MESSAGES))
        self.assertEqual(self.server.messages(), MESSAGES)
        self.assertFalse(os.path.exists(self.lock))
        self.assertIn(b'fetched 4 of 4 messages', run.stdout)

    def test_delete_removes_fetched_messages_and_second_run_finds_none(self):
        run = fetch(self.server, self.mailbox, 'delete')
        self.assertEqual(run.returncode, 0, self.describe(run))
        self.assertEqual(self.mailbox_bytes(), self.expected(MESSAGES))
        self.assertEqual(self.server.messages(), [])
        again = fetch(self.server, self.mailbox, '-d')
        self.assertEqual(again.returncode, 0, self.describe(again))
        self.assertIn(b'no messages', again.stdout)
        self.assertEqual(self.mailbox_bytes(), self.expected(MESSAGES))
        self.assertFalse(os.path.exists(self.lock))

    def maildir_files(self, folder):
        self.assertEqual(os.listdir(os.path.join(folder, 'tmp')), [])
        found = []
        for name in os.listdir(os.path.join(folder, 'new')):
            with open(os.path.join(folder, 'new', name), 'rb') as f:
                found.append(f.read())
        return sorted(found)

    def test_maildir_keep_run_after_run_then_delete(self):
        maildir = os.path.join(self.dir, 'Maildir')
        expected = sorted(pop3_view(m).replace(b'\r\n', b'\n') for m in MESSAGES)
        runs = [(b'fetched 4 of 4 messages', b''), (b'fetched 0 of 4 messages', b'4 fetched before')]
        for summary, before in runs:
            run = fetch(self.server, 'maildir=' + maildir, 'keep')
            self.assertEqual(run.returncode, 0, self.describe(run))
            self.assertIn(summary, run.stdout)
            self.assertIn(before, run.stdout)
            self.assertIn(b'stored in ' + maildir.encode() + b'/', run.stdout)
            self.assertEqual(self.maildir_files(maildir), expected)
            with open(maildir + '.uidl', 'rb') as f:
                self.assertEqual(f.read(), b''.join(uid + b'\n' for uid in unique_ids(self.server)))
            self.assertEqual(self.server.messages(), MESSAGES)
            self.assertFalse(os.path.exists(maildir + '.lck'))
        other = os.path.join(self.dir, 'Other') + '/'
        run = fetch(self.server, 'maildir=' + other, 'delete')
        self.assertEqual(run.returncode, 0, self.describe(run))
        self.assertIn(b'fetched 4 of 4 messages', run.stdout)
        self.assertEqual(self.maildir_files(other), expected)
        self.assertEqual(self.server.messages(), [])
        self.assertFalse(os.path.exists(other.rstrip('/') + '.uidl'))

    def test_mailbox_that_cannot_be_written_deletes_nothing(self):
        os.mkdir(self.mailbox)   # a folder where the mailbox file should be
        run = fetch(self.server, self.mailbox, 'delete')
        self.assertEqual(run.returncode, 5, self.describe(run))
        self.assertIn(b'message 1 could not be stored', run.stdout)
        self.assertEqual(self.server.messages(), MESSAGES)
        self.assertFalse(os.path.exists(self.lock))

    def test_held_lock_is_refused_and_left_alone(self):
        open(self.lock, 'w').close()
        run = fetch(self.server, self.mailbox, 'delete')
        self.assertEqual(run.returncode, 3, self.describe(run))
        self.assertIn(b'mailbox is locked', run.stdout)
        self.assertTrue(os.path.exists(self.lock))
        self.assertFalse(os.path.exists(self.mailbox))
        self.assertEqual(self.server.messages(), MESSAGES)

    def test_failed_login_exits_4_and_unlocks(self):
        run = fetch(self.server, self.mailbox, password='wrong')
        self.assertEqual(run.returncode, 4, self.describe(run))
        self.assertIn(b'login failed: -err password', run.stdout)
        self.assertIn(b': -ERR [AUTH] Authentication failed.\n', run.stdout)
        self.assertFalse(os.path.exists(self.lock))
        self.assertFalse(os.path.exists(self.mailbox))

    def test_wrong_arguments_print_usage(self):
        cases = [
            ('missing mailbox', ()),
            ('unknown option', (self.mailbox, 'purge')),
            ('extra argument', (self.mailbox, 'delete', 'more')),
        ]
        env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'])
        for name, rest in cases:
            with self.subTest(name):
                args = ['/usr/bin/regina', FETCHMAIL, self.server.host, str(self.server.port),
                        'alice', 'secret', *rest]
                run = subprocess.run(args, capture_output=True, env=env, timeout=30)
                self.assertEqual(run.returncode, 1, self.describe(run))
                self.assertIn(b'usage: regina fetchmail.rexx', run.stdout)
        self.assertFalse(os.path.exists(self.mailbox))
        self.assertEqual(self.server.messages(), MESSAGES)


    def uid_file(self):
        with open(self.mailbox + '.uidl', 'rb') as f:
            return f.read()

    def test_keep_fetches_only_new_messages_run_after_run(self):
        added = [b'Subject: fifth\r\n\r\nnew after the first run\r\n',
                 b'Subject: sixth\r\n\r\n.new after the second run\r\n']
        runs = [  # (message added before the run, messages expected new, summary)
            (None, MESSAGES, b'fetched 4 of 4 messages'),
            (added[0], added[:1], b'fetched 1 of 5 messages'),
            (added[1], added[1:], b'fetched 1 of 6 messages'),
            (None, [], b'fetched 0 of 6 messages'),
        ]
        mailbox = b''
        for n, (new_message, new, summary) in enumerate(runs, 1):
            with self.subTest(run=n):
                if new_message:
                    self.server.add_message(new_message)
                run = fetch(self.server, self.mailbox, 'keep')
                self.assertEqual(run.returncode, 0, self.describe(run))
                self.assertIn(summary, run.stdout)
                mailbox += self.expected(new)
                self.assertEqual(self.mailbox_bytes(), mailbox)
                # every message stays; the list holds each fetched one's id, once
                held = self.server.messages()
                self.assertEqual(held, MESSAGES + added[:len(held) - len(MESSAGES)])
                self.assertEqual(self.uid_file(),
                                 b''.join(uid + b'\n' for uid in unique_ids(self.server)))
                self.assertFalse(os.path.exists(self.lock))

    def test_keep_skips_the_messages_in_the_list(self):
        uids = unique_ids(self.server)
        with open(self.mailbox + '.uidl', 'wb') as f:
            f.write(uids[1] + b'\n' + b'gone-from-the-server\n' + uids[3] + b'\n')
        run = fetch(self.server, self.mailbox, '-k')
        self.assertEqual(run.returncode, 0, self.describe(run))
        self.assertIn(b'fetched 2 of 4 messages', run.stdout)
        self.assertIn(b'2 fetched before', run.stdout)
        self.assertEqual(self.mailbox_bytes(), self.expected([MESSAGES[0], MESSAGES[2]]))
        self.assertEqual(self.uid_file(), b'\n'.join([uids[1], b'gone-from-the-server', uids[3],
                                                      uids[0], uids[2]]) + b'\n')

    def test_keep_lists_nothing_that_was_not_stored(self):
        os.mkdir(self.mailbox)   # a folder where the mailbox file should be
        run = fetch(self.server, self.mailbox, 'keep')
        self.assertEqual(run.returncode, 5, self.describe(run))
        self.assertIn(b'message 1 could not be stored', run.stdout)
        self.assertFalse(os.path.exists(self.mailbox + '.uidl'))
        self.assertEqual(self.server.messages(), MESSAGES)
        self.assertFalse(os.path.exists(self.lock))


class FetchmailExampleTls(TestCertsMixin, unittest.TestCase):
    def setUp(self):
        self.server = Dovecot(tls=self.certs.good.pair, fast_failure=True)
        self.addCleanup(self.server.cleanup)
        self.server.start()
        self.dir = tempfile.mkdtemp(prefix='velkox-fetchmail-tls-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def fetch(self, host, port, mailbox, *options):
        env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'])
        args = ['/usr/bin/regina', FETCHMAIL, host, str(port), 'alice', 'secret', mailbox]
        return subprocess.run(args + list(options), capture_output=True, env=env, timeout=120)

    def describe(self, run):
        return 'exit %d\n%s%s' % (run.returncode, run.stdout.decode(errors='replace'),
                                  run.stderr.decode(errors='replace'))

    def test_fetch_and_delete_over_tls_with_the_ca_file(self):
        ca = 'cafile=' + self.certs.ca_file
        cases = [
            # name, host, port, options
            ('POP3S to the address', '127.0.0.1', self.server.tls_port,
             ('security=tls', ca, 'connecttimeout=10', 'replytimeout=20')),
            ('STLS to the name', 'localhost', self.server.port,
             (ca, 'security=starttls', 'retrievetimeout=120')),
        ]
        expected = b''.join(SEPARATOR + pop3_view(m) for m in MESSAGES)
        for name, host, port, options in cases:
            with self.subTest(name):
                for message in MESSAGES:
                    self.server.add_message(message)
                mailbox = os.path.join(self.dir, 'inbox-%d' % port)
                run = self.fetch(host, port, mailbox, 'delete', *options)
                self.assertEqual(run.returncode, 0, self.describe(run))
                with open(mailbox, 'rb') as f:
                    self.assertEqual(f.read(), expected)
                self.assertEqual(self.server.messages(), [])
                self.assertIn(b'fetched 4 of 4 messages', run.stdout)
                self.assertFalse(os.path.exists(mailbox + '.lck'))

    def test_server_not_verified_deletes_nothing(self):
        self.server.add_message(MESSAGES[0])
        cases = [
            # name, port, options, the reason printed
            ('CA of others', self.server.tls_port,
             ('security=tls', 'cafile=' + self.certs.untrusted_ca_file),
             b'-err TLS certificate of 127.0.0.1 not accepted:'
             b' self-signed certificate in certificate chain'),
            ('TLS from the first byte to the plain port', self.server.port,
             ('security=tls', 'cafile=' + self.certs.ca_file),
             b'-err TLS handshake with 127.0.0.1 failed: wrong version number'),
        ]
        for name, port, options, printed in cases:
            with self.subTest(name):
                mailbox = os.path.join(self.dir, 'inbox')
                run = self.fetch('127.0.0.1', port, mailbox, 'delete', *options)
                self.assertEqual(run.returncode, 4, self.describe(run))
                self.assertIn(b'connect failed: ' + printed, run.stdout)
                self.assertFalse(os.path.exists(mailbox))
                self.assertFalse(os.path.exists(mailbox + '.lck'))
                self.assertEqual(self.server.messages(), [MESSAGES[0]])


class FetchmailExampleAuth(TestCertsMixin, unittest.TestCase):
    """auth=: XOAUTH2 over POP3S with a token Dovecot checks itself, taken from
    POP3_PASSWORD; APOP with STLS; an expired token deletes nothing."""

    def setUp(self):
        self.server = Dovecot(tls=self.certs.good.pair, fast_failure=True, oauth2=True,
                              auth_mechanisms='plain apop xoauth2 oauthbearer')
        self.addCleanup(self.server.cleanup)
        self.server.start()
        self.dir = tempfile.mkdtemp(prefix='velkox-fetchmail-auth-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def fetch(self, port, mailbox, secret, *options):
        env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'],
                   POP3_PASSWORD=secret)
        args = ['/usr/bin/regina', FETCHMAIL, 'localhost', str(port), 'alice', '-', mailbox,
                'cafile=' + self.certs.ca_file]
        return subprocess.run(args + list(options), capture_output=True, env=env, timeout=120)

    def describe(self, run):
        return 'exit %d\n%s%s' % (run.returncode, run.stdout.decode(errors='replace'),
                                  run.stderr.decode(errors='replace'))

    def test_fetch_and_delete_with_a_token_and_with_apop(self):
        token = self.server.token()
        cases = [
            # name, port, secret, options, the method Dovecot logs
            ('XOAUTH2 over POP3S', self.server.tls_port, token,
             ('security=tls', 'auth=xoauth2'), 'XOAUTH2'),
            ('APOP with STLS', self.server.port, 'secret',
             ('auth=apop', 'security=starttls'), 'APOP'),
        ]
        expected = b''.join(SEPARATOR + pop3_view(m) for m in MESSAGES[:2])
        for name, port, secret, options, method in cases:
            with self.subTest(name):
                for message in MESSAGES[:2]:
                    self.server.add_message(message)
                mailbox = os.path.join(self.dir, 'inbox-%s' % method)
                seen = len(self.server.log())
                run = self.fetch(port, mailbox, secret, 'delete', *options)
                self.assertEqual(run.returncode, 0, self.describe(run))
                with open(mailbox, 'rb') as f:
                    self.assertEqual(f.read(), expected)
                self.assertEqual(self.server.messages(), [])
                self.assertIn(b'fetched 2 of 2 messages', run.stdout)
                self.assertNotIn(token.encode(), run.stdout + run.stderr)
                self.assertIn('method=%s' % method, self.server.log()[seen:])

    def test_expired_token_deletes_nothing(self):
        self.server.add_message(MESSAGES[0])
        expired = mint_jwt(self.server.oauth2_secret, 'alice', time.time() - 60)
        mailbox = os.path.join(self.dir, 'inbox')
        run = self.fetch(self.server.tls_port, mailbox, expired, 'delete', 'security=tls',
                         'auth=oauthbearer')
        self.assertEqual(run.returncode, 4, self.describe(run))
        self.assertIn(b'login failed: -err AUTH', run.stdout)
        self.assertIn(b'OAUTHBEARER', run.stdout)
        self.assertIn(b': -ERR [AUTH] Authentication failed.\n', run.stdout)
        self.assertNotIn(expired.encode(), run.stdout + run.stderr)
        self.assertFalse(os.path.exists(mailbox))
        self.assertFalse(os.path.exists(mailbox + '.lck'))
        self.assertEqual(self.server.messages(), [MESSAGES[0]])


class CheckmailExample(TestCertsMixin, unittest.TestCase):
    MESSAGES = [
        b'From: Bob <bob@example.org>\r\nTo: alice@example.org\r\n'
        b'Date: Mon, 7 Dec 2026 10:00:00 +0000\r\n'
        b'Subject: a subject\r\n folded once\r\n\tand twice\r\n\r\n'
        b'From: a body line, not a header\r\n',
        b'subject: lower case names\r\nFROM: carol@example.org\r\n\r\nbody\r\n',
        b'Subject: no sender, no date\r\n\r\n' + b'x' * 5000 + b'\r\n',
    ]
    EXPECTED = (b'checkmail: 3 messages, %d octets\n'
                b'\nmessage 1, %d octets\n'
                b'  From:    Bob <bob@example.org>\n'
                b'  Date:    Mon, 7 Dec 2026 10:00:00 +0000\n'
                b'  Subject: a subject folded once\tand twice\n'
                b'\nmessage 2, %d octets\n'
                b'  From:    carol@example.org\n'
                b'  Date:    -\n'
                b'  Subject: lower case names\n'
                b'\nmessage 3, %d octets\n'
                b'  From:    -\n'
                b'  Date:    -\n'
                b'  Subject: no sender, no date\n')

    def setUp(self):
        self.server = Dovecot(auth_failure_delay='0')
        self.addCleanup(self.server.cleanup)
        self.server.start()

    def check(self, password='secret'):
        env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'])
        args = ['/usr/bin/regina', CHECKMAIL, self.server.host, str(self.server.port), 'alice',
                password]
        return subprocess.run(args, capture_output=True, env=env, timeout=60)

    def test_prints_count_sizes_and_headers(self):
        for message in self.MESSAGES:
            self.server.add_message(message)
        run = self.check()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        sizes = [len(m) for m in self.MESSAGES]
        self.assertEqual(run.stdout, self.EXPECTED % (sum(sizes), *sizes))
        self.assertEqual(self.server.messages(), self.MESSAGES)   # nothing deleted

    def test_over_tls_with_each_login_method(self):
        server = Dovecot(tls=self.certs.good.pair, fast_failure=True, oauth2=True,
                         auth_mechanisms='plain apop xoauth2 oauthbearer')
        self.addCleanup(server.cleanup)
        for message in self.MESSAGES:
            server.add_message(message)
        server.start()
        token = server.token()
        cases = [
            # port, secret, options, the method Dovecot logs
            (server.tls_port, 'secret', ('security=tls', 'auth=plain', 'connecttimeout=10'),
             'PLAIN'),
            (server.port, 'secret', ('security=starttls', 'auth=apop', 'replytimeout=20'), 'APOP'),
            (server.tls_port, token, ('security=tls', 'auth=oauthbearer', 'retrievetimeout=30'),
             'OAUTHBEARER'),
        ]
        sizes = [len(m) for m in self.MESSAGES]
        for port, secret, options, method in cases:
            with self.subTest(method):
                env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'],
                           POP3_PASSWORD=secret)
                args = ['/usr/bin/regina', CHECKMAIL, 'localhost', str(port), 'alice', '-',
                        'cafile=' + self.certs.ca_file, *options]
                seen = len(server.log())
                run = subprocess.run(args, capture_output=True, env=env, timeout=60)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(run.stdout, self.EXPECTED % (sum(sizes), *sizes))
                self.assertIn('method=%s' % method, server.log()[seen:])
                self.assertNotIn(token.encode(), run.stdout + run.stderr)
        self.assertEqual(server.messages(), self.MESSAGES)

    def test_empty_mailbox_and_failed_login(self):
        run = self.check()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout, b'checkmail: 0 messages, 0 octets\n')
        run = self.check(password='wrong')
        self.assertEqual(run.returncode, 4, run.stdout + run.stderr)
        self.assertIn(b'login failed: ', run.stdout)
        self.assertIn(b': -ERR [AUTH] Authentication failed.\n', run.stdout)


if __name__ == '__main__':
    unittest.main()
