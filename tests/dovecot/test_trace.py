"""The protocol trace (VelkoOption TRACE) against a real Dovecot, in plain text, over
TLS and with STLS, for every login method: the trace holds the commands and the
replies, the TLS events and the end of the connection, and none of the secrets (the
password, the tokens, their base64 forms, the SASL responses, the APOP digest) and
none of the message bodies or multi-line reply bodies, which appear only as their
line and byte counts."""

import base64
import hashlib
import os
import re
import tempfile
import unittest

from dovecot import Dovecot, oauthbearer_response, xoauth2_response
from rexx import rx, run_rexx
from security_modes import OverStarttls, OverTls, Plain

PASSWORD = 'secret'  # the password the security modes' own login test uses
BODY_WORD = b'confidential-body-text'
STAMP = re.compile(rb'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z [CS*]: ')


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode())


class DovecotTrace(Plain, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        options = dict(cls.server_options())
        options.update(auth_mechanisms='plain apop xoauth2 oauthbearer', oauth2=True, fast_failure=True)
        cls.server = Dovecot(users={'alice': PASSWORD}, **options)
        cls.server.add_message(b'Subject: ' + BODY_WORD + b'\r\n\r\n' + BODY_WORD + b'\r\n')
        cls.server.start()
        cls.address = (cls.host_of(cls.server), str(cls.port_of(cls.server)))

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def session(self, method, secret):
        """One traced session: login, a retrieval, a multi-line reply, QUIT. The trace."""
        with tempfile.TemporaryDirectory(prefix='velkox-trace-') as folder:
            trace = os.path.join(folder, 'trace.log')
            mailbox = os.path.join(folder, 'inbox')
            run = run_rexx(self.options() +
                           "parse arg host port\n"
                           f"call VelkoOption 'TRACE', {rx(trace)}\n"
                           f"call VelkoOption 'AUTH', '{method}'\n"
                           f"call emit 'login', VelkoConnect(host, port, 'alice', {rx(secret)})\n"
                           "call VelkoSendCommandNoWait 'RETR 1'\n"
                           f"call emit 'get', VelkoGetFile({rx(mailbox)})\n"
                           "call emit 'uidl', VelkoSendCommandLines('UIDL', 'u.')\n"
                           "call emit 'quit', VelkoDisconnect()\n",
                           args=self.address)
            self.assertTrue(run.value('login').startswith(b'+OK'), run.value('login'))
            self.assertEqual(run.value('get'), b'1')
            self.assertEqual(run.value('quit'), b'1')
            with open(mailbox, 'rb') as f:
                self.assertIn(BODY_WORD, f.read())
            self.assertEqual(os.stat(trace).st_mode & 0o777, 0o600)
            with open(trace, 'rb') as f:
                return f.read()

    def secrets(self, method, secret):
        """Every form in which a secret of this login could leak: itself, its base64,
        the SASL responses that carry it."""
        host, port = self.address
        return [secret.encode(), b64(secret), b64(b'\0alice\0' + secret.encode()),
                xoauth2_response('alice', secret).encode(),
                oauthbearer_response('alice', secret, host, int(port)).encode()]

    def check_trace(self, trace, method, secret):
        lines = trace.splitlines()
        for line in lines:
            self.assertRegex(line, STAMP)
        text = b'\n'.join(lines)
        for form in self.secrets(method, secret):
            self.assertNotIn(form, text)
        self.assertNotIn(BODY_WORD, text)
        self.assertIn(b'*: connected to ', text)
        self.assertIn(b'C: RETR 1', text)
        self.assertRegex(text, rb'S: \[message with its status line: \d+ lines, \d+ bytes\]')
        self.assertRegex(text, rb'S: \+OK\n\S+ S: \[reply body: 1 lines, \d+ bytes\]')
        self.assertIn(b'C: QUIT', text)
        self.assertIn(b'*: connection closed', text)
        if self.SECURITY != 'NONE':
            self.assertRegex(text, rb'\*: TLS started: TLSv1\.[23], cipher \S+, certificate subject .*, verified')
        if self.SECURITY == 'STARTTLS':
            self.assertIn(b'C: STLS', text)
        return text

    def test_each_login_method_hides_its_secret(self):
        token = self.server.token()
        cases = [('USER', PASSWORD, [rb'C: USER alice\n', rb'C: PASS \*{8}\n']),
                 ('PLAIN', PASSWORD, [rb'C: AUTH PLAIN \*{8}\n']),
                 ('APOP', PASSWORD, [rb'C: APOP alice \*{8}\n']),
                 ('XOAUTH2', token, [rb'C: AUTH XOAUTH2 \*{8}\n']),
                 ('OAUTHBEARER', token, [rb'C: AUTH OAUTHBEARER \*{8}\n'])]
        for method, secret, wanted in cases:
            with self.subTest(method=method):
                text = self.check_trace(self.session(method, secret), method, secret) + b'\n'
                for pattern in wanted:
                    self.assertRegex(text, pattern)
                if method == 'APOP':
                    # the digest is of the greeting's timestamp and the password
                    stamp = re.search(rb'S: \+OK.*?(<[^>]*>)', text).group(1)
                    digest = hashlib.md5(stamp + PASSWORD.encode()).hexdigest().encode()
                    self.assertNotIn(digest, text)

    def test_trace_off_by_default_and_stopped_with_an_empty_name(self):
        with tempfile.TemporaryDirectory(prefix='velkox-trace-') as folder:
            trace = os.path.join(folder, 'trace.log')
            run = run_rexx(self.options() +
                           "parse arg host port\n"
                           f"call emit 'before', VelkoOption('TRACE')\n"
                           f"call VelkoOption 'TRACE', {rx(trace)}\n"
                           f"call VelkoOption 'TRACE', ''\n"
                           f"call emit 'login', VelkoConnect(host, port, 'alice', {rx(PASSWORD)})\n"
                           "call VelkoDisconnect\n",
                           args=self.address)
            self.assertEqual(run.value('before'), b'')
            self.assertTrue(run.value('login').startswith(b'+OK'), run.value('login'))
            self.assertFalse(os.path.exists(trace))


class DovecotTraceOverTls(OverTls, DovecotTrace):
    pass


class DovecotTraceOverStarttls(OverStarttls, DovecotTrace):
    pass


if __name__ == '__main__':
    unittest.main()
