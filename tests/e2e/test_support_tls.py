"""The TLS pieces of the test support, checked with Python's own clients and no velkox:
the test certificates, Dovecot with POP3S, STLS, APOP and OAuth 2.0 logins, the
`serve` command line, and the scripted peer's TLS steps and hostile cases."""

import os
import poplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from certs import make_certs
from dovecot import IPV6_LOOPBACK, Dovecot, mint_jwt, oauthbearer_response, xoauth2_response
from peer import (CAPA_REFUSED, Peer, abort, close, pop3_login, pop3_stls, read_line, read_tls_record,
                  send, start_tls, tls_close, tls_key_update)

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support')
MESSAGE = b'Subject: tls\r\n\r\nOver TLS.\r\n'
HOSTS = ['127.0.0.1', 'localhost'] + (['::1'] if IPV6_LOOPBACK else [])


def setUpModule():
    global FOLDER, CERTS
    FOLDER = tempfile.TemporaryDirectory(prefix='velkox-certs-')
    CERTS = make_certs(FOLDER.name)


def tearDownModule():
    FOLDER.cleanup()


def verifying_context(cafile=None):
    return ssl.create_default_context(cafile=cafile or CERTS.ca_file)


class Certificates(unittest.TestCase):
    def test_made_once_per_folder_and_only_there(self):
        self.assertIs(make_certs(FOLDER.name), CERTS)
        for server in CERTS.servers().values():
            for path in (server.cert, server.key, server.leaf):
                self.assertEqual(os.path.commonpath([path, FOLDER.name]), FOLDER.name)
            with open(server.cert, 'rb') as f, open(server.leaf, 'rb') as leaf:
                self.assertTrue(f.read().startswith(leaf.read()), 'the leaf comes first')

    def test_command_line_prints_shell_assignments(self):
        with tempfile.TemporaryDirectory() as folder:
            run = subprocess.run([sys.executable, os.path.join(SUPPORT, 'certs.py'), folder],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            values = dict(line.split('=', 1) for line in run.stdout.splitlines())
            self.assertEqual(set(values), {'CA_FILE', 'UNTRUSTED_CA_FILE'} | {
                f'{n}_{kind}' for n in ('GOOD', 'OTHER_NAME', 'EXPIRED', 'UNTRUSTED', 'CN_ONLY')
                for kind in ('CERT', 'KEY', 'LEAF')})
            for path in values.values():
                self.assertTrue(os.path.isfile(path) and path.startswith(folder), path)

    def test_bad_certificates_refused_by_a_verifying_client(self):
        cases = [
            # (cert file, host the client connects to, verify code, the peer's error)
            (CERTS.other_name.cert, '127.0.0.1', 64, 'bad certificate'),
            (CERTS.other_name.cert, 'localhost', 62, 'bad certificate'),
            (CERTS.expired.cert, '127.0.0.1', 10, 'certificate expired'),
            (CERTS.untrusted.cert, 'localhost', 19, 'unknown ca'),
            (CERTS.untrusted.leaf, '127.0.0.1', 20, 'unknown ca'),
            # refused once the CN no longer stands in for a missing subjectAltName
            (CERTS.cn_only.cert, 'localhost', 62, 'bad certificate'),
        ] + ([(CERTS.other_name.cert, '::1', 64, 'bad certificate')] if IPV6_LOOPBACK else [])
        servers = [*CERTS.servers().values(), CERTS.cn_only]
        keys = {s.cert: s.key for s in servers}
        keys.update({s.leaf: s.key for s in servers})
        for cert, host, code, alert in cases:
            with self.subTest(cert=os.path.basename(cert), host=host):
                with Peer([send(b'+OK\r\n')], tls=(cert, keys[cert]),
                          host='::1' if host == '::1' else '127.0.0.1') as peer:
                    with socket.create_connection((host, peer.port), timeout=10) as raw:
                        context = verifying_context()
                        # Python's own default still falls back to the CN
                        context.hostname_checks_common_name = False
                        with self.assertRaises(ssl.SSLCertVerificationError) as caught:
                            context.wrap_socket(raw, server_hostname=host)
                    self.assertEqual(caught.exception.verify_code, code,
                                     caught.exception.verify_message)
                    self.assertTrue(peer.wait(10))
                    [error] = peer.errors
                    self.assertIn(alert, error)
                    self.assertIsNone(peer.connections[0].tls_version)

    def test_good_certificate_accepted_for_every_loopback_name(self):
        for host in HOSTS:
            with self.subTest(host=host):
                with Peer([send(b'+OK hi\r\n')], tls=CERTS.good.pair,
                          host='::1' if host == '::1' else '127.0.0.1') as peer, \
                        socket.create_connection((host, peer.port), timeout=10) as raw, \
                        verifying_context().wrap_socket(raw, server_hostname=host) as tls:
                    self.assertEqual(tls.recv(100), b'+OK hi\r\n')
                    tls.unwrap()
                self.assertEqual(peer.errors, [])
                # SNI carries host names only, never an IP literal.
                self.assertEqual(peer.connections[0].tls_server_name,
                                 'localhost' if host == 'localhost' else None)


class DovecotTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Dovecot(tls=CERTS.good.pair, ipv6=IPV6_LOOPBACK, fast_failure=True,
                             auth_mechanisms='plain apop xoauth2 oauthbearer', oauth2=True)
        cls.server.add_message(MESSAGE)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def check_session(self, client):
        try:
            client.user('alice')
            client.pass_('secret')
            self.assertEqual(client.retr(1)[1], MESSAGE.rstrip(b'\r\n').split(b'\r\n'))
            self.assertIn(client.sock.version(), ('TLSv1.2', 'TLSv1.3'))
        finally:
            client.quit()

    def test_pop3s_and_stls_with_a_verifying_client(self):
        for host in HOSTS:
            with self.subTest('POP3S', host=host):
                self.check_session(poplib.POP3_SSL(host, self.server.tls_port, timeout=10,
                                                   context=verifying_context()))
            with self.subTest('STLS', host=host):
                client = poplib.POP3(host, self.server.port, timeout=10)
                self.assertIn('STLS', client.capa())
                client.stls(verifying_context())
                self.check_session(client)

    def test_plain_login_still_works_on_the_plain_port(self):
        client = poplib.POP3(self.server.host, self.server.port, timeout=10)
        client.user('alice')
        self.assertTrue(client.pass_('secret').startswith(b'+OK'))
        client.quit()

    def test_apop_and_oauth2_logins(self):
        secret, now = self.server.oauth2_secret, time.time()
        port = self.server.port
        cases = [
            # (name, login command, accepted)
            ('XOAUTH2', 'AUTH XOAUTH2 ' + xoauth2_response('alice', self.server.token()), True),
            ('OAUTHBEARER', 'AUTH OAUTHBEARER ' +
             oauthbearer_response('alice', self.server.token(), port=port), True),
            ('expired token', 'AUTH XOAUTH2 ' +
             xoauth2_response('alice', mint_jwt(secret, 'alice', now - 60)), False),
            ('other key', 'AUTH XOAUTH2 ' +
             xoauth2_response('alice', mint_jwt(b'k' * 32, 'alice', now + 600)), False),
            ('token of another user', 'AUTH XOAUTH2 ' +
             xoauth2_response('alice', mint_jwt(secret, 'bob', now + 600)), False),
        ]
        for name, command, accepted in cases:
            with self.subTest(name):
                client = poplib.POP3(self.server.host, port, timeout=10)
                try:
                    if accepted:
                        self.assertTrue(client._shortcmd(command).startswith(b'+OK'))
                    else:
                        # A bad token gets "+ <JSON error>", the client's empty line, -ERR.
                        self.assertTrue(client._shortcmd(command).startswith(b'+ '))
                        with self.assertRaises(poplib.error_proto):
                            client._shortcmd('')
                finally:
                    client.quit()
        with self.subTest('APOP'):
            client = poplib.POP3(self.server.host, port, timeout=10)
            self.assertRegex(client.getwelcome(), rb'<[^>]+>$')
            self.assertTrue(client.apop('alice', 'secret').startswith(b'+OK'))
            client.quit()

    def test_serve_command_line_with_tls(self):
        with tempfile.TemporaryDirectory() as folder:
            port_file = os.path.join(folder, 'port')
            tls_port_file = os.path.join(folder, 'tls-port')
            proc = subprocess.Popen(
                [sys.executable, os.path.join(SUPPORT, 'dovecot.py'), 'serve', '--seconds', '60',
                 '--tls-cert', CERTS.good.cert, '--tls-key', CERTS.good.key,
                 '--port-file', port_file, '--tls-port-file', tls_port_file],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                port, tls_port = int(proc.stdout.readline()), int(proc.stdout.readline())
                with open(port_file) as f, open(tls_port_file) as g:
                    self.assertEqual((int(f.read()), int(g.read())), (port, tls_port))
                client = poplib.POP3_SSL('127.0.0.1', tls_port, timeout=10,
                                         context=verifying_context())
                client.user('alice')
                self.assertTrue(client.pass_('secret').startswith(b'+OK'))
                client.quit()
            finally:
                proc.terminate()
                proc.communicate(timeout=15)


class PeerTls(unittest.TestCase):
    def peer(self, *scripts, **options):
        peer = Peer(*scripts, **options)
        self.addCleanup(peer.stop)
        return peer

    def stls_client(self, peer, sni='localhost'):
        """Greeting and STLS in clear, then TLS: the socket and the TLS 1.3 handshake
        messages the client read."""
        raw = socket.create_connection((peer.host, peer.port), timeout=10)
        self.addCleanup(raw.close)
        self.assertEqual(raw.recv(100), b'+OK ready\r\n')
        raw.sendall(b'STLS\r\n')
        self.assertEqual(raw.recv(100), b'+OK Begin TLS negotiation\r\n')
        seen = []
        context = verifying_context()
        context._msg_callback = lambda _c, direction, _v, content, message, _d: \
            seen.append(getattr(message, 'name', message)) \
            if direction == 'read' and content == ssl._TLSContentType.HANDSHAKE else None
        tls = context.wrap_socket(raw, server_hostname=sni, suppress_ragged_eofs=False)
        self.addCleanup(tls.close)
        return tls, seen

    def test_stls_login_inside_tls_with_tickets_and_key_update(self):
        peer = self.peer(pop3_stls(*CERTS.good.pair) + pop3_login()[1:] +
                         [tls_key_update(), send(b'+OK after key update\r\n'), read_line(),
                          tls_close()])
        tls, seen = self.stls_client(peer)
        tls.sendall(b'CAPA\r\n')      # pop3_login() answers the CAPA asked first
        self.assertEqual(tls.recv(100), CAPA_REFUSED + b'\r\n')
        tls.sendall(b'USER alice\r\n')
        self.assertEqual(tls.recv(100), b'+OK\r\n')
        tls.sendall(b'PASS secret\r\n')
        self.assertEqual(tls.recv(100), b'+OK maildrop ready\r\n')
        self.assertEqual(tls.recv(100), b'+OK after key update\r\n')
        tls.sendall(b'QUIT\r\n')
        self.assertEqual(tls.recv(100), b'')        # close_notify, not a bare close
        self.assertTrue(peer.wait(10))
        self.assertEqual(peer.errors, [])
        [conn] = peer.connections
        self.assertEqual(conn.received, b'STLS\r\n')
        self.assertEqual(conn.tls_received, b'CAPA\r\nUSER alice\r\nPASS secret\r\nQUIT\r\n')
        self.assertEqual(conn.reads, [b'STLS\r\n', b'CAPA\r\n', b'USER alice\r\n',
                                      b'PASS secret\r\n', b'QUIT\r\n'])
        self.assertEqual((conn.tls_version, conn.tls_server_name), ('TLSv1.3', 'localhost'))
        after_finished = conn.tls_sent[conn.tls_sent.index('FINISHED') + 1:]
        self.assertEqual(after_finished, ['NEWSESSION_TICKET'] * 2 + ['KEY_UPDATE'])
        self.assertEqual(seen[-3:], after_finished)

    def test_hostile_stls_and_tls_servers(self):
        good = CERTS.good.pair
        cases = [
            # (name, peer script, what the TLS client meets)
            ('ClientHello read, then closed', [read_tls_record(), close()], ssl.SSLEOFError),
            ('ClientHello read, then reset', [read_tls_record(), abort()],
             ConnectionResetError),
            ('plain text instead of a handshake', [read_tls_record(), send(b'+OK plain\r\n')], ssl.SSLError),
            ('ServerHello cut short', [start_tls(*good, cut_after=40), close()],
             ssl.SSLEOFError),
            ('TLS 1.1 only', [start_tls(*good, max_version=ssl.TLSVersion.TLSv1_1)],
             ssl.SSLError),
            ('closed inside TLS without close_notify', [start_tls(*good), close()],
             ssl.SSLEOFError),
        ]
        for name, script, failure in cases:
            with self.subTest(name):
                peer = self.peer(script)
                raw = socket.create_connection((peer.host, peer.port), timeout=10)
                with raw, self.assertRaises(failure):
                    tls = verifying_context().wrap_socket(raw, server_hostname='localhost',
                                                          suppress_ragged_eofs=False)
                    with tls:
                        tls.recv(100)
                self.assertTrue(peer.wait(10))
                if script[0].kind == 'read_tls_record':
                    self.assertEqual(peer.connections[0].reads[0][:1], b'\x16')   # handshake

    def test_injected_bytes_leave_with_the_stls_reply(self):
        peer = self.peer([send(b'+OK ready\r\n'), read_line(),
                          send(b'+OK Begin TLS\r\n+OK injected\r\n'), start_tls(*CERTS.good.pair),
                          send(b'+OK inside\r\n')])
        with socket.create_connection((peer.host, peer.port), timeout=10) as raw:
            self.assertEqual(raw.recv(100), b'+OK ready\r\n')
            raw.sendall(b'STLS\r\n')
            data = b''
            while len(data) < 29:
                data += raw.recv(100)
            self.assertEqual(data, b'+OK Begin TLS\r\n+OK injected\r\n')
            tls = verifying_context().wrap_socket(raw, server_hostname='localhost')
            self.assertEqual(tls.recv(100), b'+OK inside\r\n')
            tls.close()
        self.assertTrue(peer.wait(10))
        self.assertEqual(peer.errors, [])

    def test_stls_refused(self):
        peer = self.peer([send(b'+OK ready\r\n'), read_line(), send(b'-ERR no TLS here\r\n')])
        with socket.create_connection((peer.host, peer.port), timeout=10) as raw:
            self.assertEqual(raw.recv(100), b'+OK ready\r\n')
            raw.sendall(b'STLS\r\n')
            self.assertEqual(raw.recv(100), b'-ERR no TLS here\r\n')
            raw.sendall(b'QUIT\r\n')
        self.assertTrue(peer.wait(10))
        self.assertEqual(peer.connections[0].received, b'STLS\r\nQUIT\r\n')

    def test_key_update_needs_tls_1_3(self):
        peer = self.peer([start_tls(*CERTS.good.pair, max_version=ssl.TLSVersion.TLSv1_2),
                          tls_key_update(), send(b'+OK\r\n')])
        with socket.create_connection((peer.host, peer.port), timeout=10) as raw, \
                verifying_context().wrap_socket(raw, server_hostname='127.0.0.1') as tls:
            self.assertEqual(tls.version(), 'TLSv1.2')
            tls.recv(100)
        self.assertTrue(peer.wait(10))
        [error] = peer.errors
        self.assertIn('tls_key_update', error)


if __name__ == '__main__':
    unittest.main()
