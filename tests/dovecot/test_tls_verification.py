"""Certificate checks of VelkoConnect over TLS and with STLS against a real Dovecot:
each refused server (another name, an untrusted CA, an expired certificate, plain
text on a TLS connect, an unusable CA file) gives its text at once, and the client
sends nothing of its login in clear; the CA file and the system store decide whom
it trusts. A relay between client and server keeps every byte the client sent."""

import unittest
from concurrent.futures import ThreadPoolExecutor

from dovecot import IPV6_LOOPBACK, Dovecot
from rexx import run_rexx
from security_modes import secure_options, tls_certs
from tls_wire import Relay, tls_records

IPV6 = '::1'
STLS = b'STLS\r\n'
SEND_FAILED = b'-err-Send-failed\0'
# A refusal comes at once: well inside this, far from the 30 s connect limit.
AT_ONCE = 5.0

# What OpenSSL says when the answer to a ClientHello is plain text.
NOT_TLS_REASONS = ('wrong version number', 'packet length too long', 'record layer failure')

# One connect: the elapsed time around it, then a command that must find the socket closed.
CONNECT = """
parse arg host port
call time 'R'
call emit 'login', VelkoConnect(host, port, 'alice', 'secret')
call emit 'elapsed', time('E')
call emit 'after', VelkoSendCommand('NOOP')
"""


def setUpModule():
    global CERTS, SERVERS
    CERTS = tls_certs()
    SERVERS = {}
    try:
        for cert in CERTS.servers().values():
            SERVERS[cert.name] = Dovecot(tls=cert.pair, ipv6=IPV6_LOOPBACK).start()
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    # Each server takes about a second to stop: stop them side by side.
    with ThreadPoolExecutor(len(SERVERS) or 1) as pool:
        list(pool.map(Dovecot.cleanup, SERVERS.values()))


def handed_back(text):
    """A library message as the classic hand-back gives it: spaces as '-', a NUL."""
    return text.replace(' ', '-').encode() + b'\0'


class Verification(unittest.TestCase):
    def connect(self, security, server, host, ca_file, port=None, env=None):
        """Runs CONNECT through a relay to the server's port for the mode; gives the
        script's values and the bytes the client sent."""
        if port is None:
            port = server.tls_port if security == 'TLS' else server.port
        relay = Relay((host if host == IPV6 else '127.0.0.1', port),
                      host=IPV6 if host == IPV6 else '127.0.0.1')
        self.addCleanup(relay.stop)
        run = run_rexx(secure_options(security, ca_file) + CONNECT,
                       args=(host, str(relay.port)), env=env)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertTrue(relay.wait(10), 'the connection through the relay did not end')
        return run, relay.from_client

    def assertNothingInClear(self, security, sent):
        """The client sent STLS (with STARTTLS), then TLS records and nothing else."""
        if security == 'STARTTLS':
            self.assertEqual(sent[:len(STLS)], STLS, sent[:40])
            sent = sent[len(STLS):]
        try:
            tls_records(sent)
        except ValueError as outside:
            self.fail('the client sent bytes outside TLS records: %s' % outside)
        self.assertNotIn(b'secret', sent)

    def test_refusals(self):
        ca = CERTS.ca_file
        cases = [
            # (name, mode, server, host, CA file, expected text)
            ('another name, by IP', 'TLS', 'other_name', '127.0.0.1', ca,
             '-err TLS certificate of 127.0.0.1 not accepted: IP address mismatch'),
            ('another name, by host name', 'STARTTLS', 'other_name', 'localhost', ca,
             '-err TLS certificate of localhost not accepted: hostname mismatch'),
            ('another name, by IPv6', 'TLS', 'other_name', IPV6, ca,
             '-err TLS certificate of ::1 not accepted: IP address mismatch'),
            ('untrusted CA', 'TLS', 'untrusted', 'localhost', ca,
             '-err TLS certificate of localhost not accepted: '
             'self-signed certificate in certificate chain'),
            ('untrusted CA', 'STARTTLS', 'untrusted', '127.0.0.1', ca,
             '-err TLS certificate of 127.0.0.1 not accepted: '
             'self-signed certificate in certificate chain'),
            ('the system store does not hold the test CA', 'TLS', 'good', 'localhost', '',
             '-err TLS certificate of localhost not accepted: '
             'self-signed certificate in certificate chain'),
            ('expired', 'TLS', 'expired', '127.0.0.1', ca,
             '-err TLS certificate of 127.0.0.1 not accepted: certificate has expired'),
            ('expired', 'STARTTLS', 'expired', IPV6, ca,
             '-err TLS certificate of ::1 not accepted: certificate has expired'),
            ('CA file missing', 'TLS', 'good', '127.0.0.1', '/nonexistent/ca.pem',
             '-err cannot read CA file /nonexistent/ca.pem: No such file or directory'),
            ('CA file without a certificate', 'STARTTLS', 'good', '127.0.0.1',
             CERTS.good.key,
             '-err cannot read CA file %s: no certificate found in it' % CERTS.good.key),
        ]
        for name, security, server, host, ca_file, expected in cases:
            with self.subTest(name, security=security, host=host):
                if host == IPV6 and not IPV6_LOOPBACK:
                    self.skipTest('no IPv6 loopback here')
                run, sent = self.connect(security, SERVERS[server], host, ca_file)
                self.assertEqual(run.value('login'), handed_back(expected))
                self.assertLess(float(run.value('elapsed')), AT_ONCE)
                self.assertEqual(run.value('after'), SEND_FAILED)
                self.assertNothingInClear(security, sent)

    def test_plain_text_server_refused(self):
        # Dovecot's plain port greets in clear: no TLS server, whatever the certificate.
        server = SERVERS['good']
        for host in ('127.0.0.1', 'localhost'):
            with self.subTest(host=host):
                run, sent = self.connect('TLS', server, host, CERTS.ca_file, port=server.port)
                prefix = handed_back('-err TLS handshake with %s failed: ' % host)[:-1]
                login = run.value('login')
                self.assertTrue(login.startswith(prefix) and login.endswith(b'\0'), login)
                self.assertIn(login[len(prefix):-1].replace(b'-', b' ').decode(),
                              NOT_TLS_REASONS)
                self.assertLess(float(run.value('elapsed')), AT_ONCE)
                self.assertEqual(run.value('after'), SEND_FAILED)
                self.assertNothingInClear('TLS', sent)
                self.assertTrue(sent.startswith(b'\x16\x03'), 'no ClientHello went out')

    def test_trust_comes_from_the_ca_file_or_the_system_store(self):
        # A CA is trusted when named as CAFILE, or, with CAFILE '', when it is in the
        # system store (here through OpenSSL's SSL_CERT_FILE).
        cases = [
            # (name, mode, server, host, CA file, environment)
            ('the untrusted CA named as CAFILE', 'TLS', 'untrusted', 'localhost',
             CERTS.untrusted_ca_file, None),
            ('the test CA as the system store', 'STARTTLS', 'good', '127.0.0.1', '',
             {'SSL_CERT_FILE': CERTS.ca_file}),
        ]
        for name, security, server, host, ca_file, env in cases:
            with self.subTest(name, security=security):
                run, sent = self.connect(security, SERVERS[server], host, ca_file, env=env)
                self.assertTrue(run.value('login').startswith(b'+OK'), run.describe())
                self.assertEqual(run.value('after'), b'+OK')
                self.assertNothingInClear(security, sent)


if __name__ == '__main__':
    unittest.main()
