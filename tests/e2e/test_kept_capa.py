"""The POP3 CAPA asked once a connection and kept (VelkoOption AUTH AUTO asks it at the
login): the login takes the SASL list and PIPELINING from it, USER and PASS go out in
one flight where CAPA lists PIPELINING, and two VelkoRetrieve calls after it ask CAPA
no more; with AUTH USER and PIPELINING AUTO the first VelkoRetrieve asks it, once."""

import os
import tempfile
import unittest

from e2e_case import E2ECase
from pop3_server import Pop3Server
from rexx import quote, run_rexx

MESSAGES = [b'Subject: %d\r\n\r\nbody %d\r\n' % (n, n) for n in (1, 2)]


class KeptCapa(E2ECase):
    def session(self, auth):
        server = Pop3Server(MESSAGES, capa=(b'USER', b'UIDL', b'PIPELINING'), settle=0.05)
        self.addCleanup(server.stop)
        folder = tempfile.mkdtemp(prefix='velkox-capa-')
        self.addCleanup(lambda: [os.remove(os.path.join(folder, f)) for f in os.listdir(folder)]
                        and os.rmdir(folder))
        box = quote(os.path.join(folder, 'box'))
        run = run_rexx(f"call VelkoOption 'AUTH', '{auth}'\n"
                       f"call emit 'login', VelkoConnect('127.0.0.1', {server.port}, 'alice', 'secret')\n"
                       "u.0 = 1; u.1 = 1\n"
                       f"call emit 'first', VelkoRetrieve('u.', {box})\n"
                       "u.1 = 2\n"
                       f"call emit 'second', VelkoRetrieve('u.', {box})\n"
                       "call VelkoDisconnect\n", timeout=60)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertTrue(server.wait(15))
        self.assertEqual(server.errors, [])
        self.assertEqual((run.value('first'), run.value('second')), (b'1', b'1'), run.describe())
        return run, server

    def test_auto_asks_capa_once_and_pipelines_the_login(self):
        run, server = self.session('AUTO')
        self.assertEqual(run.value('login'), b'+OK')
        self.assertEqual(server.commands[:3], [b'CAPA', b'USER alice', b'PASS secret'])
        self.assertEqual(server.commands.count(b'CAPA'), 1)
        # PASS went out before USER's reply: one flight
        self.assertFalse(server.replied_before(b'USER alice', b'PASS secret'))

    def test_user_asks_capa_at_the_first_retrieval_only(self):
        _, server = self.session('USER')
        self.assertEqual(server.commands[:3], [b'USER alice', b'PASS secret', b'CAPA'])
        self.assertEqual(server.commands.count(b'CAPA'), 1)
        self.assertTrue(server.replied_before(b'USER alice', b'PASS secret'))


if __name__ == '__main__':
    unittest.main()
