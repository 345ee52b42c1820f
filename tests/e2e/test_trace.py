"""The protocol trace (VelkoOption TRACE) against scripted peers: what the trace
shows of each login method's exchange, the server's AUTH challenges included (their
status word stays, the rest is a mark), the commands and one-line replies as they
went, bodies as counts, and no secret in any form: neither of velkox's own logins
(SCRAM's proof and the server's salt included) nor of the lines a script sends itself
(PASS, APOP, AUTH and the lines of its own AUTH exchange). Each login is named, with
its user, on an event line."""

import base64
import json
import os
import tempfile

from e2e_case import E2ECase
from peer import capa_refused, read_line, reply_to, send
from rexx import rx
from scram_peer import ScramServer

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
        scram = ScramServer('sha256', PASSWORD)
        cases = [
            ('USER', PASSWORD,
             capa_refused() + [read_line(), send(b'+OK\r\n'), read_line(), send(b'+OK in\r\n')],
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
            # the client's proof and the server's salt and signature are hidden
            ('SCRAM-SHA-256', PASSWORD, [read_line(), reply_to(scram.first), read_line(),
                                         reply_to(scram.final), read_line(), send(b'+OK in\r\n')],
             [b'*: login as alice with AUTH SCRAM-SHA-256', b'C: AUTH SCRAM-SHA-256 ********',
              b'S: + ********', b'C: ********', b'S: + ********', b'C: ********', b'S: +OK in']),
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
                named = b'*: login as alice with ' + {
                    'USER': b'USER and PASS', 'APOP': b'APOP'}.get(method, b'AUTH ' + method.encode())
                # USER (PIPELINING AUTO) asks CAPA before it logs in; the others log in at once.
                asked = [b'C: CAPA', b'S: -ERR unknown command'] if method == 'USER' else []
                self.assertEqual(lines[2:2 + len(asked)], asked)
                self.assertEqual(lines[2 + len(asked)], named)
                text = b'\n'.join(lines)
                if method.startswith('SCRAM'):
                    self.assertNotIn(b64(scram.server_first).encode(), text)
                    self.assertNotIn(base64.b64encode(scram.salt), text)

    def test_the_secrets_a_script_sends_itself(self):
        login = b64('\0alice\0' + PASSWORD)
        replies = [b'+OK', b'+OK in', b'+OK', b'+OK', b'+OK', b'+ VXNlcm5hbWU6', b'+ UGFzc3dvcmQ6',
                   b'+OK in', b'+OK 0 0']
        peer = self.peer([send(b'+OK ready\r\n')] + capa_refused() +
                         [step for reply in replies for step in (read_line(), send(reply + b'\r\n'))] +
                         [read_line(), send(b'+OK bye\r\n')])
        with tempfile.TemporaryDirectory(prefix='velkox-trace-') as folder:
            trace = os.path.join(folder, 'trace')
            self.rexx(f"call VelkoOption 'TRACE', {rx(trace)}\n"
                      f"call VelkoConnect '127.0.0.1', {peer.port}, 'alice', {rx(PASSWORD)}\n"
                      f"call VelkoSendCommand 'pass {PASSWORD}'\n"
                      "call VelkoSendCommand 'APOP alice c4c9334bac560ecc979e58001b3e22fb'\n"
                      f"call VelkoSendCommand 'AUTH PLAIN {login}'\n"
                      "call VelkoSendCommand 'auth login'\n"
                      f"call VelkoSendCommand '{b64('alice')}'\n"
                      f"call VelkoSendCommand '{b64(PASSWORD)}'\n"
                      "call VelkoSendCommand 'STAT'\n"
                      "call VelkoDisconnect\n")
            self.finished(peer)
            with open(trace, 'rb') as f:
                lines = [line.split(b' ', 1)[1] for line in f.read().splitlines()]
        text = b'\n'.join(lines)
        for form in (PASSWORD, b64(PASSWORD), login, 'c4c9334bac560ecc979e58001b3e22fb'):
            self.assertNotIn(form.encode(), text)
        at = lines.index(b'C: pass ********')
        self.assertEqual(lines[at:at + 14], [
            b'C: pass ********', b'S: +OK',
            b'C: APOP alice ********', b'S: +OK',
            b'C: AUTH PLAIN ********', b'S: +OK',
            b'C: auth login', b'S: + ********', b'C: ********', b'S: + ********', b'C: ********',
            b'S: +OK in',
            b'C: STAT', b'S: +OK 0 0'])


if __name__ == '__main__':
    import unittest
    unittest.main()
