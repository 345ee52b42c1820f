"""SCRAM-SHA-256 and SCRAM-SHA-1 logins (VelkoOption AUTH) against scripted peers that
play the server's side (tests/support/scram_peer.py): the exact lines of a login over
POP3 and SMTP, and hostile servers — a signature made without the password, a nonce
that does not extend the client's, an iteration count too small — each refused with its
text after the exchange was cancelled with "*"."""

import base64
import unittest

from e2e_case import HOST, E2ECase
from peer import read_line, reply_to, send
from rexx import rx
from scram_peer import ScramServer
from smtp_peer import ehlo_reply

SIGNATURE_WRONG = (b"-err-AUTH-%s:-the-server's-signature-is-wrong:-it-cannot-prove-that-"
                   b"it-knows-the-password\0")


class ScramLogins(E2ECase):
    def pop3(self, method, server, tail, password='secret'):
        """VelkoConnect with AUTH `method`; the peer greets, reads AUTH, answers with
        server.first, then plays `tail`. Gives the login's result and what the peer got."""
        peer = self.peer([send(b'+OK ready\r\n'), read_line(), reply_to(server.first)] + tail)
        run = self.rexx(f"call VelkoOption 'AUTH', '{method}'\n"
                        f"call emit 'login', VelkoConnect({rx(HOST)}, {peer.port}, 'alice', "
                        f"{rx(password)})\n")
        [conn] = self.finished(peer)
        return run.value('login'), conn.received.split(b'\r\n')

    def test_a_login_sends_what_rfc_5802_says(self):
        for method, hash_name in (('SCRAM-SHA-256', 'sha256'), ('SCRAM-SHA-1', 'sha1')):
            with self.subTest(method):
                server = ScramServer(hash_name, 'secret')
                login, lines = self.pop3(method, server, [
                    read_line(), reply_to(server.final), read_line(), send(b'+OK Logged in.\r\n')])
                self.assertEqual(login, b'+OK Logged in.')
                self.assertTrue(server.proof_ok)
                command, first = lines[0].rsplit(b' ', 1)
                self.assertEqual(command, b'AUTH ' + method.encode())
                first = base64.b64decode(first)
                self.assertRegex(first, rb'^n,,n=alice,r=[A-Za-z0-9+/]{24}$')
                final = base64.b64decode(lines[1])
                self.assertTrue(final.startswith(b'c=biws,r=' + first[13:] + b'sErVeR%nonce,p='))
                self.assertEqual(lines[2:], [b'', b''])   # the empty answer to the proof

    def test_hostile_servers_are_refused_and_the_exchange_cancelled(self):
        cases = [
            ('signature made without the password',
             dict(forge_signature=True), True, SIGNATURE_WRONG % b'SCRAM-SHA-256'),
            ('nonce of its own', dict(nonce='fresh-server-nonce'), False,
             b"-err-AUTH-SCRAM-SHA-256:-the-server's-nonce-does-not-extend-the-client's\0"),
            ('one iteration', dict(iterations=1), False,
             b"-err-AUTH-SCRAM-SHA-256:-the-server's-iteration-count-is-not-one-from-4096-to-"
             b"10000000\0"),
        ]
        for name, options, proof_sent, text in cases:
            with self.subTest(name):
                server = ScramServer('sha256', 'secret', **options)
                tail = [read_line(), reply_to(server.final)] if proof_sent else []
                login, lines = self.pop3('SCRAM-SHA-256', server, tail + [
                    read_line(), send(b'-ERR [AUTH] Authentication cancelled.\r\n')])
                self.assertEqual(login, text)
                self.assertEqual(lines[2 if proof_sent else 1:], [b'*', b''])

    def test_wrong_password_is_the_servers_refusal(self):
        server = ScramServer('sha1', 'secret', refused=b'-ERR [AUTH] Authentication failed.')
        login, lines = self.pop3('SCRAM-SHA-1', server, [read_line(), reply_to(server.final)],
                                 password='wrong')
        self.assertFalse(server.proof_ok)
        self.assertEqual(login, b'-err-AUTH-SCRAM-SHA-1-not-accepted:--ERR-[AUTH]-Authentication-failed.')
        self.assertEqual(len(lines), 3)

    def test_smtp_login_and_a_forged_signature(self):
        for forge, text in ((False, b'235 2.7.0 Authentication successful'),
                            (True, SIGNATURE_WRONG % b'SCRAM-SHA-256')):
            with self.subTest(forge=forge):
                server = ScramServer('sha256', 'secret', continuation=b'334 ',
                                     forge_signature=forge, refused=b'535 5.7.8 failed')
                last = [send(b'501 5.7.0 cancelled\r\n' if forge else
                             b'235 2.7.0 Authentication successful\r\n')]
                peer = self.peer([send(b'220 mx ESMTP\r\n'), read_line(),
                                  send(ehlo_reply(('PIPELINING', 'AUTH PLAIN SCRAM-SHA-256'))),
                                  read_line(), reply_to(server.first), read_line(),
                                  reply_to(server.final), read_line()] + last)
                run = self.rexx("call VelkoOption 'AUTH', 'AUTO'\n"
                                f"call emit 'login', VelkoSmtpConnect({rx(HOST)}, {peer.port}, "
                                "'alice', 'secret')\n")
                [conn] = self.finished(peer)
                self.assertEqual(run.value('login'), text)
                lines = conn.received.split(b'\r\n')
                self.assertTrue(lines[1].startswith(b'AUTH SCRAM-SHA-256 '))
                self.assertEqual(lines[3], b'*' if forge else b'')


if __name__ == '__main__':
    unittest.main()
