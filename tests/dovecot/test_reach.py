"""How VelkoConnect reaches a real Dovecot: a pinned certificate (TLSFINGERPRINT)
accepted without its chain and a mismatch refused before anything is sent, naming
the fingerprint seen; the name checked instead of the host (TLSNAME); a client
certificate (CERTFILE, KEYFILE) that a Dovecot requiring one takes, and the keys it
refuses; the lowest TLS version (TLSVERSION) against a Dovecot capped at TLS 1.2;
the source address (SOURCEIP) as Dovecot logs it; and POP3 plain and over TLS
through a real SOCKS5 proxy (Dante) that alone can resolve the mail server's name,
with a login, a blocking rule and a name it cannot resolve. The trace names each
choice in effect."""

import hashlib
import os
import shutil
import socket
import ssl
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from dante import Dante
from dovecot import Dovecot
from rexx import rx, run_rexx
from security_modes import secure_options, tls_certs
from tls_wire import Relay, tls_records

STLS = b'STLS\r\n'
MAIL_HOST = 'mx.example.test'     # known to the proxy's hosts file alone

# One connect with readable texts and a trace, then a command on the connection.
CONNECT = """
parse arg host port trace
call VelkoOption 'TEXTS', 'READABLE'
call VelkoOption 'TRACE', trace
call emit 'login', VelkoConnect(host, port, 'alice', 'secret')
call emit 'after', VelkoSendCommand('STAT')
"""


def setUpModule():
    global CERTS, SERVERS, FOLDER
    CERTS = tls_certs()
    FOLDER = tempfile.TemporaryDirectory(prefix='velkox-reach-')
    SERVERS = {}
    kinds = {
        'good': dict(tls=CERTS.good.pair),
        'untrusted': dict(tls=CERTS.untrusted.pair),
        'mx': dict(tls=CERTS.mx.pair),
        'client_cert': dict(tls=CERTS.good.pair, client_ca=CERTS.ca_file),
        'tls12': dict(tls=CERTS.good.pair, max_tls='TLSv1.2'),
    }
    try:
        for name, options in kinds.items():
            SERVERS[name] = Dovecot(fast_failure=True, **options).start()
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    with ThreadPoolExecutor(len(SERVERS) or 1) as pool:
        list(pool.map(Dovecot.cleanup, SERVERS.values()))
    FOLDER.cleanup()


def fingerprint(cert_file, colons=True):
    """The SHA-256 fingerprint of the PEM file's first certificate: 'sha256:AB:CD:...'."""
    with open(cert_file) as f:
        digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest().upper()
    if not colons:
        return digest.lower()
    return 'sha256:' + ':'.join(digest[i:i + 2] for i in range(0, len(digest), 2))


def private_copy(path, mode=0o600, name=None):
    """A copy of a key file in the test's folder, with the mode given."""
    copy = os.path.join(FOLDER.name, name or '%s.%o' % (os.path.basename(path), mode))
    shutil.copy(path, copy)
    os.chmod(copy, mode)
    return copy


def option(name, value):
    return f"call VelkoOption '{name}', {rx(value)}\n"


class ReachCase(unittest.TestCase):
    def connect(self, options, host, port):
        """Runs CONNECT with the options; gives the script's values and the trace."""
        with tempfile.TemporaryDirectory(prefix='velkox-reach-trace-') as folder:
            trace = os.path.join(folder, 'trace')
            run = run_rexx(options + CONNECT, args=(host, str(port), trace))
            self.assertEqual(run.returncode, 0, run.describe())
            with open(trace, errors='replace') as f:
                return run, f.read()

    def assertLoggedIn(self, run, trace=''):
        self.assertEqual(run.value('login'), b'+OK Logged in.', trace)
        self.assertTrue(run.value('after').startswith(b'+OK'), run.value('after'))

    def assertFailed(self, run, text):
        self.assertEqual(run.value('login'), text.encode())
        self.assertEqual(run.value('after'), b'-err Send failed')


class Pinning(ReachCase):
    def test_a_pinned_certificate_needs_no_trusted_chain(self):
        # CAFILE '' is the system's store, which trusts neither test CA.
        cases = [
            ('untrusted chain, TLS', 'untrusted', 'TLS', fingerprint(CERTS.untrusted.leaf)),
            ('trusted chain, STARTTLS, lower case, no colons', 'good', 'STARTTLS',
             fingerprint(CERTS.good.leaf, colons=False)),
            ('another name than the host', 'mx', 'TLS', fingerprint(CERTS.mx.leaf)),
        ]
        for name, server, security, pin in cases:
            with self.subTest(name):
                port = SERVERS[server].tls_port if security == 'TLS' else SERVERS[server].port
                cert = getattr(CERTS, server)
                run, trace = self.connect(secure_options(security, '') + option('TLSFINGERPRINT', pin),
                                          '127.0.0.1', port)
                self.assertLoggedIn(run, trace)
                self.assertIn('*: TLS fingerprint pinned (the chain is not verified)', trace)
                self.assertIn(', fingerprint %s, pinned by TLSFINGERPRINT' % fingerprint(cert.leaf), trace)

    def test_a_mismatch_fails_before_anything_is_sent_and_names_the_fingerprint_seen(self):
        seen = fingerprint(CERTS.untrusted.leaf)
        server = SERVERS['untrusted']
        for security in ('TLS', 'STARTTLS'):
            with self.subTest(security):
                relay = Relay(('127.0.0.1', server.tls_port if security == 'TLS' else server.port))
                self.addCleanup(relay.stop)
                run, trace = self.connect(secure_options(security, CERTS.untrusted_ca_file) +
                                          option('TLSFINGERPRINT', fingerprint(CERTS.good.leaf)),
                                          '127.0.0.1', relay.port)
                self.assertFailed(run, '-err TLS certificate of 127.0.0.1 not accepted: its fingerprint is '
                                  '%s, not the one TLSFINGERPRINT pins' % seen)
                self.assertIn('*: TLS not started: %s' % seen, trace)
                self.assertTrue(relay.wait(10))
                sent = relay.from_client
                if security == 'STARTTLS':
                    self.assertEqual(sent[:len(STLS)], STLS)
                    sent = sent[len(STLS):]
                tls_records(sent)       # nothing but TLS records after STLS
                self.assertNotIn(b'USER', trace.encode())


class TlsName(ReachCase):
    def test_the_name_checked_instead_of_the_host(self):
        server = SERVERS['mx']
        cases = [
            ('TLS', MAIL_HOST, '+OK Logged in.'),
            ('STARTTLS', MAIL_HOST, '+OK Logged in.'),
            ('TLS', '', '-err TLS certificate of 127.0.0.1 not accepted: IP address mismatch'),
            ('TLS', 'other.example', '-err TLS certificate of other.example not accepted: hostname mismatch'),
        ]
        for security, name, expected in cases:
            with self.subTest(security=security, name=name):
                port = server.tls_port if security == 'TLS' else server.port
                run, trace = self.connect(secure_options(security, CERTS.ca_file) + option('TLSNAME', name),
                                          '127.0.0.1', port)
                self.assertEqual(run.value('login'), expected.encode(), trace)
                if name:
                    self.assertIn('*: TLS name: the certificate must be for %s (not 127.0.0.1)' % name, trace)


class ClientCertificate(ReachCase):
    def options(self, cert, key):
        return (secure_options('TLS', CERTS.ca_file) + option('CERTFILE', cert) + option('KEYFILE', key))

    def test_a_login_with_the_client_certificate(self):
        server = SERVERS['client_cert']
        key = private_copy(CERTS.client.key)
        both = os.path.join(FOLDER.name, 'client-and-key.pem')
        with open(both, 'wb') as out:
            for part in (CERTS.client.cert, CERTS.client.key):
                with open(part, 'rb') as f:
                    out.write(f.read())
        os.chmod(both, 0o600)
        for name, cert, key_file in (('key file of its own', CERTS.client.cert, key),
                                     ('key in the certificate file', both, '')):
            with self.subTest(name):
                run, trace = self.connect(self.options(cert, key_file), '127.0.0.1', server.tls_port)
                self.assertLoggedIn(run, trace)
                self.assertIn(', client certificate subject /CN=alice', trace)
                self.assertIn('*: TLS client certificate from %s' % cert, trace)

    def test_without_it_the_server_refuses_the_login(self):
        server = SERVERS['client_cert']
        run, trace = self.connect(secure_options('TLS', CERTS.ca_file), '127.0.0.1', server.tls_port)
        login = run.value('login')
        self.assertTrue(login.startswith(b'-err password not accepted: -ERR [AUTH] '), login)
        self.assertIn(b'certificate', login)

    def test_keys_refused_before_the_handshake(self):
        server = SERVERS['client_cert']
        exposed = private_copy(CERTS.client.key, 0o640)
        others = private_copy(CERTS.client.key, 0o604)
        wrong = private_copy(CERTS.good.key, 0o600, 'good-key-of-another')
        cases = [
            (CERTS.client.cert, exposed, '-err key file %s may be read by group or others: make it readable by '
             'its owner alone (chmod 600)' % exposed),
            (CERTS.client.cert, others, '-err key file %s may be read by group or others: make it readable by '
             'its owner alone (chmod 600)' % others),
            (CERTS.client.cert, wrong, '-err key file %s does not hold the key of certificate file %s'
             % (wrong, CERTS.client.cert)),
            ('/nonexistent/client.pem', wrong,
             '-err cannot read certificate file /nonexistent/client.pem: No such file or directory'),
            (CERTS.client.cert, CERTS.client.cert, '-err key file %s may be read by group or others: make it '
             'readable by its owner alone (chmod 600)' % CERTS.client.cert),
        ]
        for cert, key, expected in cases:
            with self.subTest(expected):
                relay = Relay(('127.0.0.1', server.tls_port))
                self.addCleanup(relay.stop)
                run, trace = self.connect(self.options(cert, key), '127.0.0.1', relay.port)
                self.assertFailed(run, expected)
                self.assertTrue(relay.wait(10))
                self.assertEqual(relay.from_client, b'', 'a handshake began')


class LowestVersion(ReachCase):
    def test_tls_1_3_against_a_server_capped_at_1_2(self):
        capped = SERVERS['tls12']
        run, trace = self.connect(secure_options('TLS', CERTS.ca_file) + option('TLSVERSION', '1.3'),
                                  '127.0.0.1', capped.tls_port)
        self.assertFailed(run, '-err TLS handshake with 127.0.0.1 failed: the server closed the connection '
                          '(TLSVERSION asks for TLS 1.3 at least)')
        self.assertIn('*: TLS version 1.3 at least', trace)
        for server, version in ((capped, '1.2'), (SERVERS['good'], '1.3')):
            with self.subTest(server=server.tls_port, version=version):
                run, trace = self.connect(secure_options('STARTTLS', CERTS.ca_file) + option('TLSVERSION', version),
                                          '127.0.0.1', server.port)
                self.assertLoggedIn(run, trace)
                self.assertIn('*: TLS started: TLSv%s, cipher ' % version, trace)


class SourceAddress(ReachCase):
    def test_dovecot_sees_the_source_address(self):
        server = SERVERS['good']
        run, trace = self.connect(option('SOURCEIP', '127.0.0.2'), '127.0.0.1', server.port)
        self.assertLoggedIn(run, trace)
        self.assertIn('*: source address 127.0.0.2', trace)
        self.assertIn('Login: user=<alice>, method=PLAIN, rip=127.0.0.2, lip=127.0.0.1', server.log())


class ThroughDante(ReachCase):
    @classmethod
    def setUpClass(cls):
        cls.proxies = []
        try:
            hosts = {MAIL_HOST: '127.0.0.1'}
            cls.open = cls.start(Dante(hosts=hosts))
            cls.login = cls.start(Dante(hosts=hosts, users={'sockuser': 'pw:@proxy'}))
            cls.blocking = cls.start(Dante(hosts=hosts, block=True))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, proxy):
        cls.proxies.append(proxy)
        return proxy.start()

    @classmethod
    def tearDownClass(cls):
        for proxy in cls.proxies:
            proxy.cleanup()

    def test_only_the_proxy_knows_the_name(self):
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo(MAIL_HOST, 110)
        run, _ = self.connect('', MAIL_HOST, SERVERS['mx'].port)
        self.assertEqual(run.value('login'),
                         ('-err cannot connect to %s port %d: host name not found' % (MAIL_HOST, SERVERS['mx'].port))
                         .encode())

    def test_pop3_plain_and_over_tls_through_the_tunnel(self):
        server = SERVERS['mx']
        cases = [
            ('NONE', server.port),
            ('TLS', server.tls_port),
            ('STARTTLS', server.port),
        ]
        for security, port in cases:
            with self.subTest(security):
                run, trace = self.connect(secure_options(security, CERTS.ca_file) + option('PROXY', self.open.url()),
                                          MAIL_HOST, port)
                self.assertLoggedIn(run, trace)
                self.assertIn('*: SOCKS5 proxy 127.0.0.1 port %d connected to %s port %d, the name resolved by '
                              'the proxy' % (self.open.port, MAIL_HOST, port), trace)
                if security != 'NONE':
                    self.assertIn(', verified', trace)
                self.assertIn('127.0.0.1.%d' % port, self.open.log())

    def test_a_login_to_the_proxy(self):
        server = SERVERS['mx']
        url = self.login.url('sockuser', 'pw:@proxy')
        run, trace = self.connect(option('PROXY', url), MAIL_HOST, server.port)
        self.assertLoggedIn(run, trace)
        self.assertNotIn('pw:@proxy', trace)
        self.assertNotIn('pw%3A%40proxy', trace)
        self.assertIn('login as sockuser, password ********', trace)
        run, trace = self.connect(option('PROXY', self.login.url('sockuser', 'wrong')), MAIL_HOST, server.port)
        self.assertFailed(run, '-err SOCKS5 proxy 127.0.0.1 port %d refused the login of sockuser' % self.login.port)
        run, _ = self.connect(option('PROXY', self.login.url()), MAIL_HOST, server.port)
        self.assertFailed(run, '-err SOCKS5 proxy 127.0.0.1 port %d wants a user name and password '
                          '(socks5://user:password@host:port)' % self.login.port)

    def test_the_proxy_refuses(self):
        port = SERVERS['mx'].port
        run, _ = self.connect(option('PROXY', self.blocking.url()), MAIL_HOST, port)
        self.assertFailed(run, "-err SOCKS5 proxy 127.0.0.1 port %d cannot reach %s port %d: not allowed by the "
                          "proxy's rules" % (self.blocking.port, MAIL_HOST, port))
        self.assertIn('block(', self.blocking.log())
        run, _ = self.connect(option('PROXY', self.open.url()), 'nowhere.example.test', port)
        self.assertFailed(run, '-err SOCKS5 proxy 127.0.0.1 port %d cannot reach nowhere.example.test port %d: '
                          'host unreachable from the proxy' % (self.open.port, port))


if __name__ == '__main__':
    unittest.main()
