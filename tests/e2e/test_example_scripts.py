"""examples/fetchmail.rexx, examples/checkmail.rexx and examples/sendmail.rexx against
a scripted POP3 peer: what they send, what they write and how they exit when the
server misbehaves, and fetchmail's TLS options (POP3S and STLS, inside TLS only,
refusals before any login), its login methods (auth=) and its keep mode; the options
both fetchmail and checkmail take (security=, cafile=, auth=, the time-outs), and the
progress lines they show on a terminal only."""

import base64
import hashlib
import os
import pty
import shutil
import subprocess
import tempfile
import unittest

from certs import TestCertsMixin
from memcheck import regina_command
from peer import Peer, capa_refused, close, pause, pop3_login, pop3_stls, read_line, read_until, send
from pop3_server import Pop3Server
from smtp_peer import read_data, smtp_auth, smtp_ehlo, smtp_greeting, smtp_quit

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'
LOGIN = b'CAPA\r\nUSER alice\r\nPASS secret\r\n'
# sendmail.rexx submitting through POP3's XTND XMIT: no sender or recipients, a login.
XMIT_ARGS = ('-', '-')
XMIT_OPTIONS = ('xmit', 'user=alice', 'password=secret')


def fetch_steps(*replies, capa=None, uidl=None):
    """The peer's steps for fetchmail's session after the login: STAT, LIST (one
    line per message), UIDL when given, VelkoRetrieve's CAPA when `capa` (its reply)
    is given, and a RETR for each reply given (None: the messages are all fetched
    before, no RETR). VelkoRetrieve asks CAPA after a login that asked none or whose
    CAPA listed no PIPELINING, not after pop3_login()'s refused one; either way the
    commands go one at a time, so the order is fixed."""
    retrs = [r for r in replies if r is not None]
    sizes = [30 if r is None else len(r) for r in replies]
    steps = [read_line(), send(b'+OK %d %d\r\n' % (len(replies), sum(sizes))),
             read_line(), send(b'+OK\r\n' + b''.join(b'%d %d\r\n' % (n, size) for n, size
                                                   in enumerate(sizes, 1)) + b'.\r\n')]
    if uidl is not None:
        steps += [read_line(), send(uidl)]
    if capa is not None:
        steps += [read_line(), send(capa)]
    for reply in retrs:
        steps += [read_line(), send(reply)]
    return steps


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
    def test_message_cut_off_is_neither_kept_nor_deleted(self):
        mailbox = os.path.join(self.dir, 'inbox')
        server = Pop3Server([b'Subject: one\r\n\r\n.x\r\n', b'Subject: two\r\n\r\npart of it\r\n'],
                            capa=[b'UIDL', b'PIPELINING'], fault=('cut', 2))
        self.addCleanup(server.stop)
        run = run_example('fetchmail.rexx', '127.0.0.1', str(server.port), 'alice', 'secret',
                          mailbox, 'delete')
        self.assertTrue(server.wait(15))
        self.assertEqual(run.returncode, 5, self.describe(run))
        self.assertEqual(server.commands[:5],
                         [b'CAPA', b'USER alice', b'PASS secret', b'STAT', b'LIST'])
        self.assertEqual([c for c in server.commands if c.startswith(b'RETR')],
                         [b'RETR 1', b'RETR 2'])
        self.assertNotIn(b'QUIT', server.commands)
        self.assertEqual(server.deleted, set(), 'nothing deleted without a QUIT')
        with open(mailbox, 'rb') as f:
            self.assertEqual(f.read(), SEPARATOR + b'Subject: one\r\n\r\n.x\r\n')
        # With DELETE an entry counts once its DELE is accepted: message 1 is stored
        # but, the connection lost before any DELE went out, not deleted.
        self.assertIn(b'message 1 could not be stored in ' + mailbox.encode() + b' and deleted',
                      run.stdout)
        self.assertIn(b'Connection closed by server', run.stdout)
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
        self.assertIn(b'STAT failed: -ERR mailbox busy', run.stdout)
        self.assertFalse(os.path.exists(mailbox))
        self.assertFalse(os.path.exists(mailbox + '.lck'))


class FetchmailPipelined(ExampleCase):
    """fetchmail fetches with one VelkoRetrieve: CAPA first, then the RETRs (and the
    DELEs) ahead of their replies, into a mailbox file or a Maildir (maildir=)."""

    MESSAGES = [b'Subject: one\r\n\r\n.\r\n..x\r\n', b'Subject: two\r\n\r\na\rb\r\n',
                b'Subject: three\r\n\r\n\xe9\r\n']

    def test_into_a_mailbox_or_a_maildir(self):
        cases = [
            # name, options (the target first), Maildir or mailbox, deleted, record
            ('Maildir, delete', ('maildir=%s/md-delete', 'delete'), True, True, False),
            ('Maildir named first, keep', ('maildir=%s/md-keep/', '-k'), True, False, True),
            ('mailbox, keep', ('%s/box', 'keep'), False, False, True),
            ('mailbox, everything kept', ('%s/all',), False, False, False),
        ]
        for name, options, maildir, deleted, record in cases:
            with self.subTest(name):
                options = [options[0] % self.dir, *options[1:]]
                server = Pop3Server(self.MESSAGES, capa=[b'UIDL', b'PIPELINING'], hold=3)
                self.addCleanup(server.stop)
                run = run_example('fetchmail.rexx', '127.0.0.1', str(server.port), 'alice',
                                  'secret', *options)
                self.assertTrue(server.wait(15))
                self.assertEqual(server.errors, [])
                self.assertEqual(run.returncode, 0, self.describe(run))
                self.assertGreaterEqual(server.most_ahead, 3, 'the RETRs went out together')
                self.assertTrue(server.replied_before(b"CAPA", b"RETR 1"))
                self.assertEqual(server.deleted, {1, 2, 3} if deleted else set())
                self.assertIn(b'fetched 3 of 3 messages', run.stdout)
                store = options[0].split('=')[-1].rstrip('/')
                if maildir:
                    self.assertIn(b'stored in ' + store.encode() + b'/', run.stdout)
                    self.assertEqual(os.listdir(os.path.join(store, 'tmp')), [])
                    stored = []
                    for entry in os.listdir(os.path.join(store, 'new')):
                        with open(os.path.join(store, 'new', entry), 'rb') as f:
                            stored.append(f.read())
                    self.assertEqual(sorted(stored),
                                     sorted(m.replace(b'\r\n', b'\n') for m in self.MESSAGES))
                else:
                    with open(store, 'rb') as f:
                        self.assertEqual(f.read(), b''.join(SEPARATOR + m for m in self.MESSAGES))
                if record:
                    with open(store + '.uidl', 'rb') as f:
                        self.assertEqual(f.read(), b'uid-1\nuid-2\nuid-3\n')
                else:
                    self.assertFalse(os.path.exists(store + '.uidl'))
                self.assertFalse(os.path.exists(store + '.lck'))


class FetchmailTls(TestCertsMixin, ExampleCase):
    """security= and cafile=: the whole session inside TLS, nothing but STLS in clear."""

    # STAT, LIST, RETR 1 (a dot-stuffed line), QUIT: the login's CAPA was refused
    SESSION = fetch_steps(b'+OK\r\nSubject: tls\r\n\r\n..dot\r\n.\r\n') + [
        read_line(), send(b'+OK bye\r\n')]
    WIRE = LOGIN + b'STAT\r\nLIST\r\nRETR 1\r\nQUIT\r\n'

    def fetch(self, peer, mailbox, *options):
        return run_example('fetchmail.rexx', '127.0.0.1', str(peer.port), 'alice', 'secret',
                           mailbox, *options)

    def test_session_runs_inside_tls(self):
        good, ca = self.certs.good.pair, 'cafile=' + self.certs.ca_file
        cases = [
            # name, peer's steps, TLS from the first byte, options, sent in clear, printed
            ('tls', pop3_login() + self.SESSION, True, ('security=tls', ca), b'',
             b'over TLS, trusting the CA file'),
            ('starttls', pop3_stls(*good) + pop3_login()[1:] + self.SESSION, False,
             (ca, 'Security=STARTTLS'), b'STLS\r\n', b'with STARTTLS'),
        ]
        for name, steps, implicit, options, clear, printed in cases:
            with self.subTest(name):
                mailbox = os.path.join(self.dir, name)
                peer = self.peer_tls(steps, good if implicit else None)
                run = self.fetch(peer, mailbox, *options)
                self.assertTrue(peer.wait(15))
                self.assertEqual(peer.errors, [])
                self.assertEqual(run.returncode, 0, self.describe(run))
                record = peer.connections[0]
                self.assertEqual(record.received, clear)
                self.assertEqual(record.tls_received, self.WIRE)
                self.assertTrue(record.tls_close_notify, 'VelkoDisconnect ends TLS in order')
                self.assertIsNone(record.tls_server_name, 'no SNI for an IP address')
                with open(mailbox, 'rb') as f:
                    self.assertEqual(f.read(), SEPARATOR + b'Subject: tls\r\n\r\n.dot\r\n')
                self.assertIn(printed, run.stdout)

    def test_refused_tls_start_sends_no_login(self):
        good = self.certs.good.pair
        ca = 'cafile=' + self.certs.ca_file
        cases = [
            # name, peer's steps, TLS cert of a POP3S peer, options, sent in clear, printed
            ('expired certificate', [], self.certs.expired.pair, ('security=tls', ca), b'',
             b'connect failed: -err TLS certificate of 127.0.0.1 not accepted:'
             b' certificate has expired'),
            ('test CA not in the system store', [], good, ('security=tls',), b'',
             b' not accepted: self-signed certificate in certificate chain'),
            ('other CA trusted', [], good,
             ('security=tls', 'cafile=' + self.certs.untrusted_ca_file), b'',
             b' not accepted: self-signed certificate in certificate chain'),
            ('missing CA file', [], good,
             ('security=tls', 'cafile=' + os.path.join(self.dir, 'none.pem')), b'',
             b'-err cannot read CA file %s: No such file or directory'
             % os.path.join(self.dir, 'none.pem').encode()),
            ('STLS refused', [send(b'+OK ready\r\n'), read_line(), send(b'-ERR not now\r\n')],
             None, ('security=starttls', ca), b'STLS\r\n',
             b'connect failed: -err STLS refused: -ERR not now'),
        ]
        for name, steps, cert, options, clear, printed in cases:
            with self.subTest(name):
                mailbox = os.path.join(self.dir, 'inbox')
                peer = self.peer_tls(steps, cert)
                run = self.fetch(peer, mailbox, 'delete', *options)
                peer.stop()
                self.assertEqual(run.returncode, 4, self.describe(run))
                self.assertIn(printed, run.stdout)
                self.assertEqual(len(peer.connections), 1)
                self.assertEqual(peer.connections[0].received, clear)
                self.assertEqual(peer.connections[0].tls_received, b'')
                self.assertFalse(os.path.exists(mailbox))
                self.assertFalse(os.path.exists(mailbox + '.lck'))

    def test_wrong_options_print_usage(self):
        cases = [
            ('unknown security', ('security=ssl',)),
            ('cafile without TLS', ('cafile=/etc/ssl/certs/ca-certificates.crt',)),
            ('empty cafile', ('security=tls', 'cafile=')),
            ('security twice', ('security=tls', 'delete', 'security=none')),
            ('delete twice', ('delete', '-d')),
            ('delete and keep', ('delete', 'keep')),
            ('keep twice', ('keep', '-K')),
            ('option without its value', ('security',)),
            ('time-out not a number', ('replytimeout=soon',)),
            ('time-out of 0', ('connecttimeout=0',)),
            ('time-out over a day', ('retrievetimeout=86401',)),
            ('time-out twice', ('replytimeout=5', 'REPLYTIMEOUT=6')),
            ('empty trace file', ('trace=',)),
            ('empty maildir', ('maildir=',)),
            ('a mailbox and a Maildir', ('maildir=' + self.dir + '/md/',)),
            ('a TLS version velkox does not take', ('security=tls', 'tlsversion=1.1')),
            ('a proxy that is no SOCKS5 address', ('proxy=http://127.0.0.1:8080',)),
            ('a fingerprint that is no hex', ('security=tls', 'tlsfingerprint=sha256:zz')),
            ('a source that is no address', ('sourceip=here',)),
        ]
        mailbox = os.path.join(self.dir, 'inbox')
        for name, options in cases:
            with self.subTest(name):
                # port 1: a script that got past its arguments would fail to connect, exit 4
                run = run_example('fetchmail.rexx', '127.0.0.1', '1', 'alice', 'secret',
                                  mailbox, *options)
                self.assertEqual(run.returncode, 1, self.describe(run))
                self.assertIn(b'usage: regina fetchmail.rexx', run.stdout)
        self.assertFalse(os.path.exists(mailbox))
        # The same options with values velkox takes get past the arguments.
        run = run_example('fetchmail.rexx', '127.0.0.1', '1', 'alice', 'secret', mailbox,
                          'tlsversion=1.3', 'sourceip=127.0.0.1', 'tlsname=localhost',
                          'security=tls')
        self.assertEqual(run.returncode, 4, self.describe(run))

    def peer_tls(self, steps, cert):
        p = Peer(steps, tls=cert)
        self.addCleanup(p.stop)
        return p


class FetchmailAuth(TestCertsMixin, ExampleCase):
    """auth=METHOD: the login the server is asked for, a token taken from POP3_PASSWORD
    and never printed, refusals as login failures (exit 4), wrong values refused."""

    TIMESTAMP = b'<1896.697170952@dbc.mtview.ca.us>'
    TOKEN = 'ya29.' + 'tok3n-' * 50   # its XOAUTH2 response goes after the "+ "
    EMPTY = [read_line(), send(b'+OK 0 0\r\n'), read_line(), send(b'+OK bye\r\n')]

    def fetch(self, port, secret, *options):
        env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'],
                   POP3_PASSWORD=secret)
        command = ['/usr/bin/regina', os.path.join(REPO, 'examples', 'fetchmail.rexx'),
                   '127.0.0.1', str(port), 'alice', '-', os.path.join(self.dir, 'inbox'),
                   *options]
        return subprocess.run(command, capture_output=True, env=env, timeout=60)

    def greeting_steps(self, security):
        good = self.certs.good.pair
        greeting = b'+OK ready ' + self.TIMESTAMP
        if security == 'starttls':
            return pop3_stls(*good, greeting=greeting)
        return [send(greeting + b'\r\n')]

    def test_each_method_as_chosen(self):
        b64 = lambda text: base64.b64encode(text.encode()).decode()
        xoauth2 = b64('user=alice\x01auth=Bearer %s\x01\x01' % self.TOKEN).encode()
        digest = hashlib.md5(self.TIMESTAMP + b'secret').hexdigest().encode()
        cases = [
            # (security, auth option, secret, the peer's login steps, the login's bytes)
            ('none', 'auth=plain', 'secret', [read_line(), send(b'+OK in\r\n')],
             b'AUTH PLAIN ' + b64('\0alice\0secret').encode() + b'\r\n'),
            ('starttls', 'Auth=APOP', 'secret', [read_line(), send(b'+OK in\r\n')],
             b'APOP alice ' + digest + b'\r\n'),
            ('tls', 'auth=xoauth2', self.TOKEN,
             [read_line(), send(b'+ \r\n'), read_line(), send(b'+OK in\r\n')],
             b'AUTH XOAUTH2\r\n' + xoauth2 + b'\r\n'),
            ('none', 'auth=user', 'secret', pop3_login()[1:], LOGIN),
        ]
        for security, auth, secret, login, wire in cases:
            with self.subTest(auth, security=security):
                peer = Peer(self.greeting_steps(security) + login + self.EMPTY,
                            tls=self.certs.good.pair if security == 'tls' else None)
                self.addCleanup(peer.stop)
                run = self.fetch(peer.port, secret, auth, 'security=' + security,
                                 *(['cafile=' + self.certs.ca_file] if security != 'none' else []))
                self.assertTrue(peer.wait(15))
                self.assertEqual(peer.errors, [])
                self.assertEqual(run.returncode, 0, self.describe(run))
                record = peer.connections[0]
                if security == 'none':
                    self.assertEqual(record.received, wire + b'STAT\r\nQUIT\r\n')
                else:
                    self.assertEqual(record.received, b'STLS\r\n' if security == 'starttls' else b'')
                    self.assertEqual(record.tls_received, wire + b'STAT\r\nQUIT\r\n')
                method = auth.split('=')[1].upper()
                said = b'logging in with ' + method.encode()
                (self.assertNotIn if method == 'USER' else self.assertIn)(said, run.stdout)
                self.assertIn(b'no messages', run.stdout)
                self.assertNotIn(self.TOKEN.encode(), run.stdout + run.stderr)

    def test_refused_login_exits_4(self):
        error = b'+ ' + base64.b64encode(b'{"status":"401","schemes":"bearer"}') + b'\r\n'
        cases = [
            # (name, the peer's steps, auth option, what the client sent, pieces printed;
            # the whole text of a refused login is checked in test_texts.py)
            ('XOAUTH2 error exchange',
             [send(b'+OK ready\r\n'), read_line(), send(b'+ \r\n'), read_line(), send(error),
              read_line(), send(b'-ERR [AUTH] Authentication failed.\r\n')], 'auth=xoauth2',
             3, (b'login failed: -err AUTH', b'XOAUTH2',
                 b': -ERR [AUTH] Authentication failed.\n')),
            ('APOP without a timestamp', [send(b'+OK ready\r\n')], 'auth=apop', 0,
             (b"login failed: -err APOP needs a timestamp in the server's greeting\n",)),
            ('PLAIN refused', [send(b'+OK ready\r\n'), read_line(), send(b'-ERR no\r\n')],
             'auth=plain', 1, (b'login failed: -err AUTH', b'PLAIN', b': -ERR no\n')),
        ]
        for name, steps, auth, lines, printed in cases:
            with self.subTest(name):
                peer = self.peer(steps)
                run = self.fetch(peer.port, self.TOKEN, auth, 'delete')
                self.assertTrue(peer.wait(15))
                self.assertEqual(peer.errors, [])
                self.assertEqual(run.returncode, 4, self.describe(run))
                for piece in printed:
                    self.assertIn(piece, run.stdout)
                # the login's lines and nothing after them: no STAT, no QUIT
                self.assertEqual(peer.connections[0].received.count(b'\r\n'), lines)
                self.assertNotIn(self.TOKEN.encode(), run.stdout + run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, 'inbox.lck')))

    def test_wrong_auth_options_print_usage(self):
        for options in (('auth=cram-md5',), ('auth=',), ('auth',), ('auth=plain', 'AUTH=apop')):
            with self.subTest(options):
                # port 1: a script that got past its arguments would fail to connect, exit 4
                run = self.fetch(1, 'secret', *options)
                self.assertEqual(run.returncode, 1, self.describe(run))
                self.assertIn(b'usage: regina fetchmail.rexx', run.stdout)



class FetchmailKeep(ExampleCase):
    UIDL = b'+OK\r\n1 aaa\r\n2 bbb\r\n3 ccc\r\n.\r\n'

    def test_connection_lost_lists_only_the_stored_messages(self):
        mailbox = os.path.join(self.dir, 'inbox')
        with open(mailbox + '.uidl', 'wb') as f:
            f.write(b'bbb\n')
        peer = self.peer(pop3_login() + fetch_steps(
            b'+OK\r\nSubject: one\r\n\r\n.\r\n', None,             # RETR 1, not 2
            b'+OK\r\nSubject: three\r\n', uidl=self.UIDL) + [     # RETR 3, cut
            close(),
        ])
        run = run_example('fetchmail.rexx', '127.0.0.1', str(peer.port), 'alice', 'secret',
                          mailbox, 'keep')
        self.assertTrue(peer.wait(15))
        self.assertEqual(run.returncode, 5, self.describe(run))
        # message 2 was fetched before; nothing is deleted; nothing of message 3 stays
        self.assertEqual(peer.connections[0].received,
                         LOGIN + b'STAT\r\nLIST\r\nUIDL\r\nRETR 1\r\nRETR 3\r\n')
        with open(mailbox, 'rb') as f:
            self.assertEqual(f.read(), SEPARATOR + b'Subject: one\r\n\r\n')
        with open(mailbox + '.uidl', 'rb') as f:
            self.assertEqual(f.read(), b'bbb\naaa\n')
        self.assertIn(b'message 3 could not be stored', run.stdout)
        self.assertFalse(os.path.exists(mailbox + '.lck'))

    def test_keep_without_uidl_fetches_nothing(self):
        cases = [
            # (name, reply to UIDL, printed)
            ('refused', b'-ERR unknown command\r\n',
             b'UIDL failed (keep needs it): -ERR unknown command\n'),
            ('a message left out', b'+OK\r\n1 aaa\r\n3 ccc\r\n.\r\n',
             b'UIDL gave no unique id for message 2\n'),
        ]
        for name, reply, printed in cases:
            with self.subTest(name):
                mailbox = os.path.join(self.dir, 'inbox')
                peer = self.peer(pop3_login() + [
                    read_line(), send(b'+OK 3 90\r\n'),
                    read_line(), send(b'+OK\r\n1 30\r\n2 30\r\n3 30\r\n.\r\n'),
                    read_line(), send(reply),
                    read_line(), send(b'+OK bye\r\n')])
                run = run_example('fetchmail.rexx', '127.0.0.1', str(peer.port), 'alice',
                                  'secret', mailbox, 'KEEP')
                self.assertTrue(peer.wait(15))
                self.assertEqual(run.returncode, 5, self.describe(run))
                self.assertEqual(peer.errors, [])
                self.assertEqual(peer.connections[0].received,
                                 LOGIN + b'STAT\r\nLIST\r\nUIDL\r\nQUIT\r\n')
                self.assertIn(printed, run.stdout)
                self.assertFalse(os.path.exists(mailbox))
                self.assertFalse(os.path.exists(mailbox + '.uidl'))
                self.assertFalse(os.path.exists(mailbox + '.lck'))


class CheckmailExample(ExampleCase):
    def test_headers_unfolded_and_a_refused_top(self):
        head = (b'Received: from somewhere\r\n\tby here\r\n'
                b'Subject: first part\r\n  second part\r\n'
                b'from: Bob\r\n <bob@example.org>\r\n'
                b'Date: today\r\nSubject: a second subject is not shown\r\n\r\n')
        # CAPA refused at the login: the TOPs go one at a time
        peer = self.peer(pop3_login(capa_reply=b'-ERR no CAPA here') + [
            read_line(), send(b'+OK 2 600\r\n'),                             # STAT
            read_line(), send(b'+OK 2 messages\r\n1 450\r\n2 150\r\n.\r\n'),   # LIST
            read_line(), send(b'+OK\r\n' + head + b'.\r\n'),                # TOP 1 0
            read_line(), send(b'-ERR no such message\r\n'),                  # TOP 2 0
            read_line(), send(b'+OK bye\r\n'),                               # QUIT
        ])
        run = run_example('checkmail.rexx', '127.0.0.1', str(peer.port), 'alice', 'secret')
        self.assertTrue(peer.wait(15))
        self.assertEqual(peer.errors, [])
        self.assertEqual(run.returncode, 5, self.describe(run))
        self.assertEqual(peer.connections[0].received,
                         LOGIN + b'STAT\r\nLIST\r\nTOP 1 0\r\nTOP 2 0\r\nQUIT\r\n')
        self.assertEqual(run.stdout, b'checkmail: 2 messages, 600 octets\n'
                                     b'\nmessage 1, 450 octets\n'
                                     b'  From:    Bob <bob@example.org>\n'
                                     b'  Date:    today\n'
                                     b'  Subject: first part  second part\n'
                                     b'checkmail: -err TOP 2 0 refused: -ERR no such message\n')

    def test_wrong_arguments_print_usage(self):
        for args in (('127.0.0.1', '110', 'alice'), ('127.0.0.1', '110', 'alice', 'pw', 'more')):
            with self.subTest(args=args):
                run = run_example('checkmail.rexx', *args)
                self.assertEqual(run.returncode, 1, self.describe(run))
                self.assertIn(b'usage: regina checkmail.rexx', run.stdout)

class ExampleOptions(TestCertsMixin, ExampleCase):
    """The options fetchmail and checkmail share, each example against the same
    scripted server: how it connects and logs in, and the wait limits it sets."""

    EXAMPLES = {
        # name: (arguments after host and port, the session after the login:
        #        the peer's steps, what the client sends)
        'checkmail.rexx': ((), [read_line(), send(b'+OK 1 20\r\n'),
                                read_line(), send(b'+OK\r\n1 20\r\n.\r\n'),
                                read_line(), send(b'+OK\r\nUIDL\r\n.\r\n'),   # CAPA: no PIPELINING
                                read_line(), send(b'+OK\r\nSubject: hi\r\n\r\n.\r\n'),
                                read_line(), send(b'+OK bye\r\n')],
                           b'STAT\r\nLIST\r\nCAPA\r\nTOP 1 0\r\nQUIT\r\n'),
        'fetchmail.rexx': (('inbox',), fetch_steps(b'+OK\r\nSubject: hi\r\n\r\n.\r\n',
                                                   capa=b'-ERR unknown command\r\n') + [
                                        read_line(), send(b'+OK bye\r\n')],
                           b'STAT\r\nLIST\r\nCAPA\r\nRETR 1\r\nQUIT\r\n'),
    }
    # The USER login's CAPA lists no PIPELINING: the session after it asks CAPA once
    # more, as it does after AUTH PLAIN (which asks none), so both share its steps.
    USER_LOGIN = pop3_login(capa_reply=b'+OK\r\nUIDL\r\n.', pass_reply=b'+OK in')
    LOGINS = {
        # auth=: the peer's steps after the greeting, what the client sends
        'user': (USER_LOGIN[1:], LOGIN),
        'plain': ([read_line(), send(b'+OK in\r\n')],
                  b'AUTH PLAIN ' + base64.b64encode(b'\0alice\0secret') + b'\r\n'),
    }

    def run_with(self, name, port, *options):
        rest, _, _ = self.EXAMPLES[name]
        rest = [os.path.join(self.dir, r) for r in rest]
        return run_example(name, '127.0.0.1', str(port), 'alice', 'secret', *rest, *options)

    def test_trace_of_each_example(self):
        # trace=FILE: the session's commands and replies in the file, the password
        # as a mark, the message as counts.
        for name in self.EXAMPLES:
            with self.subTest(name):
                _, steps, wire = self.EXAMPLES[name]
                peer = self.peer(self.USER_LOGIN + steps)
                trace = os.path.join(self.dir, name + '.trace')
                run = self.run_with(name, peer.port, 'trace=' + trace)
                self.assertTrue(peer.wait(15))
                self.assertEqual(run.returncode, 0, self.describe(run))
                with open(trace, 'rb') as f:
                    text = f.read()
                for command in wire.split(b'\r\n')[:-1]:
                    self.assertIn(b' C: ' + command + b'\n', text)
                self.assertIn(b' C: USER alice\n', text)
                self.assertIn(b' C: PASS ********\n', text)
                self.assertNotIn(b'secret', text)
                self.assertNotIn(b'Subject: hi', text)

    def test_security_cafile_auth_and_a_time_out(self):
        good = self.certs.good.pair
        ca = 'cafile=' + self.certs.ca_file
        cases = [
            # security, auth, more options
            ('tls', 'plain', ('replytimeout=20',)),
            ('starttls', 'user', ('connecttimeout=15', 'retrievetimeout=300')),
            ('none', 'plain', ('RetrieveTimeout=45',)),
        ]
        for name in self.EXAMPLES:
            for security, auth, more in cases:
                with self.subTest(name, security=security, auth=auth):
                    _, session, wire = self.EXAMPLES[name]
                    login, login_wire = self.LOGINS[auth]
                    greeting = (pop3_stls(*good) if security == 'starttls'
                                else [send(b'+OK ready\r\n')])
                    peer = Peer(greeting + login + session,
                                tls=good if security == 'tls' else None)
                    self.addCleanup(peer.stop)
                    options = ['security=' + security, 'auth=' + auth, *more]
                    if security != 'none':
                        options.append(ca)
                    run = self.run_with(name, peer.port, *options)
                    self.assertTrue(peer.wait(15))
                    self.assertEqual(peer.errors, [])
                    self.assertEqual(run.returncode, 0, self.describe(run))
                    record = peer.connections[0]
                    if security == 'none':
                        self.assertEqual(record.received, login_wire + wire)
                    else:
                        self.assertEqual(record.received, b'STLS\r\n' if security == 'starttls' else b'')
                        self.assertEqual(record.tls_received, login_wire + wire)

    def test_time_outs_are_the_ones_given(self):
        silent = [pause(4000)]
        cases = [
            # example, option, the peer's steps, printed
            ('checkmail.rexx', 'replytimeout=1',
             [send(b'+OK ready\r\n')] + capa_refused() + [read_line()] + silent,
             b'login failed: -err user id not accepted: -err Recv timed out (1000)'),
            ('fetchmail.rexx', 'replytimeout=1', silent,
             b'connect failed: -err Recv timed out (1000)'),
            ('checkmail.rexx', 'retrievetimeout=1',
             pop3_login() + [read_line(), send(b'+OK 1 20\r\n'), read_line(),
                             send(b'+OK\r\n1 20\r\n')] + silent,
             b'LIST failed: -err Recv timed out (1000)'),
            ('fetchmail.rexx', 'retrievetimeout=1',
             pop3_login() + fetch_steps(b'+OK\r\nSubject:') + silent,
             b'message 1 could not be stored'),
            ('fetchmail.rexx', 'retrievetimeout=1',
             pop3_login() + fetch_steps(b'+OK\r\nSubject:') + silent,
             b'Recv timed out (1000)'),
        ]
        for name, option, steps, printed in cases:
            with self.subTest(name, option=option):
                peer = self.peer(steps)
                run = self.run_with(name, peer.port, option)
                peer.stop()
                self.assertIn(run.returncode, (4, 5), self.describe(run))
                self.assertIn(printed, run.stdout)

    def test_wrong_options_of_checkmail_print_usage(self):
        cases = [
            ('unknown option', ('purge',)),
            ('unknown security', ('security=ssl',)),
            ('cafile without TLS', ('cafile=/etc/ssl/certs/ca-certificates.crt',)),
            ('unknown login method', ('auth=cram-md5',)),
            ('auth twice', ('auth=plain', 'AUTH=user')),
            ('time-out not whole seconds', ('replytimeout=1.5',)),
            ('time-out of 0', ('retrievetimeout=0',)),
            ('time-out over a day', ('connecttimeout=99999',)),
            ('empty trace file', ('trace=',)),
            ('option without its value', ('security',)),
        ]
        for name, options in cases:
            with self.subTest(name):
                # port 1: a script that got past its arguments would fail to connect, exit 4
                run = run_example('checkmail.rexx', '127.0.0.1', '1', 'alice', 'secret', *options)
                self.assertEqual(run.returncode, 1, self.describe(run))
                self.assertIn(b'usage: regina checkmail.rexx', run.stdout)


def run_on_terminal(name, *args):
    """Runs an example with its standard output on a pseudo-terminal; gives the
    exit code and everything it wrote there (the terminal's CR LF as LF)."""
    env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'])
    command = [*regina_command(), os.path.join(REPO, 'examples', name), *args]
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=slave,
                                   stderr=subprocess.PIPE, env=env)
    finally:
        os.close(slave)
    written = b''
    try:
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:   # EIO: the last writer closed the terminal
                break
            if not chunk:
                break
            written += chunk
    finally:
        os.close(master)
    process.stderr.read()
    process.stderr.close()
    return process.wait(timeout=60), written.replace(b'\r\n', b'\n')


class ExampleProgress(ExampleCase):
    """Progress lines (message n of N) on a terminal, overwritten in place with CR;
    nothing of them in a pipe, where the output stays as it was."""

    MESSAGES = [b'Subject: one\r\n\r\nfirst\r\n', b'Subject: two\r\n\r\nsecond body\r\n']

    def steps(self, name):
        sizes = [len(m) for m in self.MESSAGES]
        steps = pop3_login() + [read_line(), send(b'+OK 2 %d\r\n' % sum(sizes))]
        if name == 'checkmail.rexx':
            steps += [read_line(), send(b'+OK\r\n1 %d\r\n2 %d\r\n.\r\n' % tuple(sizes))]
            for m in self.MESSAGES:
                steps += [read_line(), send(b'+OK\r\n' + m.split(b'\r\n\r\n')[0] + b'\r\n\r\n.\r\n')]
        else:
            steps = pop3_login() + fetch_steps(*(b'+OK\r\n' + m + b'.\r\n'
                                                for m in self.MESSAGES))
        return steps + [read_line(), send(b'+OK bye\r\n')]

    def test_progress_on_a_terminal_only(self):
        sizes = [len(m) for m in self.MESSAGES]
        cases = [
            # example, arguments after the port, the progress text of each message
            ('checkmail.rexx', (), [b'reading the headers of 2 messages']),
            ('fetchmail.rexx', ('inbox',),
             # STAT's octets: fetch_steps counts each whole RETR reply
             [b'fetching 2 of 2 messages, %d octets on the server' % (sum(sizes) + 16)]),
        ]
        for name, rest, progress in cases:
            with self.subTest(name):
                args = [os.path.join(self.dir, name + r) for r in rest]
                peer = self.peer(self.steps(name))
                code, terminal = run_on_terminal(name, '127.0.0.1', str(peer.port), 'alice',
                                                 'secret', *args)
                self.assertTrue(peer.wait(15))
                self.assertEqual(code, 0, terminal)
                for text in progress:
                    self.assertIn(b'\r' + text, terminal)
                # each progress line is wiped before the next line is written
                self.assertIn(b'\r' + b' ' * len(progress[-1]) + b'\r', terminal)

                peer = self.peer(self.steps(name))
                args = [a + '-piped' for a in args]
                run = run_example(name, '127.0.0.1', str(peer.port), 'alice', 'secret', *args)
                self.assertTrue(peer.wait(15))
                self.assertEqual(run.returncode, 0, self.describe(run))
                self.assertNotIn(b'\r', run.stdout)
                for text in progress:
                    self.assertNotIn(text, run.stdout)
                # without the progress, the terminal saw as many lines as the pipe
                lines = [line.split(b'\r')[-1] for line in terminal.split(b'\n')]
                self.assertEqual(len(lines), len(run.stdout.split(b'\n')), terminal)
                self.assertEqual(lines[-2].split(b' octets')[0],
                                 run.stdout.split(b'\n')[-2].split(b' octets')[0])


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
            ('refused', b'+OK send it', b'-ERR no relay', 5, b'refused the mail: -ERR no relay'),
        ]
        for name, go_ahead, verdict, code, printed in cases:
            with self.subTest(name):
                peer = self.peer(pop3_login() + [
                    read_line(), send(go_ahead + b'\r\n'),
                    read_until(b'\r\n.\r\n'), send(verdict + b'\r\n'),
                    read_line(), send(b'+OK bye\r\n')])
                run = run_example('sendmail.rexx', '127.0.0.1', str(peer.port), *XMIT_ARGS,
                                  self.mail_file(), *XMIT_OPTIONS)
                self.assertTrue(peer.wait(15))
                self.assertEqual(peer.errors, [])
                self.assertEqual(run.returncode, code, self.describe(run))
                self.assertEqual(peer.connections[0].received,
                                 LOGIN + b'XTND XMIT\r\n' + self.WIRE + b'QUIT\r\n')
                self.assertIn(printed, run.stdout)

    def test_xtnd_refused_sends_no_mail(self):
        peer = self.peer(pop3_login() + [read_line(), send(b'-ERR Unknown command: XTND\r\n'),
                                         read_line(), send(b'+OK bye\r\n')])
        run = run_example('sendmail.rexx', '127.0.0.1', str(peer.port), *XMIT_ARGS,
                          self.mail_file(), *XMIT_OPTIONS)
        self.assertTrue(peer.wait(15))
        self.assertEqual(peer.errors, [])
        self.assertEqual(run.returncode, 5, self.describe(run))
        self.assertEqual(peer.connections[0].received, LOGIN + b'XTND XMIT\r\nQUIT\r\n')
        self.assertIn(b'refused the mail: -ERR Unknown command: XTND\n', run.stdout)

    def test_server_gone_before_verdict(self):
        peer = self.peer(pop3_login() + [read_line(), send(b'+OK send it\r\n'),
                                         read_until(b'\r\n.\r\n'), close()])
        run = run_example('sendmail.rexx', '127.0.0.1', str(peer.port), *XMIT_ARGS,
                          self.mail_file(), *XMIT_OPTIONS)
        self.assertTrue(peer.wait(15))
        self.assertEqual(run.returncode, 5, self.describe(run))
        self.assertIn(b'not sent: -err Connection closed by server(Mail XMIT FAILED)\n', run.stdout)

    def test_missing_file_is_refused_before_connecting(self):
        run = run_example('sendmail.rexx', '127.0.0.1', '1', 'alice@example.org',
                          'bob@example.org', os.path.join(self.dir, 'none.txt'))
        self.assertEqual(run.returncode, 1, self.describe(run))
        self.assertIn(b'no such file', run.stdout)

    def smtp_run(self, peer, *options, to='bob@example.org,carol@example.org'):
        return run_example('sendmail.rexx', '127.0.0.1', str(peer.port), 'alice@example.org',
                           to, self.mail_file(), 'security=none', *options)

    def test_smtp_sends_to_every_recipient_and_names_the_refused_ones(self):
        peer = self.peer(smtp_greeting() + smtp_ehlo(('PIPELINING', '8BITMIME'))
                         + [read_line(), read_line(), read_line(), read_line(),
                            send(b'250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n550 5.1.1 no carol\r\n'
                                 b'354 go on\r\n')]
                         + read_data() + [send(b'250 2.0.0 Ok: queued as Q1\r\n')]
                         + smtp_quit())
        run = self.smtp_run(peer)
        self.assertTrue(peer.wait(15))
        self.assertEqual(peer.errors, [])
        self.assertEqual(run.returncode, 0, self.describe(run))
        reads = peer.connections[0].reads
        self.assertEqual(reads[1:5], [b'MAIL FROM:<alice@example.org>\r\n',
                                      b'RCPT TO:<bob@example.org>\r\n',
                                      b'RCPT TO:<carol@example.org>\r\n', b'DATA\r\n'])
        self.assertEqual(reads[5], self.WIRE)
        self.assertIn(b'refused carol@example.org: 550 5.1.1 no carol\n', run.stdout)
        self.assertIn(b'the server says: 250 2.0.0 Ok: queued as Q1\n', run.stdout)

    def test_smtp_exit_codes(self):
        cases = [
            # name, the server's steps after the greeting, user option, exit code, printed
            ('login refused', smtp_ehlo() + smtp_auth(b'535 5.7.8 authentication failed')
             + smtp_quit(), ('user=alice', 'password=secret'), 4,
             b'connect failed: -err AUTH PLAIN not accepted: 535 5.7.8 authentication failed'),
            ('every recipient refused', smtp_ehlo(('8BITMIME',))
             + [read_line(), send(b'250 Ok\r\n'), read_line(), send(b'550 5.1.1 no bob\r\n'),
                read_line(), send(b'550 5.1.1 no carol\r\n'), read_line(),
                send(b'250 Ok\r\n')] + smtp_quit(), (), 5,
             b'not sent: -err no recipient accepted: 550 5.1.1 no carol'),
        ]
        for name, steps, options, code, printed in cases:
            with self.subTest(name):
                peer = self.peer(smtp_greeting() + steps)
                run = self.smtp_run(peer, *options)
                self.assertTrue(peer.wait(15))
                self.assertEqual(peer.errors, [])
                self.assertEqual(run.returncode, code, self.describe(run))
                self.assertIn(printed, run.stdout)
                self.assertTrue(peer.connections[0].received.endswith(b'QUIT\r\n'))

    def test_wrong_options_print_usage(self):
        mail = self.mail_file()
        for options in (['security=smoke'], ['replytimeout=0'], ['xmit'], ['nonsense'],
                        ['trace=a', 'trace=b'], ['tlsversion=1.0'], ['proxy=socks4://h:1']):
            with self.subTest(options):
                run = run_example('sendmail.rexx', '127.0.0.1', '25', 'a@example.org',
                                  'b@example.org', mail, *options)
                self.assertEqual(run.returncode, 1, self.describe(run))
                self.assertIn(b'usage: regina sendmail.rexx', run.stdout)


if __name__ == '__main__':
    unittest.main()
