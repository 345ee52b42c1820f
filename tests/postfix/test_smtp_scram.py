"""SMTP AUTH with SCRAM against a real Postfix whose Dovecot auth service offers
SCRAM-SHA-256 and SCRAM-SHA-1 beside PLAIN and LOGIN: each logs in over STARTTLS, AUTO
takes SCRAM-SHA-256 (the protocol trace names the mechanism sent), and a wrong
password is Postfix's 535."""

import os
import tempfile
import unittest

from postfix import PostfixTestMixin
from rexx import run_rexx, rx


class SmtpScram(PostfixTestMixin, unittest.TestCase):
    postfix_options = {'auth_mechanisms': 'plain login scram-sha-256 scram-sha-1'}

    def connect(self, method, password='secret'):
        """VelkoSmtpConnect's result, and the AUTH lines of its trace."""
        folder = tempfile.mkdtemp(prefix='velkox-scram-')
        self.addCleanup(lambda: (os.path.exists(trace) and os.remove(trace), os.rmdir(folder)))
        trace = os.path.join(folder, 'trace')
        run = run_rexx(
            f"call VelkoOption 'TRACE', {rx(trace)}\n"
            "call VelkoOption 'SECURITY', 'STARTTLS'\n"
            f"call VelkoOption 'CAFILE', {rx(self.postfix.ca_file)}\n"
            "call VelkoOption 'TEXTS', 'READABLE'\n"
            f"call VelkoOption 'AUTH', '{method}'\n"
            f"call emit 'connect', VelkoSmtpConnect('127.0.0.1', {self.postfix.submission_port}, "
            f"'alice', {rx(password)})\n"
            "call emit 'quit', VelkoSmtpDisconnect()\n")
        self.assertEqual(run.returncode, 0, run.describe())
        with open(trace, 'rb') as f:
            sent = [line.split(b' ', 1)[1] for line in f.read().splitlines()]
        return run.value('connect'), [line for line in sent if line.startswith(b'C: AUTH')]

    def test_each_hash_and_auto(self):
        for method, logged in (('SCRAM-SHA-256', 'SCRAM-SHA-256'), ('SCRAM-SHA-1', 'SCRAM-SHA-1'),
                               ('AUTO', 'SCRAM-SHA-256')):
            with self.subTest(method):
                reply, auth = self.connect(method)
                self.assertTrue(reply.startswith(b'235 '), self.postfix.log())
                self.assertEqual(auth, [b'C: AUTH ' + logged.encode() + b' ********'])

    def test_wrong_password(self):
        reply, _ = self.connect('SCRAM-SHA-256', 'Secret')
        self.assertTrue(reply.startswith(b'-err AUTH SCRAM-SHA-256 not accepted: 535 5.7.8 '), reply)


if __name__ == '__main__':
    unittest.main()
