"""VelkoOption TEXTS against the scripted peer: CLASSIC (every space of a failure text
turned into '-', a NUL after a library's own text) and READABLE (the texts as they
are), the option's values, and the switch taking effect from the next call on."""

import unittest

from e2e_case import E2ECase, connect_expr, login_wire
from peer import close, pop3_login, read_line, send
from rexx import SYNTAX_40, try_call


class TextsOption(E2ECase):
    def test_values(self):
        run = self.rexx(f"""
call emit 'default', VelkoOption('TEXTS')
call emit 'set', VelkoOption('texts', 'readable')
call emit 'now', VelkoOption('TEXTS')
call emit 'bad', {try_call("VelkoOption('TEXTS', 'PLAIN')")}
call emit 'empty', {try_call("VelkoOption('TEXTS', '')")}
call emit 'kept', VelkoOption('TEXTS')
call emit 'back', VelkoOption('Texts', 'Classic')
call emit 'last', VelkoOption('TEXTS')
""")
        self.assertEqual(run.value('default'), b'CLASSIC')
        self.assertEqual(run.value('set'), b'CLASSIC')
        self.assertEqual(run.value('now'), b'READABLE')
        self.assertEqual(run.value('bad'), SYNTAX_40)
        self.assertEqual(run.value('empty'), SYNTAX_40)
        self.assertEqual(run.value('kept'), b'READABLE')
        self.assertEqual(run.value('back'), b'READABLE')
        self.assertEqual(run.value('last'), b'CLASSIC')


class TextForms(E2ECase):
    # (tag, REXX expression, classic, readable); run in this order on one session
    CALLS = [
        ('not_connected', "VelkoSendCommand('NOOP')",
         b'-err-VelkoConnect-has-not-been-called-yet\0', b'-err VelkoConnect has not been called yet'),
        ('connect', None, b'+OK maildrop ready', b'+OK maildrop ready'),
        ('accepted', "VelkoSendCommand('STAT')", b'+OK 2 320', b'+OK 2 320'),
        ('refused', "VelkoSendCommand('DELE 9')", b'-ERR-no-such-message', b'-ERR no such message'),
        ('line_break', "VelkoSendCommandNoWait('NOOP' || '0a'x)",
         b'-err-command-holds-a-line-break\0', b'-err command holds a line break'),
        ('mail_file', "VelkoMailFile('/no such/file')",
         b'-err-cannot-open-mail-file-/no-such/file\0', b'-err cannot open mail file /no such/file'),
        ('closed', "VelkoSendCommand('NOOP')",
         b'-err-Connection-closed-by-server\0', b'-err Connection closed by server'),
        ('after_close', "VelkoCloseSocket() || VelkoSendCommand('NOOP')", b'1-err-Send-failed\0',
         b'1-err Send failed'),
    ]

    def test_each_text_in_both_forms(self):
        for form, column in (('CLASSIC', 2), ('READABLE', 3)):
            with self.subTest(form):
                peer = self.peer(pop3_login() + [read_line(), send(b'+OK 2 320\r\n'),
                                                 read_line(), send(b'-ERR no such message\r\n'),
                                                 read_line(), close()])
                body = f"call VelkoOption 'TEXTS', '{form}'\n"
                for tag, expr, *_ in self.CALLS:
                    body += f"call emit '{tag}', {expr or connect_expr(peer.port)}\n"
                run = self.rexx(body)
                for call in self.CALLS:
                    self.assertEqual(run.value(call[0]), call[column], call[0])
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, login_wire() + b'STAT\r\nDELE 9\r\nNOOP\r\n')

    def test_switch_applies_from_the_next_call(self):
        peer = self.peer(pop3_login() + [read_line(), send(b'-ERR one two\r\n'),
                                         read_line(), send(b'-ERR one two\r\n')])
        run = self.rexx(f"r = {connect_expr(peer.port)}\n"
                        "call emit 'classic', VelkoSendCommand('DELE 1')\n"
                        "call VelkoOption 'TEXTS', 'READABLE'\n"
                        "call emit 'readable', VelkoSendCommand('DELE 1')\n")
        self.assertEqual(run.value('classic'), b'-ERR-one-two')
        self.assertEqual(run.value('readable'), b'-ERR one two')
        self.finished(peer)


class LoginTexts(E2ECase):
    TIMESTAMP = b'<1896.697170952@dbc.mtview.ca.us>'
    CASES = [
        # (name, AUTH, the peer's login steps, the text's label and quoted reply)
        ('greeting refused', 'USER', [send(b'-ERR busy\r\n')],
         'POP server refused connection', '-ERR busy'),
        ('USER refused', 'USER', pop3_login(user_reply=b'-ERR no such user')[:-2],
         'user id not accepted', '-ERR no such user'),
        ('PASS refused', 'USER', pop3_login(pass_reply=b'-ERR [AUTH] failed.'),
         'password not accepted', '-ERR [AUTH] failed.'),
        ('AUTH PLAIN refused', 'PLAIN', [send(b'+OK ready\r\n'), read_line(), send(b'-ERR no\r\n')],
         'AUTH PLAIN not accepted', '-ERR no'),
        ('APOP refused', 'APOP', [send(b'+OK ready ' + TIMESTAMP + b'\r\n'), read_line(),
                                  send(b'-ERR wrong digest\r\n')],
         'APOP not accepted', '-ERR wrong digest'),
    ]

    def login_text(self, form, auth, steps):
        peer = self.peer(steps)
        run = self.rexx(f"call VelkoOption 'TEXTS', '{form}'\n"
                        f"call VelkoOption 'AUTH', '{auth}'\n"
                        f"call emit 'login', {connect_expr(peer.port)}\n")
        return run.value('login')

    def test_classic_login_texts(self):
        for name, auth, steps, label, reply in self.CASES:
            with self.subTest(name):
                text = '-err %s: %s' % (label, reply)
                self.assertEqual(self.login_text('CLASSIC', auth, steps),
                                 text.replace(' ', '-').encode())

    # READABLE hands the labels of the login failures back with their spaces:
    # '-err password not accepted: -ERR [AUTH] failed.'
    def test_readable_login_texts(self):
        for name, auth, steps, label, reply in self.CASES:
            with self.subTest(name):
                self.assertEqual(self.login_text('READABLE', auth, steps),
                                 ('-err %s: %s' % (label, reply)).encode())


class TextsAfterFailedStarts(E2ECase):
    """Where a failure has a likely cause the script can mend, READABLE names it;
    CLASSIC stays byte for byte what it was."""

    def run_both(self, steps, body):
        runs = {}
        for form in ('CLASSIC', 'READABLE'):
            peer = self.peer(steps)
            runs[form] = self.rexx(f"call VelkoOption 'TEXTS', '{form}'\n"
                                   "call VelkoOption 'REPLYTIMEOUT', 1\n"
                                   "call VelkoOption 'CONNECTTIMEOUT', 1\n"
                                   + body.format(connect=connect_expr(peer.port)))
            peer.stop()
        return runs['CLASSIC'], runs['READABLE']

    def test_texts(self):
        cases = [
            # (name, the peer's steps, REXX lines, tag, classic, words READABLE holds)
            # A port that wants TLS from the first byte waits for a ClientHello and
            # says nothing: the reply limit ends the connect.
            ('plain POP3 on a TLS port', [], "call emit 'r', {connect}\n", 'r',
             b'-err-Recv-timed-out-(1000)\0', (b'SECURITY', b'TLS')),
            # After a failed TLS start no socket is left.
            ('VelkoCloseSocket after a failed TLS start', [send(b'+OK plain\r\n')],
             "call VelkoOption 'SECURITY', 'TLS'\n"
             "call emit 'login', {connect}\n"
             "call emit 'r', VelkoCloseSocket()\n", 'r',
             b'-err-soclose-failed-(error-code-9,-socket-ffffffff)\0', (b'-err no socket to close',)),
        ]
        for name, steps, body, tag, classic, words in cases:
            with self.subTest(name):
                run_classic, run_readable = self.run_both(steps, body)
                self.assertEqual(run_classic.value(tag), classic)
                readable = run_readable.value(tag)
                for word in words:
                    self.assertIn(word, readable)
                if words[0].startswith(b'-err'):
                    self.assertTrue(readable.startswith(words[0]), readable)




class ConnectFailureTexts(E2ECase):
    """A failed connect: CLASSIC keeps its old texts byte for byte; READABLE names
    the reason, the host and the port."""

    def test_refused_and_unknown_host(self):
        import socket
        with socket.socket() as s:      # a port nobody listens on
            s.bind(('127.0.0.1', 0))
            port = s.getsockname()[1]
        cases = [
            # (host, classic, what READABLE says)
            ('127.0.0.1', b'-err-Failed-to-Connect-with-127.0.0.1\0',
             b'-err cannot connect to 127.0.0.1 port %d: connection refused' % port),
            ('no-such-host.invalid', b'-err-no-such-host.invalid-is-not-reachable\0',
             b'-err cannot connect to no-such-host.invalid port %d: host name not found' % port),
        ]
        for host, classic, readable in cases:
            with self.subTest(host):
                run = self.rexx(f"call emit 'classic', VelkoConnect('{host}', {port}, 'u', 'p')\n"
                                "call VelkoOption 'TEXTS', 'READABLE'\n"
                                f"call emit 'readable', VelkoConnect('{host}', {port}, 'u', 'p')\n")
                self.assertEqual(run.value('classic'), classic)
                self.assertEqual(run.value('readable'), readable)

    def test_plain_text_to_a_tls_port_is_refused_at_once(self):
        # Nothing listens there: the refusal comes before any connect, in both forms,
        # and names the option that mends it; with SECURITY TLS the connect is tried.
        cases = [
            ('VelkoConnect', 995), ('VelkoConnect', 465),
            ('VelkoSmtpConnect', 465), ('VelkoSmtpConnect', 995),
        ]
        for function, port in cases:
            with self.subTest(function=function, port=port):
                call = f"{function}('127.0.0.1', {port}, 'u', 'p')"
                run = self.rexx(f"call emit 'classic', {call}\n"
                                "call VelkoOption 'TEXTS', 'READABLE'\n"
                                f"call emit 'readable', {call}\n"
                                "call VelkoOption 'SECURITY', 'TLS'\n"
                                "call VelkoOption 'CONNECTTIMEOUT', 1\n"
                                f"call emit 'tls', {call}\n")
                text = ("-err port %d expects TLS from the first byte: "
                        "set VelkoOption('SECURITY','TLS')" % port).encode()
                self.assertEqual(run.value('classic'), text.replace(b' ', b'-') + b'\0')
                self.assertEqual(run.value('readable'), text)
                # Tried now (nothing listens here, or whatever does is no server of ours).
                self.assertTrue(run.value('tls').startswith(b'-err '), run.value('tls'))
                self.assertNotIn(b'expects TLS', run.value('tls'))


if __name__ == '__main__':
    unittest.main()
