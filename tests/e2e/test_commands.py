"""Commands after login against the scripted peer: VelkoSendCommand and its reply
line, VelkoSendCommandNoWait with VelkoRecvData, VelkoDisconnect and VelkoCloseSocket,
and what each hands back when the socket or the server is gone."""

import errno
import unittest

from e2e_case import RECV_ALL, E2ECase, connect_expr, login_wire
from peer import close, pause, pop3_login, read_line, read_to_eof, send


class SessionCase(E2ECase):
    def session(self, steps, body):
        """Logs in on a peer that plays the login and then `steps`, then runs `body`,
        in which recv_all can be called."""
        peer = self.peer(pop3_login() + list(steps))
        run = self.rexx(f"if {connect_expr(peer.port)} <> '+OK maildrop ready' then exit 3\n"
                        + body + '\nexit 0\n' + RECV_ALL)
        return run, peer


class Commands(SessionCase):
    def test_reply_lines_handed_back(self):
        long_line = b'+OK ' + bytes(range(0x21, 0x7f)) * 40
        cases = [
            # (name, bytes the peer sends, result)
            ('plain', b'+OK 2 320\r\n', b'+OK 2 320'),
            ('bare', b'+OK\r\n', b'+OK'),
            ('refusal: spaces become dashes, no NUL', b'-ERR no such message\r\n',
             b'-ERR-no-such-message'),
            ('refusal with runs of spaces', b'-ERR  two  spaces \r\n', b'-ERR--two--spaces-'),
            ('lone LF ends lines too', b'+OK one\nsecond\n', b'+OK one'),
            ('acceptance keeps its spaces', b'+OK a b  c\r\n', b'+OK a b  c'),
            ('254 characters', b'+' + b'a' * 253 + b'\r\n', b'+' + b'a' * 253),
            ('255 characters', b'+' + b'b' * 254 + b'\r\n', b'+' + b'b' * 254),
            ('256 characters', b'+' + b'c' * 255 + b'\r\n', b'+' + b'c' * 255),
            ('long line', long_line + b'\r\n', long_line),
            ('long refusal', b'-ERR ' + b'x y ' * 500 + b'\r\n', b'-ERR-' + b'x-y-' * 500),
            # the line and its CR LF fill the buffer but for the NUL
            ('longest line that fits', b'+' + b'd' * 65532 + b'\r\n', b'+' + b'd' * 65532),
            ('one character more', b'+' + b'd' * 65533 + b'\r\n', b'-err-Reply-line-too-long\0'),
        ]
        for name, reply, expected in cases:
            with self.subTest(name):
                run, peer = self.session([read_line(), send(reply)],
                                         "call emit 'r', VelkoSendCommand('STAT')")
                self.assertEqual(run.value('r'), expected)
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, login_wire() + b'STAT\r\n')

    def test_reply_in_pieces(self):
        run, peer = self.session(
            [read_line(), send(b'+OK 2'), pause(150), send(b' 320\r'), pause(150), send(b'\n')],
            "call emit 'r', VelkoSendCommand('STAT')")
        self.assertEqual(run.value('r'), b'+OK 2 320')
        self.finished(peer)

    def test_reply_line_filling_the_buffer(self):
        run, peer = self.session([read_line(), send(b'+' + b'z' * 70000)],
                                 "call emit 'r', VelkoSendCommand('STAT')")
        self.assertEqual(run.value('r'), b'-err-Reply-line-too-long\0')

    def test_retr_through_send_command_gives_the_first_line_only(self):
        message = b'+OK 44 octets\r\nSubject: hi\r\n\r\n-ERR is body text\r\n.\r\n'
        run, peer = self.session(
            [read_line(), send(message), read_line(), send(b'+OK\r\n')],
            "call emit 'retr', VelkoSendCommand('RETR 1')\n"
            "call emit 'noop', VelkoSendCommand('NOOP')")
        self.assertEqual(run.value('retr'), b'+OK 44 octets')
        # The rest of the message came in the same read and is gone.
        self.assertEqual(run.value('noop'), b'+OK')
        self.assertEqual(self.finished(peer)[0].received, login_wire() + b'RETR 1\r\nNOOP\r\n')

    def test_command_length_limit(self):
        longest = 65533     # with CR LF and NUL it fills the 65,536-byte buffer
        run, peer = self.session(
            [read_line(), send(b'+OK long\r\n'), read_line()],
            f"call emit 'fits', VelkoSendCommand(copies('N', {longest}))\n"
            f"call emit 'long', VelkoSendCommand(copies('N', {longest + 1}))\n"
            f"call emit 'long_nowait', VelkoSendCommandNoWait(copies('N', {longest + 1}))\n"
            "call emit 'empty', VelkoSendCommandNoWait('')")
        self.assertEqual(run.value('fits'), b'+OK long')
        self.assertEqual(run.value('long'), b'-err-command-too-long\0')
        self.assertEqual(run.value('long_nowait'), b'-err-command-too-long\0')
        self.assertEqual(run.value('empty'), b'1')
        [conn] = self.finished(peer)
        self.assertEqual(conn.received, login_wire() + b'N' * longest + b'\r\n' + b'\r\n')

    def test_server_closing(self):
        cases = [
            ('while a reply is awaited', [read_line(), close()], 'VelkoSendCommand("NOOP")',
             b'-err-Connection-closed-by-server\0'),
            ('before the command', [close()], 'VelkoSendCommand("NOOP")',
             b'-err-Connection-closed-by-server\0'),
            ('raw receive', [close()], 'VelkoRecvData()', b''),
            ('raw receive after a command', [read_line(), close()],
             'VelkoSendCommandNoWait("LIST") || "," || VelkoRecvData()', b'1,'),
            ('QUIT unanswered', [read_line(), close()], 'VelkoDisconnect()',
             b'-err-Connection-closed-by-server\0'),
        ]
        for name, steps, expr, expected in cases:
            with self.subTest(name):
                run, peer = self.session(steps, f"call emit 'r', {expr}")
                self.assertEqual(run.value('r'), expected)

    def test_server_closed_then_receive_and_command(self):
        run, peer = self.session([close()],
                                 "call emit 'recv', VelkoRecvData()\n"
                                 "call emit 'cmd', VelkoSendCommand('NOOP')")
        self.assertEqual(run.value('recv'), b'')
        self.assertEqual(run.value('cmd'), b'-err-Connection-closed-by-server\0')


class RawReceive(SessionCase):
    def test_list_with_nowait_and_recvdata(self):
        listing = b'+OK 2 messages (320 octets)\r\n1 120\r\n2 200\r\n.\r\n'
        run, peer = self.session(
            [read_line(), send(listing)],
            "call emit 'nowait', VelkoSendCommandNoWait('LIST')\n"
            f"call emit 'all', recv_all('list', {len(listing)}, 5)")
        self.assertEqual(run.value('nowait'), b'1')
        self.assertEqual(run.value('all'), listing)
        self.assertEqual(self.finished(peer)[0].received, login_wire() + b'LIST\r\n')

    def test_reply_in_pieces_needs_several_calls(self):
        first, second = b'+OK 1 messages\r\n1 1', b'20\r\n.\r\n'
        run, peer = self.session(
            [read_line(), send(first), pause(500), send(second)],
            "call VelkoSendCommandNoWait 'LIST'\n"
            f"call emit 'all', recv_all('list', {len(first + second)}, 5)")
        self.assertEqual(run.value('all'), first + second)
        self.assertEqual(run.value('list.1'), first)
        self.assertEqual(run.value('list.2'), second)

    def test_bytes_pass_unchanged_across_the_caller_buffer_size(self):
        pattern = b'-ERR x y\r\n\0 - \r\r\n' + bytes(range(256))
        for size in (1, 2, 255, 256, 257, 1000, 20000):
            data = (pattern * (size // len(pattern) + 1))[:size]
            with self.subTest(size=size):
                run, peer = self.session(
                    [read_line(), send(data), close()],
                    "call VelkoSendCommandNoWait 'RETR 1'\n"
                    f"call emit 'all', recv_all('r', {size}, 5)\n"
                    "call emit 'after', VelkoRecvData()")
                self.assertEqual(run.value('all'), data)
                # Nothing is handed back twice: once the sent bytes are in and the
                # server has closed, the next call gives nothing.
                self.assertEqual(run.value('after'), b'')

    def test_refusal_line_handed_back_raw(self):
        run, peer = self.session(
            [read_line(), send(b'-ERR no such message\r\n')],
            "call VelkoSendCommandNoWait 'RETR 9'\n"
            "call emit 'raw', VelkoRecvData()")
        self.assertEqual(run.value('raw'), b'-ERR no such message\r\n')

    def test_more_than_the_connection_buffer_takes_several_calls(self):
        data = bytes(range(256)) * 300      # 76,800 bytes
        run, peer = self.session(
            [read_line(), send(data)],
            "call VelkoSendCommandNoWait 'RETR 1'\n"
            f"call emit 'all', recv_all('r', {len(data)}, 20)")
        self.assertEqual(run.value('all'), data)
        calls = int(run.value('r.calls'))
        self.assertGreaterEqual(calls, 2)
        for n in range(1, calls + 1):
            self.assertLessEqual(len(run.value(f'r.{n}')), 65536)


class Disconnect(SessionCase):
    def closed_text(self, what):
        return f'-err-{what}-failed-(error-code-{errno.EBADF},-socket-ffffffff)'.encode() + b'\0'

    def test_quit_accepted(self):
        run, peer = self.session(
            [read_line(), send(b'+OK bye\r\n'), read_to_eof()],
            "call emit 'quit', VelkoDisconnect()\n"
            "call emit 'cmd', VelkoSendCommand('NOOP')\n"
            "call emit 'nowait', VelkoSendCommandNoWait('NOOP')\n"
            "call emit 'recv', VelkoRecvData()\n"
            "call emit 'close', VelkoCloseSocket()")
        self.assertEqual(run.value('quit'), b'1')
        self.assertEqual(run.value('cmd'), b'-err-Send-failed\0')
        self.assertEqual(run.value('nowait'), b'-err-Send-failed\0')
        self.assertEqual(run.value('recv'), self.closed_text('ioctl'))
        self.assertEqual(run.value('close'), self.closed_text('soclose'))
        [conn] = self.finished(peer)
        self.assertEqual(conn.received, login_wire() + b'QUIT\r\n')
        self.assertTrue(conn.eof)

    def test_quit_refused_hands_back_the_refusal_and_closes(self):
        run, peer = self.session(
            [read_line(), send(b'-ERR some deleted messages not removed\r\n'), read_to_eof()],
            "call emit 'quit', VelkoDisconnect()\n"
            "call emit 'close', VelkoCloseSocket()")
        self.assertEqual(run.value('quit'), b'-ERR-some-deleted-messages-not-removed')
        self.assertEqual(run.value('close'), self.closed_text('soclose'))
        [conn] = self.finished(peer)
        self.assertEqual(conn.received, login_wire() + b'QUIT\r\n')
        self.assertTrue(conn.eof)

    def test_close_twice(self):
        run, peer = self.session(
            [read_to_eof()],
            "call emit 'first', VelkoCloseSocket()\n"
            "call emit 'second', VelkoCloseSocket()\n"
            "call emit 'cmd', VelkoSendCommand('NOOP')\n"
            "call emit 'recv', VelkoRecvData()\n"
            "call emit 'quit', VelkoDisconnect()")
        self.assertEqual(run.value('first'), b'1')
        self.assertEqual(run.value('second'), self.closed_text('soclose'))
        self.assertEqual(run.value('cmd'), b'-err-Send-failed\0')
        self.assertEqual(run.value('recv'), self.closed_text('ioctl'))
        # QUIT could not be sent and the close failed too: the close's text.
        self.assertEqual(run.value('quit'), self.closed_text('soclose'))
        [conn] = self.finished(peer)
        # Closing says nothing to the server.
        self.assertEqual(conn.received, login_wire())
        self.assertTrue(conn.eof)


if __name__ == '__main__':
    unittest.main()
