"""VelkoSendCommandLines against the scripted peer: the lines a multi-line reply puts
into a stem (dot-stuffing undone, line ends, NULs, long lines, 100,000 lines), replies
cut at every byte, a refusal answered at once, the server closing in mid-body, which
limit each part of the reply waits under, stale stem entries, stem names that are not
stems, a stem inside a PROCEDURE, the failure texts in both forms, and TLS."""

import tempfile
import unittest

from certs import make_certs
from e2e_case import NOT_CONNECTED, E2ECase, connect_expr, login_wire
from peer import abort, close, pause, pop3_login, read_line, send
from rexx import LINES, SYNTAX_40, rx, try_call

STATUS = b'+OK 3 messages (320 octets)'
CLOSED = b'-err-Connection-closed-by-server\0'


def lines_of(run, tag):
    """The lines the script emitted for tag (see LINES), checking the count."""
    count = int(run.value(tag + '.0'))
    return [run.value('%s.%d' % (tag, i)) for i in range(1, count + 1)]


class LinesCase(E2ECase):
    def session(self, steps, body, options=''):
        """A script that sets `options`, logs in on a peer playing the login and then
        `steps`, then runs `body` (in which `call lines tag, command` can be used)."""
        peer = self.peer(pop3_login() + list(steps))
        run = self.rexx(options + f"if {connect_expr(peer.port)} <> '+OK maildrop ready'"
                        " then exit 3\n" + body + '\nexit 0\n' + LINES)
        return run, peer


class Lines(LinesCase):
    def test_body_lines(self):
        every_byte = bytes(b for b in range(256) if b != 10)   # a CR inside, a NUL first
        cases = [
            # (name, body sent after the status line, lines in the stem)
            ('UIDL listing', b'1 whqtswO00WBw418f9t5JxYwZ\r\n2 QhdPYR:00WBw1Ph7x7\r\n.\r\n',
             [b'1 whqtswO00WBw418f9t5JxYwZ', b'2 QhdPYR:00WBw1Ph7x7']),
            ('no lines', b'.\r\n', []),
            ('empty lines', b'\r\n\r\n.\r\n', [b'', b'']),
            ('stuffed dots', b'..\r\n...\r\n..x\r\n.\r\n', [b'.', b'..', b'.x']),
            ('".x" loses its dot and the body goes on', b'.x\r\nafter\r\n.\r\n', [b'x', b'after']),
            ('a dot and a blank, a dot and a CR', b'. \r\n.\rx\r\n.\r\n', [b' ', b'\rx']),
            ('dots that are not at a line start', b'a.\r\n .\r\na..b\r\n.\r\n',
             [b'a.', b' .', b'a..b']),
            ('LF alone ends lines, the end line too', b'a\nb\r\n.\n', [b'a', b'b']),
            ('a CR not before the LF is kept', b'c\rd\r\ne\r\r\n\r\r\n.\r\n',
             [b'c\rd', b'e\r', b'\r']),
            ('NUL bytes kept', b'\x00\r\na\x00b\r\n\x00\x00\r\n.\r\n', [b'\0', b'a\0b', b'\0\0']),
            ('every byte value but LF', every_byte + b'\r\n.\r\n', [every_byte]),
            ('a line longer than the connection buffer', b'x' * 200000 + b'\r\n.after\r\n.\r\n',
             [b'x' * 200000, b'after']),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                run, peer = self.session(
                    [read_line(), send(STATUS + b'\r\n' + body), read_line(), send(b'+OK\r\n')],
                    "call lines 'r', 'LIST'\n"
                    "call emit 'noop', VelkoSendCommand('NOOP')")
                self.assertEqual(run.value('r'), STATUS)
                self.assertEqual(lines_of(run, 'r'), expected)
                # The reply was read to its end and no further: the next one is NOOP's.
                self.assertEqual(run.value('noop'), b'+OK')
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, login_wire() + b'LIST\r\nNOOP\r\n')

    def test_reply_cut_at_every_byte(self):
        # Cuts inside the status line, between CR and LF, after a LF before a dot,
        # between a dot and what follows it, inside the end line.
        reply = b'+OK 3\r\n1 a\r\n..2\r\n.x\r\n\r\nlast\r\n.\r\n'
        expected = [b'1 a', b'.2', b'x', b'', b'last']
        steps = []
        for cut in range(1, len(reply)):
            steps += [read_line(), send(reply[:cut]), pause(40), send(reply[cut:])]
        # and once every byte on its own
        steps.append(read_line())
        for byte in reply:
            steps += [send(bytes([byte])), pause(5)]
        calls = len(reply)
        run, peer = self.session(steps, f"do k = 1 to {calls}\n"
                                        "  call lines 'r'k, 'UIDL'\n"
                                        "end")
        for k in range(1, calls + 1):
            with self.subTest(cut=k):
                self.assertEqual(run.value('r%d' % k), b'+OK 3')
                self.assertEqual(lines_of(run, 'r%d' % k), expected)
        [conn] = self.finished(peer)
        self.assertEqual(conn.received, login_wire() + b'UIDL\r\n' * calls)

    def test_100000_lines(self):
        # Every tenth line begins with a dot, stuffed on the wire.
        count = 100000
        text = [b'.%d' % i if i % 10 == 0 else b'%d line %d' % (i, i * 7)
                for i in range(1, count + 1)]
        wire = b''.join(b'.' + t + b'\r\n' if t.startswith(b'.') else t + b'\r\n' for t in text)
        run, peer = self.session([read_line(), send(b'+OK\r\n' + wire + b'.\r\n')], f"""
r = VelkoSendCommandLines('UIDL', 'big.')
call emit 'r', r
call emit 'count', big.0
wrong = 0
do i = 1 to big.0
  if i // 10 = 0 then want = '.'i
  else want = i 'line' i * 7
  if big.i \\== want then do
    wrong = wrong + 1
    if wrong = 1 then call emit 'first_wrong', i big.i
  end
end
call emit 'wrong', wrong
call emit 'last', big.{count}
""")
        self.assertEqual(run.value('r'), b'+OK')
        self.assertEqual(run.value('count'), b'%d' % count)
        self.assertNotIn('first_wrong', run.values)
        self.assertEqual(run.value('wrong'), b'0')
        self.assertEqual(run.value('last'), text[-1])
        self.finished(peer)

    def test_status_line_longer_than_the_buffer_is_cut_and_the_body_read(self):
        # The status line is kept up to the connection buffer's 65,535 characters;
        # the rest of it is dropped, and the lines after it still come.
        status = b'+OK ' + b'z' * 70000
        run, peer = self.session(
            [read_line(), send(status + b'\r\nline\r\n.\r\n'), read_line(), send(b'+OK\r\n')],
            "call lines 'r', 'CAPA'\n"
            "call emit 'noop', VelkoSendCommand('NOOP')")
        self.assertEqual(run.value('r'), status[:65535])
        self.assertEqual(lines_of(run, 'r'), [b'line'])
        self.assertEqual(run.value('noop'), b'+OK')
        self.finished(peer)


class Refusals(LinesCase):
    # Both waits are a day long: a call that waited for a body after a refusal
    # would not end within the test's time and fail it.
    LONG_WAITS = ("call VelkoOption 'REPLYTIMEOUT', 86400\n"
                  "call VelkoOption 'RETRIEVETIMEOUT', 86400\n")

    def test_refusal_is_handed_back_at_once_with_an_empty_stem(self):
        cases = [
            # (name, steps answering TOP, TEXTS, result)
            ('classic', [send(b'-ERR no such message\r\n')], 'CLASSIC',
             b'-ERR-no-such-message'),
            ('readable', [send(b'-ERR no such message\r\n')], 'READABLE',
             b'-ERR no such message'),
            ('in pieces', [send(b'-ERR no'), pause(100), send(b' such message\r'), pause(100),
                           send(b'\n')], 'CLASSIC', b'-ERR-no-such-message'),
        ]
        for name, steps, texts, expected in cases:
            with self.subTest(name):
                run, peer = self.session(
                    [read_line(), send(b'+OK\r\nold 1\r\nold 2\r\n.\r\n'), read_line(), *steps,
                     read_line(), send(b'+OK still here\r\n')],
                    f"call VelkoOption 'TEXTS', '{texts}'\n"
                    "call lines 'list', 'LIST'\n"
                    "call lines 'top', 'TOP 9 0'\n"
                    "call emit 'old', lines.1\n"
                    "call emit 'noop', VelkoSendCommand('NOOP')",
                    options=self.LONG_WAITS)
                self.assertEqual(lines_of(run, 'list'), [b'old 1', b'old 2'])
                self.assertEqual(run.value('top'), expected)
                self.assertEqual(run.value('top.0'), b'0')
                self.assertEqual(run.value('old'), b'LINES.1')    # dropped, not left over
                self.assertEqual(run.value('noop'), b'+OK still here')
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, login_wire() + b'LIST\r\nTOP 9 0\r\nNOOP\r\n')


class ServerGone(LinesCase):
    def test_server_closing_keeps_the_complete_lines(self):
        cases = [
            # (name, what the peer sends before it ends the connection, lines kept)
            ('before the status line ends', b'+OK 2', []),
            ('after the status line', b'+OK\r\n', []),
            ('after whole lines', b'+OK\r\na\r\n..b\r\n', [b'a', b'.b']),
            ('in the middle of a line', b'+OK\r\na\r\npart of', [b'a']),
            ('after a CR', b'+OK\r\na\r\nb\r', [b'a']),
            ('after the dot of the end line', b'+OK\r\na\r\n.', [b'a']),
            ('between the end line\'s dot and CR LF', b'+OK\r\na\r\n.\r', [b'a']),
        ]
        for name, data, kept in cases:
            with self.subTest(name):
                run, peer = self.session([read_line(), send(data), close()],
                                         "call lines 'r', 'RETR 1'\n"
                                         "call emit 'after', VelkoSendCommand('NOOP')")
                self.assertEqual(run.value('r'), CLOSED)
                self.assertEqual(lines_of(run, 'r'), kept)
                self.assertEqual(run.value('after'), CLOSED)
                self.finished(peer)

    def test_connection_reset_in_mid_body(self):
        run, peer = self.session([read_line(), send(b'+OK\r\na\r\nb\r\n'), pause(100), abort()],
                                 "call VelkoOption 'TEXTS', 'READABLE'\n"
                                 "call lines 'r', 'RETR 1'")
        # A reset may show as a close or as a failed receive; the lines stay either way.
        self.assertRegex(run.value('r'), rb'^-err (Connection closed by server|Recv failed )')
        self.assertEqual(lines_of(run, 'r'), [b'a', b'b'])
        self.finished(peer)


class Waits(LinesCase):
    def test_status_line_waits_under_the_reply_limit_the_body_under_the_retrieval_limit(self):
        cases = [
            # (name, options, steps answering LIST, result, lines)
            ('silent before the status line', "call VelkoOption 'REPLYTIMEOUT', 1\n",
             [pause(3000)], b'-err-Recv-timed-out-(1000)\0', []),
            ('a body slower than the reply limit',
             "call VelkoOption 'REPLYTIMEOUT', 1\n",
             [send(b'+OK\r\na\r\n'), pause(1500), send(b'b\r\n.\r\n')], b'+OK', [b'a', b'b']),
            ('a status line slower than the retrieval limit',
             "call VelkoOption 'RETRIEVETIMEOUT', 1\n",
             [send(b'+O'), pause(1500), send(b'K\r\na\r\n.\r\n')], b'+OK', [b'a']),
        ]
        for name, options, steps, result, lines in cases:
            with self.subTest(name):
                run, peer = self.session([read_line(), *steps], "call lines 'r', 'LIST'",
                                         options=options)
                self.assertEqual(run.value('r'), result)
                self.assertEqual(lines_of(run, 'r'), lines)

    def test_silent_body_ends_at_the_retrieval_limit_keeping_the_lines(self):
        run, peer = self.session([read_line(), send(b'+OK\r\na\r\n'), pause(3000)],
                                 "call lines 'r', 'LIST'",
                                 options="call VelkoOption 'RETRIEVETIMEOUT', 1\n")
        self.assertTrue(run.value('r').startswith(b'-err-Recv-timed-out'), run.describe())
        self.assertEqual(lines_of(run, 'r'), [b'a'])

    # The body's time-out text shows its limit, as every reply reader's does.
    def test_silent_body_timeout_text_shows_the_limit(self):
        run, peer = self.session([read_line(), send(b'+OK\r\na\r\n'), pause(3000)],
                                 "call lines 'r', 'LIST'",
                                 options="call VelkoOption 'RETRIEVETIMEOUT', 1\n")
        self.assertEqual(run.value('r'), b'-err-Recv-timed-out-(1000)\0')


class Stems(LinesCase):
    def test_earlier_entries_are_gone(self):
        run, peer = self.session(
            [read_line(), send(b'+OK\r\n1\r\n2\r\n3\r\n.\r\n'),
             read_line(), send(b'+OK\r\nonly\r\n.\r\n'),
             read_line(), send(b'+OK\r\n.\r\n')], """
r = VelkoSendCommandLines('LIST', 'lines.')
lines.7 = 'set by the script'
lines.extra = 'also'
other.1 = 'another stem'
r = VelkoSendCommandLines('LIST', 'Lines.')     /* the same stem, other case */
call emit 'second', lines.0 lines.1
call emit 'stale', lines.2 lines.3 lines.7 lines.extra
r = VelkoSendCommandLines('LIST', 'LINES.')
call emit 'third', lines.0
call emit 'gone', lines.1
call emit 'other', other.1
""")
        self.assertEqual(run.value('second'), b'1 only')
        self.assertEqual(run.value('stale'), b'LINES.2 LINES.3 LINES.7 LINES.EXTRA')
        self.assertEqual(run.value('third'), b'0')
        self.assertEqual(run.value('gone'), b'LINES.1')
        self.assertEqual(run.value('other'), b'another stem')
        self.finished(peer)

    def test_names_that_are_not_stems_are_error_40_and_send_nothing(self):
        bad = ["'a.b.'", "'1x.'", "'x'", "''", "'x..'", "'a b.'", "'.'", "'x. '", "'x.'||'00'x",
               "'x-y.'", "copies('a', 250) || '.'"]
        calls = ['VelkoSendCommandLines(\'LIST\', %s)' % name for name in bad]
        calls += ["VelkoSendCommandLines('LIST')", "VelkoSendCommandLines(, 'x.')",
                  "VelkoSendCommandLines('LIST', 'x.', 'y')"]
        body = "x = 'kept'\na.b = 'kept'\n"
        for n, call in enumerate(calls):
            body += f"call emit 'bad{n}', {try_call(call)}\n"
        body += "call emit 'x', x a.b\ncall lines 'good', 'LIST'\n"
        run, peer = self.session([read_line(), send(b'+OK\r\none\r\n.\r\n')], body)
        for n, call in enumerate(calls):
            with self.subTest(call):
                self.assertEqual(run.value('bad%d' % n), SYNTAX_40)
        self.assertEqual(run.value('x'), b'kept kept')
        self.assertEqual(lines_of(run, 'good'), [b'one'])
        [conn] = self.finished(peer)
        self.assertEqual(conn.received, login_wire() + b'LIST\r\n')

    def test_names_that_are_stems(self):
        names = ['lines.', 'Mixed_Case9.', '_x.', '!x.', '?q.', 'a' * 249 + '.']
        steps = []
        body = ''
        for n, name in enumerate(names):
            steps += [read_line(), send(b'+OK\r\nline %d\r\n.\r\n' % n)]
            body += (f"r = VelkoSendCommandLines('LIST', '{name}')\n"
                     f"call emit 'n{n}', value('{name}0') value('{name}1')\n")
        run, peer = self.session(steps, body)
        for n, name in enumerate(names):
            with self.subTest(name[:20]):
                self.assertEqual(run.value('n%d' % n), b'1 line %d' % n)
        self.finished(peer)

    def test_stem_inside_a_procedure_is_the_local_one(self):
        run, peer = self.session(
            [read_line(), send(b'+OK\r\nlocal\r\n.\r\n'), read_line(), send(b'+OK\r\nt1\r\n.\r\n')],
            """
lines.0 = 'outer'
lines.1 = 'outer one'
call fill
call emit 'outer', lines.0 '/' lines.1
call emit 'exposed', t.0 t.1
exit 0

fill: procedure expose t.
  r = VelkoSendCommandLines('LIST', 'lines.')
  call emit 'inner', lines.0 lines.1
  r = VelkoSendCommandLines('LIST', 't.')
  return
""")
        self.assertEqual(run.value('inner'), b'1 local')
        self.assertEqual(run.value('outer'), b'outer / outer one')
        self.assertEqual(run.value('exposed'), b'1 t1')
        self.finished(peer)


class FailureTexts(LinesCase):
    def test_failures_before_anything_is_read(self):
        cases = [
            # (name, REXX before the call, command, classic text, readable text)
            ('command holding a line break', '', "'LIST' || '0d0a'x || 'DELE 1'",
             b'-err-command-holds-a-line-break\0', b'-err command holds a line break'),
            ('command holding a LF', '', "'TOP 1' || '0a'x",
             b'-err-command-holds-a-line-break\0', b'-err command holds a line break'),
            ('command too long', '', "copies('N', 65534)",
             b'-err-command-too-long\0', b'-err command too long'),
            ('socket closed', 'call VelkoCloseSocket\n', "'LIST'",
             b'-err-Send-failed\0', b'-err Send failed'),
        ]
        for texts, column in (('CLASSIC', 3), ('READABLE', 4)):
            for case in cases:
                name, before, command = case[:3]
                with self.subTest(name, texts=texts):
                    run, peer = self.session([read_line(), send(b'+OK\r\nold\r\n.\r\n')], f"""
call VelkoOption 'TEXTS', '{texts}'
call lines 'first', 'LIST'
{before}call lines 'r', {command}
""")
                    self.assertEqual(lines_of(run, 'first'), [b'old'])
                    self.assertEqual(run.value('r'), case[column])
                    self.assertEqual(run.value('r.0'), b'0')
                    [conn] = self.finished(peer)
                    self.assertEqual(conn.received, login_wire() + b'LIST\r\n')

    def test_before_any_connect(self):
        run = self.rexx("lines.1 = 'old'\n"
                        "call lines 'r', 'LIST'\n"
                        "exit 0\n" + LINES)
        self.assertEqual(run.value('r'), NOT_CONNECTED)
        self.assertEqual(run.value('r.0'), b'0')


class OverTls(LinesCase):
    def test_lines_over_tls(self):
        with tempfile.TemporaryDirectory(prefix='velkox-certs-') as folder:
            certs = make_certs(folder)
            body = b''.join(b'%d uid-%d\r\n' % (i, i) for i in range(1, 3001)) + b'..x\r\n.\r\n'
            reply = b'+OK\r\n' + body
            steps = [read_line()] + [send(reply[at:at + 1000]) for at in range(0, len(reply), 1000)]
            peer = self.peer(pop3_login() + steps + [read_line(), send(b'-ERR not here\r\n')],
                             tls=certs.good.pair)
            run = self.rexx(f"call VelkoOption 'SECURITY', 'TLS'\n"
                            f"call VelkoOption 'CAFILE', {rx(certs.ca_file)}\n"
                            f"if {connect_expr(peer.port)} <> '+OK maildrop ready' then exit 3\n"
                            "call lines 'uidl', 'UIDL'\n"
                            "call lines 'top', 'TOP 5 0'\n"
                            "exit 0\n" + LINES)
            self.assertEqual(run.value('uidl'), b'+OK')
            self.assertEqual(lines_of(run, 'uidl'),
                             [b'%d uid-%d' % (i, i) for i in range(1, 3001)] + [b'.x'])
            self.assertEqual(run.value('top'), b'-ERR-not-here')
            self.assertEqual(run.value('top.0'), b'0')
            [conn] = self.finished(peer)
            self.assertEqual(conn.tls_received, login_wire() + b'UIDL\r\nTOP 5 0\r\n')


if __name__ == '__main__':
    unittest.main()
