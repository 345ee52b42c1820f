"""AUTH EXTERNAL (VelkoOption AUTH EXTERNAL) against a real Dovecot that takes the user
from the TLS client certificate (CERTFILE and KEYFILE; CN=alice from the test CA):
with the user name as the authorisation identity and with none ("="), Dovecot logs
alice in by her certificate; without a certificate it refuses. Skipped where
VelkoOption does not know CERTFILE."""

import os
import shutil
import tempfile
import unittest

from dovecot import Dovecot
from rexx import rx, run_rexx
from security_modes import secure_options, tls_certs


def certfile_known():
    run = run_rexx("call emit 'known', VelkoOption('CERTFILE', '')\n")
    return run.returncode == 0 and not run.value('known').startswith(b'-err')


class DovecotExternal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not certfile_known():
            raise unittest.SkipTest("VelkoOption('CERTFILE') is refused: no client certificates")
        cls.certs = tls_certs()
        cls.folder = tempfile.mkdtemp(prefix='velkox-external-')
        cls.key = os.path.join(cls.folder, 'client.key')
        shutil.copy(cls.certs.client.key, cls.key)
        os.chmod(cls.key, 0o600)
        cls.server = Dovecot(tls=cls.certs.good.pair, client_ca=cls.certs.ca_file, external=True,
                             auth_mechanisms='plain external', fast_failure=True)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.folder)

    def login(self, user, certificate=True):
        options = secure_options('TLS', self.certs.ca_file)
        if certificate:
            options += (f"call VelkoOption 'CERTFILE', {rx(self.certs.client.cert)}\n"
                        f"call VelkoOption 'KEYFILE', {rx(self.key)}\n")
        run = run_rexx(options + "call VelkoOption 'TEXTS', 'READABLE'\n"
                       "call VelkoOption 'AUTH', 'EXTERNAL'\n"
                       f"call emit 'login', VelkoConnect('127.0.0.1', {self.server.tls_port}, "
                       f"{rx(user)}, 'not sent')\n"
                       "call emit 'stat', VelkoSendCommand('STAT')\n")
        self.assertEqual(run.returncode, 0, run.describe())
        return run

    def test_the_certificate_logs_in(self):
        for user in ('alice', ''):
            with self.subTest(user=user):
                run = self.login(user)
                self.assertEqual(run.value('login'), b'+OK Logged in.', self.server.log()[-2000:])
                self.assertTrue(run.value('stat').startswith(b'+OK'))
        self.assertIn('method=EXTERNAL', self.server.log())

    def test_without_a_certificate_refused(self):
        login = self.login('alice', certificate=False).value('login')
        self.assertTrue(login.startswith(b'-err AUTH EXTERNAL not accepted: -ERR '), login)


if __name__ == '__main__':
    unittest.main()
