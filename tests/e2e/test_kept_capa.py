"""The POP3 CAPA asked once a connection and kept: with VelkoOption AUTH AUTO, or AUTH
USER and PIPELINING AUTO, the login asks it first and takes the SASL list and
PIPELINING from it; USER and PASS go out in one flight where CAPA lists PIPELINING, and
two VelkoRetrieve calls after it ask CAPA no more. A refused CAPA is not asked again; a
list without PIPELINING is asked once more after the login (a server may list more once
the user is known)."""

import os
import tempfile
import unittest

from e2e_case import E2ECase
from pop3_server import Pop3Server
from rexx import quote, run_rexx

MESSAGES = [b'Subject: %d\r\n\r\nbody %d\r\n' % (n, n) for n in (1, 2)]
LOGIN = [b'CAPA', b'USER alice', b'PASS secret']


class KeptCapa(E2ECase):
    def session(self, auth, capa):
        server = Pop3Server(MESSAGES, capa=capa, settle=0.05)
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
        self.assertEqual(run.value('login'), b'+OK')
        self.assertEqual((run.value('first'), run.value('second')), (b'1', b'1'), run.describe())
        return server

    def test_capa_asked_at_the_login_and_kept(self):
        pipelining = (b'USER', b'UIDL', b'PIPELINING')
        cases = [
            # (name, AUTH, what CAPA lists (None: refused), the session's first commands,
            #  CAPAs in the session, USER and PASS in one flight)
            ('AUTO, PIPELINING listed', 'AUTO', pipelining, LOGIN, 1, True),
            ('USER, PIPELINING listed', 'USER', pipelining, LOGIN, 1, True),
            ('USER, CAPA refused', 'USER', None, LOGIN, 1, False),
            ('USER, listed without PIPELINING: asked again once logged in', 'USER', (b'USER', b'UIDL'),
             LOGIN + [b'CAPA'], 2, False),
        ]
        for name, auth, capa, first, asked, one_flight in cases:
            with self.subTest(name):
                server = self.session(auth, capa)
                self.assertEqual(server.commands[:len(first)], first)
                self.assertEqual(server.commands.count(b'CAPA'), asked)
                # In one flight, PASS went out before USER's reply.
                self.assertEqual(server.replied_before(b'USER alice', b'PASS secret'), not one_flight)


if __name__ == '__main__':
    unittest.main()
