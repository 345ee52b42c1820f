"""The protocol trace (VelkoOption TRACE) against scripted peers: what the trace
shows of each login method's exchange, the server's AUTH challenges included (their
status word stays, the rest is a mark), the commands and one-line replies as they
went, bodies as counts, and no secret in any form."""

import base64
import json
import os
import tempfile

from e2e_case import E2ECase
from peer import read_line, send
from rexx import rx

TOKEN = 'ya29.secret-token-of-alice'
PASSWORD = 'pa55-word'


def b64(text):
    return base64.b64encode(text.encode()).decode()


ERROR_CHALLENGE = b64(json.dumps({'status': '401', 'schemes': 'bearer'}))
XOAUTH2 = b64('user=alice\x01auth=Bearer %s\x01\x01' % TOKEN)


class TraceOfLogins(E2ECase):
    def traced(self, method, secret, steps):
        """Logs in as the steps answer, lists UIDL, quits; the trace's lines after
        their timestamps."""
        peer = self.peer([send(b'+OK ready <9.9@peer>\r\n')] + steps + [
            read_line(), send(b'+OK\r\n1 uid-of-a-private-message\r\n.\r\n'),   # UIDL
            read_line(), send(b'+OK bye\r\n')])                                  # QUIT
        with tempfile.TemporaryDirectory(prefix='velkox-trace-') as folder:
            trace = os.path.join(folder, 'trace')
            run = self.rexx(f"call VelkoOption 'TRACE', {rx(trace)}\n"
                            f"call VelkoOption 'AUTH', '{method}'\n"
                            f"call emit 'login', VelkoConnect('127.0.0.1', {peer.port}, 'alice', {rx(secret)})\n"
                            "call emit 'uidl', VelkoSendCommandLines('UIDL', 'u.')\n"
                            "call emit 'quit', VelkoDisconnect()\n")
            self.finished(peer)
            self.assertEqual(run.value('quit'), b'1')
            with open(trace, 'rb') as f:
                lines = [line.split(b' ', 1)[1] for line in f.read().splitlines()]
        text = b'\n'.join(lines)
        for form in (secret, b64(secret), XOAUTH2, b64('\0alice\0' + secret), ERROR_CHALLENGE):
            self.assertNotIn(form.encode(), text)
        self.assertNotIn(b'uid-of-a-private-message', text)
        return lines

    def test_each_method_and_its_challenges(self):
        cases = [
            ('USER', PASSWORD, [read_line(), send(b'+OK\r\n'), read_line(), send(b'+OK in\r\n')],
             [b'C: USER alice', b'S: +OK', b'C: PASS ********', b'S: +OK in']),
            ('PLAIN', PASSWORD, [read_line(), send(b'+OK in\r\n')],
             [b'C: AUTH PLAIN ********', b'S: +OK in']),
            ('APOP', PASSWORD, [read_line(), send(b'+OK in\r\n')],
             [b'C: APOP alice ********', b'S: +OK in']),
            # an error challenge, answered, then the refusal the script sees
            ('XOAUTH2', TOKEN, [read_line(), send(('+ %s\r\n' % ERROR_CHALLENGE).encode()),
                                read_line(), send(b'-ERR [AUTH] Authentication failed.\r\n')],
             [b'C: AUTH XOAUTH2 ********', b'S: + ********', b'C: ********',
              b'S: -ERR [AUTH] Authentication failed.']),
        ]
        for method, secret, steps, wanted in cases:
            with self.subTest(method):
                lines = self.traced(method, secret, steps)
                self.assertEqual(lines[0], b'*: connected to 127.0.0.1 port %d' % int(
                    lines[0].rsplit(b' ', 1)[1]))
                self.assertEqual(lines[1], b'S: +OK ready <9.9@peer>')
                at = lines.index(wanted[0])
                self.assertEqual(lines[at:at + len(wanted)], wanted)
                self.assertIn(b'C: UIDL', lines)
                self.assertIn(b'S: [reply body: 1 lines, 28 bytes]', lines)
                self.assertEqual(lines[-3:], [b'C: QUIT', b'S: +OK bye', b'*: connection closed'])


if __name__ == '__main__':
    import unittest
    unittest.main()
