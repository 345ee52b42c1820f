"""How VelkoConnect and VelkoSmtpConnect reach a server, against scripted peers: a
SOCKS5 proxy played byte by byte (the CONNECT carries the name for the proxy to
resolve; a refusal, a stall past the connect limit, garbage, a wanted login), the
proxy's password never in the trace, SOURCEIP seen by the peer as the client's
address, and the values VelkoOption refuses."""

import os
import tempfile
import unittest

from e2e_case import HOST, E2ECase, connect_expr, login_wire
from peer import close, pause, pop3_login, read_exact, read_line, send
from rexx import SYNTAX_40, rx, try_call

GREETING = b'\x05\x01\x00'
LOGIN_GREETING = b'\x05\x02\x00\x02'
NO_LOGIN = b'\x05\x00'
CONNECTED = b'\x05\x00\x00\x01\x7f\x00\x00\x01\x9c\x40'


def connect_request(name, port):
    return b'\x05\x01\x00\x03' + bytes([len(name)]) + name + port.to_bytes(2, 'big')


def handed_back(text):
    """A library message as the classic hand-back gives it: spaces as '-', a NUL."""
    return text.replace(' ', '-').encode() + b'\0'


def proxy_option(url):
    return f"call VelkoOption 'PROXY', {rx(url)}\n"


class Proxy(E2ECase):
    def through(self, proxy_steps, url=None, smtp=False, before=''):
        """Runs a connect to mx.example.test port 110 through the peer as proxy."""
        peer = self.peer(proxy_steps)
        url = url or 'socks5://127.0.0.1:%d' % peer.port
        call = ('VelkoSmtpConnect(%s, 587, \'\', \'\')' % rx('mx.example.test') if smtp
                else connect_expr(110, host='mx.example.test'))
        run = self.rexx(before + proxy_option(url) + "call time 'R'\n"
                        f"call emit 'login', {call}\n"
                        "call emit 'elapsed', time('E')\n")
        return run, peer

    def test_pop3_through_the_tunnel_with_the_name_for_the_proxy(self):
        steps = [read_exact(3), send(NO_LOGIN), read_exact(4 + 1 + 15 + 2),
                 # The reply and the greeting in one write: the greeting is the server's.
                 send(CONNECTED + b'+OK ready\r\n')] + pop3_login()[1:]
        run, peer = self.through(steps)
        self.assertEqual(run.value('login'), b'+OK maildrop ready')
        received = self.finished(peer)[0].received
        self.assertEqual(received[:3], GREETING)
        self.assertEqual(received[3:25], connect_request(b'mx.example.test', 110))
        self.assertEqual(received[25:], login_wire())

    def test_smtp_through_the_tunnel(self):
        steps = [read_exact(3), send(NO_LOGIN), read_exact(4 + 1 + 15 + 2), send(CONNECTED),
                 send(b'220 mx ESMTP\r\n'), read_line(), send(b'250 mx\r\n')]
        run, peer = self.through(steps, smtp=True)
        self.assertEqual(run.value('login'), b'250 mx')
        received = self.finished(peer)[0].received
        self.assertEqual(received[3:25], connect_request(b'mx.example.test', 587))
        self.assertTrue(received[25:].startswith(b'EHLO '), received)

    def test_login_to_the_proxy_and_its_password_never_traced(self):
        with tempfile.TemporaryDirectory(prefix='velkox-reach-') as folder:
            trace = os.path.join(folder, 'trace')
            steps = [read_exact(4), send(b'\x05\x02'), read_exact(1 + 1 + 6 + 1 + 9),
                     send(b'\x01\x00'), read_exact(22), send(CONNECTED)] + pop3_login()
            peer = self.peer(steps)
            url = 'socks5://sockme:s%%40cret-pw@127.0.0.1:%d' % peer.port
            run = self.rexx(f"call VelkoOption 'TRACE', {rx(trace)}\n" + proxy_option(url) +
                            f"call emit 'login', {connect_expr(110, host='mx.example.test')}\n")
            self.assertEqual(run.value('login'), b'+OK maildrop ready')
            received = self.finished(peer)[0].received
            self.assertEqual(received[:4], LOGIN_GREETING)
            self.assertEqual(received[4:22], b'\x01\x06sockme\x09s@cret-pw')
            with open(trace, 'rb') as f:
                text = f.read()
        self.assertNotIn(b's@cret', text)
        self.assertNotIn(b's%40cret', text)
        self.assertIn(b'*: connected to the SOCKS5 proxy 127.0.0.1 port %d' % peer.port, text)
        self.assertIn(b'*: SOCKS5 proxy 127.0.0.1 port %d: login as sockme, password ********' % peer.port, text)
        self.assertIn(b'*: SOCKS5 proxy 127.0.0.1 port %d connected to mx.example.test port 110, '
                      b'the name resolved by the proxy' % peer.port, text)

    def test_hostile_proxies(self):
        cases = [
            # (name, steps after the greeting is read, connect limit, expected text)
            ('refuses', [send(NO_LOGIN), read_exact(22), send(b'\x05\x05\x00\x01\0\0\0\0\0\0')], 30,
             'cannot reach mx.example.test port 110: connection refused by the destination'),
            ('answers garbage', [send(b'HTTP/1.1 400 Bad Request\r\n\r\n')], 30,
             'answered with something other than SOCKS5'),
            ('stalls after the greeting', [pause(4000)], 2, 'timed out (2000)'),
            ('stalls after the CONNECT', [send(NO_LOGIN), read_exact(22), pause(4000)], 2,
             'timed out (2000)'),
            ('wants a login', [send(b'\x05\xff')], 30,
             'wants a user name and password (socks5://user:password@host:port)'),
            ('closes', [close()], 30, 'closed the connection'),
        ]
        for name, steps, limit, expected in cases:
            with self.subTest(name):
                run, peer = self.through([read_exact(3)] + steps,
                                         before=f"call VelkoOption 'CONNECTTIMEOUT', {limit}\n")
                self.assertEqual(run.value('login'),
                                 handed_back('-err SOCKS5 proxy 127.0.0.1 port %d %s' % (peer.port, expected)))
                self.assertLess(float(run.value('elapsed')), limit + 2)
                peer.stop()
                self.assertNotIn(b'USER', peer.connections[0].received)

    def test_no_proxy_listening(self):
        peer = self.peer()      # a port nobody accepts on once the peer is gone
        port = peer.port
        peer.stop()
        run = self.rexx(proxy_option('socks5://127.0.0.1:%d' % port) +
                        "call VelkoOption 'TEXTS', 'READABLE'\n"
                        f"call emit 'login', {connect_expr(110, host='mx.example.test')}\n")
        self.assertEqual(run.value('login'),
                         b'-err cannot connect to the SOCKS5 proxy 127.0.0.1 port %d: connection refused' % port)


class SourceAddress(E2ECase):
    def test_the_peer_sees_the_source_address(self):
        peer = self.peer(pop3_login())
        run = self.rexx("call VelkoOption 'SOURCEIP', '127.0.0.2'\n"
                        f"call emit 'login', {connect_expr(peer.port)}\n")
        self.assertEqual(run.value('login'), b'+OK maildrop ready')
        self.assertEqual(self.finished(peer)[0].client_address, '127.0.0.2')

    def test_an_address_not_of_this_machine_is_named(self):
        peer = self.peer()
        cases = [
            ('192.0.2.1', 'Cannot assign requested address'),
            ('::1', 'Address family not supported by protocol'),
        ]
        for source, reason in cases:
            with self.subTest(source):
                run = self.rexx(f"call VelkoOption 'SOURCEIP', {rx(source)}\n"
                                "call VelkoOption 'TEXTS', 'READABLE'\n"
                                f"call emit 'login', {connect_expr(peer.port)}\n")
                self.assertEqual(run.value('login'),
                                 ('-err cannot connect to %s port %d from source address %s: %s'
                                  % (HOST, peer.port, source, reason)).encode())


class Options(E2ECase):
    def test_values_refused_with_error_40_and_kept(self):
        good = {'TLSFINGERPRINT': 'sha256:' + ':'.join(['ab'] * 32), 'TLSNAME': 'mx.example.test',
                'TLSVERSION': '1.3', 'CERTFILE': '/c.pem', 'KEYFILE': '/k.pem',
                'PROXY': 'socks5://127.0.0.1:1080', 'SOURCEIP': '127.0.0.2'}
        bad = {'TLSFINGERPRINT': 'AB:CD', 'TLSNAME': 'two words', 'TLSVERSION': '1.0',
               'PROXY': 'http://127.0.0.1:3128', 'SOURCEIP': 'localhost'}
        script = ''
        for name, value in good.items():
            script += f"call emit '{name}.default', VelkoOption('{name}')\n"
            script += f"call VelkoOption '{name}', {rx(value)}\n"
            if name in bad:
                script += f"call emit '{name}.bad', " + try_call(f"VelkoOption('{name}', {rx(bad[name])})") + "\n"
            script += f"call emit '{name}.now', VelkoOption('{name}')\n"
        run = self.rexx(script)
        for name, value in good.items():
            with self.subTest(name):
                self.assertEqual(run.value(name + '.default'), b'1.2' if name == 'TLSVERSION' else b'')
                if name in bad:
                    self.assertEqual(run.value(name + '.bad'), SYNTAX_40)
                self.assertEqual(run.value(name + '.now'), value.encode())


if __name__ == '__main__':
    unittest.main()
