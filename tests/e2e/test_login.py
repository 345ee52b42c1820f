"""VelkoConnect against the scripted peer: the greeting, the CAPA asked first (none with
PIPELINING OFF), USER and PASS, their refusals with the exact texts handed back, port
and host handling, arguments refused before anything goes on the wire, and connecting
again."""

import unittest

from e2e_case import E2ECase, HOST, connect_expr, login_wire
from peer import CAPA_REFUSED, capa_refused, close, free_port, pop3_login, read_line, read_to_eof, send
from rexx import rx

# What the client sends up to a login that ends at USER: CAPA, then USER.
CAPA_USER = b'CAPA\r\nUSER alice\r\n'


class Login(E2ECase):
    def connect(self, script, options='', **connect_args):
        peer = self.peer(script)
        # A short reply limit: a client that waits for a reply the peer never sends
        # fails soon.
        run = self.rexx("call VelkoOption 'REPLYTIMEOUT', 2\n" + options +
                        f"call emit 'r', {connect_expr(peer.port, **connect_args)}")
        return run.value('r'), peer

    def test_success_hands_back_the_reply_to_pass(self):
        cases = [
            # (name, options, CAPA's answer, what the client sent)
            ('PIPELINING AUTO asks CAPA first', '', CAPA_REFUSED, login_wire()),
            # The login as it was before CAPA came first, for a server that needs it.
            ('PIPELINING OFF asks no CAPA', "call VelkoOption 'PIPELINING', 'OFF'\n", None,
             b'USER alice\r\nPASS secret\r\n'),
        ]
        for name, options, capa_reply, wire in cases:
            with self.subTest(name):
                result, peer = self.connect(pop3_login(b'+OK POP3 ready', b'+OK', b'+OK maildrop ready',
                                                       capa_reply=capa_reply), options)
                self.assertEqual(result, b'+OK maildrop ready')
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, wire)

    def test_login_replies_judged_by_a_leading_plus(self):
        # A greeting that begins with '+OK', and any login reply that begins with '+',
        # is acceptance; the last reply is handed back unchanged, spaces too.
        result, peer = self.connect(pop3_login(b'+OK hello there', b'+ok', b'+ 2 messages (320 octets)'))
        self.assertEqual(result, b'+ 2 messages (320 octets)')
        self.assertEqual(self.finished(peer)[0].received, login_wire())

    def test_refusals(self):
        long_greeting = b'-ERR ' + b'x' * 2000
        cases = [
            # (name, peer script, result, what the client sent)
            ('greeting refused', [send(b'-ERR busy\r\n')],
             b'-err-POP-server-refused-connection:--ERR-busy', b''),
            ('long greeting quoted up to 1,023 characters', [send(long_greeting + b'\r\n')],
             # quoted once by the login (1,023 characters of the greeting), then the
             # whole message again by the hand-back's "-err " prefix
             b'-err-' + (b'POP-server-refused-connection:--ERR-' + b'x' * 2000)[:1023], b''),
            ('user refused', pop3_login(user_reply=b'-ERR no such user')[:-2],
             b'-err-user-id-not-accepted:--ERR-no-such-user', CAPA_USER),
            ('password refused', pop3_login(pass_reply=b'-ERR [AUTH] Authentication failed.'),
             b'-err-password-not-accepted:--ERR-[AUTH]-Authentication-failed.', login_wire()),
            # Only a reply that begins with '+' lets the login go on: an SMTP server's
            # greeting or error is a refusal.
            ('an SMTP greeting', [send(b'220 mx ESMTP\r\n')],
             b'-err-POP-server-refused-connection:-220-mx-ESMTP', b''),
            ('USER answered by an SMTP error',
             pop3_login(user_reply=b'502 5.5.2 Error: command not recognized')[:-2],
             b'-err-user-id-not-accepted:-502-5.5.2-Error:-command-not-recognized',
             CAPA_USER),
            ('PASS answered by an SMTP error',
             pop3_login(pass_reply=b'502 5.5.2 Error: command not recognized'),
             b'-err-password-not-accepted:-502-5.5.2-Error:-command-not-recognized', login_wire()),
            ('closed before the greeting', [close()],
             b'-err-Connection-closed-by-server\0', b''),
            ('closed instead of answering USER', [send(b'+OK\r\n')] + capa_refused() + [read_line(), close()],
             b'-err-user-id-not-accepted:--err-Connection-closed-by-server', CAPA_USER),
            ('closed instead of answering PASS',
             [send(b'+OK\r\n')] + capa_refused() + [read_line(), send(b'+OK\r\n'), read_line(), close()],
             b'-err-password-not-accepted:--err-Connection-closed-by-server', login_wire()),
        ]
        for name, script, expected, wire in cases:
            with self.subTest(name):
                result, peer = self.connect(script)
                self.assertEqual(result, expected)
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, wire)

    def test_greeting_in_pieces(self):
        # The CR in one read, the LF in the next; the line is what came before the CR.
        from peer import pause
        script = [send(b'+OK re'), pause(150), send(b'ady\r'), pause(150), send(b'\n')] + \
            pop3_login()[1:]
        result, peer = self.connect(script)
        self.assertEqual(result, b'+OK maildrop ready')
        self.assertEqual(self.finished(peer)[0].received, login_wire())


class PortsAndHosts(E2ECase):
    def login_on(self, port_text, host=HOST, peer_port=0):
        peer = self.peer(pop3_login(), port=peer_port)
        text = port_text(peer.port) if callable(port_text) else port_text
        run = self.rexx(f"call emit 'r', {connect_expr(text, host=host)}")
        return run.value('r'), peer

    def test_port_text_converted_like_atoi_low_16_bits(self):
        cases = {
            'plain': lambda p: str(p),
            'leading blanks, trailing text': lambda p: f'  {p}abc',
            'plus sign': lambda p: f'+{p}',
            'above 65535 wraps': lambda p: str(p + 65536),
            'negative wraps': lambda p: str(p - 65536),
            'tab before, blank after': lambda p: f'\t{p} 7',
        }
        for name, port_text in cases.items():
            with self.subTest(name):
                result, peer = self.login_on(port_text)
                self.assertEqual(result, b'+OK maildrop ready')
                self.assertEqual(self.finished(peer)[0].received, login_wire())

    def test_minus_one_is_port_65535(self):
        try:
            result, peer = self.login_on('-1', peer_port=65535)
        except OSError:
            self.skipTest('port 65535 is in use')
        self.assertEqual(result, b'+OK maildrop ready')
        self.assertEqual(self.finished(peer)[0].received, login_wire())

    def test_host_name_resolved(self):
        result, peer = self.login_on(lambda p: str(p), host='localhost')
        self.assertEqual(result, b'+OK maildrop ready')
        self.assertEqual(self.finished(peer)[0].received, login_wire())

    def test_connect_failures(self):
        refused = free_port()
        cases = [
            ('no digits: port 0', HOST, 'abc', b'-err-Failed-to-Connect-with-127.0.0.1\0'),
            ('nothing listens', HOST, str(refused), b'-err-Failed-to-Connect-with-127.0.0.1\0'),
            ('name not resolved', 'no..such..host', '110', b'-err-no..such..host-is-not-reachable\0'),
            ('name not resolved, with blanks', 'no..such host', '110',
             b'-err-no..such-host-is-not-reachable\0'),
        ]
        body = '\n'.join(f"call emit 'c{i}', {connect_expr(port, host=host)}"
                         for i, (_, host, port, _) in enumerate(cases))
        run = self.rexx(body)
        for i, (name, _, _, expected) in enumerate(cases):
            with self.subTest(name):
                self.assertEqual(run.value(f'c{i}'), expected)


class RefusedBeforeConnecting(E2ECase):
    """Arguments that cannot go on the wire as one line are refused before any
    connection is made."""

    def test_line_breaks_and_lengths(self):
        limit = 65528   # 'USER ' + name + CR LF + NUL fill the 65,536-byte buffer
        cases = [
            ('CR LF in user', "'al' || '0d0a'x || 'ice'", "'secret'", '-err-user-name-holds-a-line-break'),
            ('LF in user', "'alice' || '0a'x", "'secret'", '-err-user-name-holds-a-line-break'),
            ('CR in user', "'al' || '0d'x || 'ice'", "'secret'", '-err-user-name-holds-a-line-break'),
            ('LF in password', "'alice'", "'sec' || '0a'x || 'ret'", '-err-password-holds-a-line-break'),
            ('CR in password', "'alice'", "'secret' || '0d'x", '-err-password-holds-a-line-break'),
            ('both: user first', "'a' || '0a'x", "'b' || '0a'x", '-err-user-name-holds-a-line-break'),
            ('user too long', f"copies('u', {limit + 1})", "'p'", '-err-user-name-too-long'),
            ('password too long', "'u'", f"copies('p', {limit + 1})", '-err-password-too-long'),
        ]
        peer = self.peer(pop3_login())
        port = rx(str(peer.port))
        body = '\n'.join(f"call emit 'c{i}', VelkoConnect('127.0.0.1', {port}, {user}, {pw})"
                         for i, (_, user, pw, _) in enumerate(cases))
        body += f"\ncall emit 'host', VelkoConnect(copies('h', 65504), {port}, 'u', 'p')"
        run = self.rexx(body)
        for i, (name, _, _, expected) in enumerate(cases):
            with self.subTest(name):
                self.assertEqual(run.value(f'c{i}'), expected.encode() + b'\0')
        self.assertEqual(run.value('host'), b'-err-host-name-too-long\0')
        self.assertFalse(peer.wait(1.0))
        self.assertEqual(peer.connections, [], 'a refused login still connected')

    def test_longest_user_and_password_go_out_whole(self):
        limit = 65528
        script = [send(b'+OK\r\n')] + capa_refused() + \
            [read_line(), send(b'+OK\r\n'), read_line(), send(b'+OK in\r\n')]
        peer = self.peer(script)
        run = self.rexx(f"call emit 'r', VelkoConnect('127.0.0.1', {rx(str(peer.port))}, "
                        f"copies('u', {limit}), copies('p', {limit}))")
        self.assertEqual(run.value('r'), b'+OK in')
        [conn] = self.finished(peer)
        self.assertEqual(conn.received,
                         b'CAPA\r\nUSER ' + b'u' * limit + b'\r\nPASS ' + b'p' * limit + b'\r\n')

    def test_host_just_within_the_limit_is_tried(self):
        # 65,503 characters still fit into "-err ... is not reachable" with the NUL.
        run = self.rexx("call emit 'r', VelkoConnect(copies('h', 65503), '110', 'u', 'p')")
        self.assertEqual(run.value('r'), b'-err-' + b'h' * 65503 + b'-is-not-reachable\0')


class Reconnect(E2ECase):
    def test_new_connect_closes_the_earlier_socket(self):
        first = pop3_login(pass_reply=b'+OK first') + [read_to_eof()]
        second = pop3_login(pass_reply=b'+OK second') + [read_line(), send(b'+OK from second\r\n')]
        peer = self.peer(first, second)
        run = self.rexx(f"""
            call emit 'c1', {connect_expr(peer.port)}
            call emit 'c2', {connect_expr(peer.port, user='bob', password='pw')}
            call emit 'noop', VelkoSendCommand('NOOP')
        """)
        self.assertEqual(run.value('c1'), b'+OK first')
        self.assertEqual(run.value('c2'), b'+OK second')
        self.assertEqual(run.value('noop'), b'+OK from second')
        c1, c2 = self.finished(peer)
        self.assertEqual(c1.received, login_wire())
        self.assertTrue(c1.eof, 'the first socket was not closed')
        self.assertEqual(c2.received, login_wire('bob', 'pw') + b'NOOP\r\n')

    def test_connect_again_after_disconnect_and_after_a_failed_connect(self):
        first = pop3_login() + [read_line(), send(b'+OK bye\r\n'), read_to_eof()]
        second = pop3_login(pass_reply=b'+OK again') + [read_line(), send(b'+OK 0 0\r\n')]
        peer = self.peer(first, second)
        run = self.rexx(f"""
            call emit 'c1', {connect_expr(peer.port)}
            call emit 'quit', VelkoDisconnect()
            call emit 'bad', {connect_expr(free_port())}
            call emit 'c2', {connect_expr(peer.port)}
            call emit 'stat', VelkoSendCommand('STAT')
        """)
        self.assertEqual(run.value('c1'), b'+OK maildrop ready')
        self.assertEqual(run.value('quit'), b'1')
        self.assertEqual(run.value('bad'), b'-err-Failed-to-Connect-with-127.0.0.1\0')
        self.assertEqual(run.value('c2'), b'+OK again')
        self.assertEqual(run.value('stat'), b'+OK 0 0')
        c1, c2 = self.finished(peer)
        self.assertEqual(c1.received, login_wire() + b'QUIT\r\n')
        self.assertEqual(c2.received, login_wire() + b'STAT\r\n')


if __name__ == '__main__':
    unittest.main()
