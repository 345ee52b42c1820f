"""SCRAM-SHA-256 and SCRAM-SHA-1 (VelkoOption AUTH) against a real Dovecot whose
passwd-file holds plain-text passwords (Dovecot derives the SCRAM keys from them), in
plain text, over TLS and with STLS: each logs in and Dovecot's log names the method;
AUTO takes SCRAM-SHA-256 where Dovecot offers it beside PLAIN; a wrong password is
Dovecot's refusal, at once."""

import re
import time
import unittest

from dovecot import Dovecot
from rexx import rx, run_rexx
from security_modes import IPV6_OR_4, OverStarttls, OverTls, Plain
from test_auth import AT_ONCE, refused

MECHANISMS = 'plain scram-sha-256 scram-sha-1'


class DovecotScram(Plain, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        options = dict(cls.server_options())
        options.update(auth_mechanisms=MECHANISMS, fast_failure=True)
        cls.server = Dovecot(users={'alice': 'secret', 'bob': 'pa55'}, **options)
        cls.server.add_message(b'Subject: one\r\n\r\nOne.\r\n')
        cls.server.start()
        cls.address = (cls.host_of(cls.server), str(cls.port_of(cls.server)))

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def logins(self, cases):
        body = self.options() + 'parse arg host port\n'
        for n, (method, user, secret) in enumerate(cases):
            body += (f"call VelkoOption 'AUTH', '{method}'\n"
                     "call time 'R'\n"
                     f"call emit 'login.{n}', VelkoConnect(host, port, {rx(user)}, {rx(secret)})\n"
                     f"call emit 'elapsed.{n}', time('E')\n"
                     f"call emit 'stat.{n}', VelkoSendCommand('STAT')\n"
                     "call VelkoDisconnect\n")
        return run_rexx(body, args=self.address)

    def login_methods(self, seen, count):
        """The methods of the next `count` logins in Dovecot's log after offset `seen`."""
        deadline = time.monotonic() + 5
        while True:     # Dovecot writes its log on its own time
            found = re.findall(r'Login: user=<\w+>, method=([\w-]+), ', self.server.log()[seen:])
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def test_each_hash_and_auto(self):
        cases = [
            # (VelkoOption AUTH, user, password, the method Dovecot logs)
            ('SCRAM-SHA-256', 'alice', 'secret', 'SCRAM-SHA-256'),
            ('SCRAM-SHA-1', 'alice', 'secret', 'SCRAM-SHA-1'),
            ('AUTO', 'alice', 'secret', 'SCRAM-SHA-256'),
            ('SCRAM-SHA-1', 'bob', 'pa55', 'SCRAM-SHA-1'),
        ]
        seen = len(self.server.log())
        run = self.logins([c[:3] for c in cases])
        for n, (method, user, _, _) in enumerate(cases):
            with self.subTest(method=method, user=user):
                self.assertEqual(run.value(f'login.{n}'), b'+OK Logged in.', run.describe())
                self.assertTrue(run.value(f'stat.{n}').startswith(b'+OK'))
        found = self.login_methods(seen, len(cases))
        self.assertEqual(found, [c[3] for c in cases],
                         self.server.log()[seen:])

    def test_wrong_password_refused_at_once(self):
        run = self.logins([('SCRAM-SHA-256', 'alice', 'Secret'), ('SCRAM-SHA-1', 'mallory', 'x')])
        for n, label in enumerate(('AUTH-SCRAM-SHA-256-not-accepted', 'AUTH-SCRAM-SHA-1-not-accepted')):
            with self.subTest(label):
                self.assertEqual(run.value(f'login.{n}'), refused(label), run.describe())
                self.assertLess(float(run.value(f'elapsed.{n}')), AT_ONCE)


class DovecotScramOverTls(OverTls, DovecotScram):
    HOST = 'localhost'


class DovecotScramOverStarttls(OverStarttls, DovecotScram):
    HOST = IPV6_OR_4


if __name__ == '__main__':
    unittest.main()
