"""AUTH EXTERNAL (RFC 4422 appendix A, VelkoOption AUTH EXTERNAL) over SMTP against the
scripted peer: the authorisation identity is the user name, or "=" for none, and the
password argument goes nowhere; VelkoSmtpConnect logs in with EXTERNAL even without a
user name. (POP3's lines are in test_auth.py's table.)"""

import base64
import unittest

from e2e_case import HOST, E2ECase
from peer import read_line, send
from rexx import rx
from smtp_peer import ehlo_reply


class SmtpExternal(E2ECase):
    def test_the_line_sent(self):
        for user, line in (('alice', b'AUTH EXTERNAL ' + base64.b64encode(b'alice')),
                           ('', b'AUTH EXTERNAL =')):
            with self.subTest(user=user):
                peer = self.peer([send(b'220 mx ESMTP\r\n'), read_line(),
                                  send(ehlo_reply(('AUTH PLAIN EXTERNAL',))), read_line(),
                                  send(b'235 2.7.0 Authentication successful\r\n')])
                run = self.rexx("call VelkoOption 'AUTH', 'EXTERNAL'\n"
                                f"call emit 'login', VelkoSmtpConnect({rx(HOST)}, {peer.port}, "
                                f"{rx(user)}, 'not sent')\n")
                [conn] = self.finished(peer)
                self.assertEqual(run.value('login'), b'235 2.7.0 Authentication successful')
                self.assertEqual(conn.received.split(b'\r\n')[1:], [line, b''])


if __name__ == '__main__':
    unittest.main()
