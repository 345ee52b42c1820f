"""Hostile servers, table-driven: for every kind of reply a script waits for (the
greeting, a reply line, a retrieval into a file, a multi-line reply into a stem, raw
receive, the go-ahead and the verdict of a mail submission) a server that closes or
resets before and in the middle of the reply, trickles it one byte at a time, puts
NULs, lines over 64 KiB and 1 MiB, a bare CR or a bare LF in it, falls silent, sends
bytes behind its end, or closes before the verdict. Each case checks what the call
hands back, how long it took, every byte it kept (the file, the stem, the bytes
received), every byte the server got, and whether the next command still reads its
own reply.

The waits are set short with VelkoOption (LIMIT seconds each), so that silence costs
little; "at once" means well inside the limit. The bounds are loose: this is not a
speed test."""

import os
import shutil
import tempfile
import unittest
from collections import namedtuple

from e2e_case import E2ECase, connect_expr, login_wire
from peer import abort, close, pause, pop3_login, read_line, read_until, send
from rexx import SYNTAX_40, run_rexx, rx

LIMIT = 2                       # seconds, every wait
PROMPT = 1.5                    # "at once": less than this after the last byte sent
SLACK = 4.0                     # a wait that runs to its limit ends within this after it
CLOSED = b'-err-Connection-closed-by-server\0'
TIMED_OUT = b'-err-Recv-timed-out-(%d)\0' % (LIMIT * 1000)
TOO_LONG = b'-err-Reply-line-too-long\0'
XMIT_FAILED = b'(Mail-XMIT-FAILED)'
MEG = 1 << 20
BIG_MAIL_SIZE = 50 * 1000 * 1000     # far more than the socket buffers of both sides hold
SEND_TIMED_OUT = b'-err-Send-timed-out-(%d)\0' % (LIMIT * 1000)
MAIL = b'Subject: test\n\n.dot\nbody\n'
MAIL_WIRE = b'Subject: test\r\n\r\n..dot\r\nbody\r\n.\r\n'
NEXT = [read_line(), send(b'+OK next\r\n')]     # the NOOP after the case, answered

# reader: how the script waits for the reply; the steps before the reply; what the
# client sends up to the reply.
Reader = namedtuple('Reader', 'script before wire')
READERS = {
    'greeting': Reader("r = {connect}", [], b''),
    'line': Reader("r = VelkoSendCommand('STAT')", pop3_login() + [read_line()],
                   login_wire() + b'STAT\r\n'),
    'retrieval': Reader("r = VelkoGetFile({mailbox})", pop3_login() + [read_line()],
                        login_wire() + b'RETR 1\r\n'),
    'lines': Reader("r = VelkoSendCommandLines('UIDL', 'u.')", pop3_login() + [read_line()],
                    login_wire() + b'UIDL\r\n'),
    'raw': Reader("r = recv_until_end()", pop3_login() + [read_line()],
                  login_wire() + b'LIST\r\n'),
    'go-ahead': Reader("r = VelkoMailFile({mail})", pop3_login() + [read_line()],
                       login_wire() + b'XTND XMIT\r\n'),
    # the server takes XTND XMIT and then reads nothing: the mail stalls in the socket
    'stalled send': Reader("r = VelkoMailFile({big_mail})", pop3_login() + [read_line()],
                           login_wire() + b'XTND XMIT\r\n'),
    'verdict': Reader("r = VelkoMailFile({mail})",
                      pop3_login() + [read_line(), send(b'+OK go ahead\r\n'),
                                      read_until(b'\r\n.\r\n')],
                      login_wire() + b'XTND XMIT\r\n' + MAIL_WIRE),
}
# Before the timed call: a NoWait for the readers that need one.
SETUP = {'retrieval': "call VelkoSendCommandNoWait 'RETR 1'\n",
         'raw': "call VelkoSendCommandNoWait 'LIST'\n"}

# A case: reader; the server's steps for the reply (NEXT at the end: the next command
# must read its own reply); the result; what is kept (file bytes, stem lines as a
# list, raw bytes; None: nothing to keep); 'once' or 'limit'.
Case = namedtuple('Case', 'name reader steps result kept timing')


def trickle(data, ms=5):
    """One byte per write, a pause between."""
    steps = []
    for i in range(len(data)):
        steps += [send(data[i:i + 1]), pause(ms)]
    return steps


def mid_close(first, how):
    """The first part of a reply, a pause (it is received), then a close or a reset."""
    return [send(first), pause(300), how()]


BODY = b'+OK 3 lines\r\nfirst\r\nsecond line\r\n.\r\n'
LINES_NUL = b'+OK\r\na\0b\r\n\0\r\n.\r\n'
LONG_LINE = b'L' * 70000
HUGE_LINE = b'H' * (MEG + 7)

CASES = [
    # --- the greeting (VelkoConnect) ---
    Case('close before', 'greeting', [close()], CLOSED, None, 'once'),
    Case('reset before', 'greeting', [abort()], None, None, 'once'),
    Case('close in the middle', 'greeting', mid_close(b'+OK rea', close), CLOSED, None, 'once'),
    Case('silence', 'greeting', [], TIMED_OUT, None, 'limit'),
    Case('silence in the middle', 'greeting', [send(b'+OK rea')], TIMED_OUT, None, 'limit'),
    Case('1-byte trickle', 'greeting', trickle(b'+OK ready\r\n') + pop3_login()[1:],
         b'+OK maildrop ready', None, 'once'),
    Case('over 1 MiB', 'greeting', [send(b'+OK ' + HUGE_LINE + b'\r\n')], TOO_LONG, None,
         'once'),
    Case('refused', 'greeting', [send(b'-ERR go away\r\n')],
         b'-err-POP-server-refused-connection:--ERR-go-away', None, 'once'),

    # --- a reply line (VelkoSendCommand) ---
    Case('close before', 'line', [close()], CLOSED, None, 'once'),
    Case('reset before', 'line', [abort()], None, None, 'once'),
    Case('close in the middle', 'line', mid_close(b'+OK 2', close), CLOSED, None, 'once'),
    Case('reset in the middle', 'line', mid_close(b'+OK 2', abort), None, None, 'once'),
    Case('close after CR, before LF', 'line', mid_close(b'+OK 2 320\r', close), CLOSED, None,
         'once'),
    Case('1-byte trickle', 'line', trickle(b'+OK 2 320\r\n') + NEXT, b'+OK 2 320', None,
         'once'),
    Case('NULs', 'line', [send(b'+OK \0a\0\r\n')] + NEXT, b'+OK \0a\0', None, 'once'),
    Case('NUL in a refusal', 'line', [send(b'-ERR no\0such one\r\n')] + NEXT,
         b'-ERR-no\0such one', None, 'once'),
    Case('over 64 KiB', 'line', [send(b'+' + LONG_LINE + b'\r\n')] + NEXT, TOO_LONG, None,
         'once'),
    Case('over 1 MiB', 'line', [send(b'+' + HUGE_LINE + b'\r\n')] + NEXT, TOO_LONG, None,
         'once'),
    Case('over 64 KiB, then the server closes', 'line', mid_close(b'+' + LONG_LINE, close),
         TOO_LONG, None, 'once'),
    Case('over 64 KiB, then silence', 'line', [send(b'+' + LONG_LINE)], TOO_LONG, None,
         'limit'),
    # A reply line is complete after two line-end characters, whichever they are.
    Case('bare CR, then silence', 'line', [send(b'+OK 2 320\r')], TIMED_OUT, None, 'limit'),
    Case('bare LF, then silence', 'line', [send(b'+OK 2 320\n')], TIMED_OUT, None, 'limit'),
    Case('bare CRs', 'line', [send(b'+OK a\rb\r')] + NEXT, b'+OK a', None, 'once'),
    Case('bare LFs', 'line', [send(b'+OK a\nb\n')] + NEXT, b'+OK a', None, 'once'),
    Case('silence', 'line', [], TIMED_OUT, None, 'limit'),
    Case('silence in the middle', 'line', [send(b'+OK 2')], TIMED_OUT, None, 'limit'),
    Case('bytes after the line end', 'line', [send(b'+OK 2 320\r\n+OK junk\r\njunk')] + NEXT,
         b'+OK 2 320', None, 'once'),

    # --- a retrieval into a file (VelkoGetFile): the lines so far stay in the file ---
    Case('close before', 'retrieval', [close()], b'0', b'', 'once'),
    Case('reset before', 'retrieval', [abort()], b'0', b'', 'once'),
    Case('close in the status line', 'retrieval', mid_close(b'+OK 1', close), b'0', b'',
         'once'),
    Case('close in the middle of a line', 'retrieval',
         mid_close(b'+OK\r\nfirst\r\nsecond li', close), b'0', b'first\r\nsecond li', 'once'),
    Case('reset in the middle of a line', 'retrieval',
         mid_close(b'+OK\r\nfirst\r\nsecond li', abort), b'0', b'first\r\nsecond li', 'once'),
    Case('close before the end line', 'retrieval', mid_close(BODY[:-3], close), b'0',
         b'first\r\nsecond line\r\n', 'once'),
    Case('1-byte trickle', 'retrieval', trickle(BODY) + NEXT, b'1',
         b'first\r\nsecond line\r\n', 'once'),
    Case('NULs', 'retrieval', [send(LINES_NUL)] + NEXT, b'1', b'a\0b\r\n\0\r\n', 'once'),
    Case('a line over 64 KiB', 'retrieval', [send(b'+OK\r\n' + LONG_LINE + b'\r\n.\r\n')]
         + NEXT, b'1', LONG_LINE + b'\r\n', 'once'),
    Case('a line over 1 MiB', 'retrieval', [send(b'+OK\r\n' + HUGE_LINE + b'\r\n.\r\n')]
         + NEXT, b'1', HUGE_LINE + b'\r\n', 'once'),
    Case('bare CR stays in the line', 'retrieval', [send(b'+OK\r\na\rb\r\n.\r\n')] + NEXT,
         b'1', b'a\rb\r\n', 'once'),
    Case('bare LF ends a line', 'retrieval', [send(b'+OK\na\nb\r\n.\n')] + NEXT, b'1',
         b'a\r\nb\r\n', 'once'),
    Case('silence', 'retrieval', [], b'0', b'', 'limit'),
    Case('silence in the middle of a line', 'retrieval', [send(b'+OK\r\nfirst\r\nsec')],
         b'0', b'first\r\nsec', 'limit'),
    Case('bytes after the end line', 'retrieval', [send(BODY + b'+OK junk\r\n')] + NEXT,
         b'1', b'first\r\nsecond line\r\n', 'once'),

    # --- a multi-line reply into a stem (VelkoSendCommandLines): complete lines kept ---
    Case('close before', 'lines', [close()], CLOSED, [], 'once'),
    Case('reset before', 'lines', [abort()], None, [], 'once'),
    Case('close in the status line', 'lines', mid_close(b'+OK 3', close), CLOSED, [], 'once'),
    Case('close in the middle of a line', 'lines', mid_close(b'+OK\r\nfirst\r\nsec', close),
         CLOSED, [b'first'], 'once'),
    Case('reset in the middle of a line', 'lines', mid_close(b'+OK\r\nfirst\r\nsec', abort),
         None, [b'first'], 'once'),
    Case('1-byte trickle', 'lines', trickle(BODY) + NEXT, b'+OK 3 lines',
         [b'first', b'second line'], 'once'),
    Case('NULs', 'lines', [send(LINES_NUL)] + NEXT, b'+OK', [b'a\0b', b'\0'], 'once'),
    Case('a line over 1 MiB', 'lines', [send(b'+OK\r\n' + HUGE_LINE + b'\r\n.\r\n')] + NEXT,
         b'+OK', [HUGE_LINE], 'once'),
    # The status line is handed back cut to what the connection buffer holds.
    Case('status line over 64 KiB', 'lines', [send(b'+' + LONG_LINE + b'\r\n.\r\n')] + NEXT,
         (b'+' + LONG_LINE)[:65535], [], 'once'),
    Case('bare CR stays in the line, bare LF ends one', 'lines',
         [send(b'+OK\r\na\rb\nc\r\n.\r\n')] + NEXT, b'+OK', [b'a\rb', b'c'], 'once'),
    Case('silence before the status line', 'lines', [], TIMED_OUT, [], 'limit'),
    Case('silence in the body', 'lines', [send(b'+OK\r\nfirst\r\nsec')], TIMED_OUT,
         [b'first'], 'limit'),
    Case('bytes after the end line', 'lines', [send(BODY + b'+OK junk\r\n')] + NEXT,
         b'+OK 3 lines', [b'first', b'second line'], 'once'),

    # --- raw receive (VelkoRecvData until it gives '' or an error): every byte as sent ---
    Case('close before', 'raw', [close()], b'', b'', 'once'),
    Case('reset before', 'raw', [abort()], None, b'', 'once'),
    Case('close in the middle', 'raw', mid_close(b'+OK 2\r\n1 1', close), b'',
         b'+OK 2\r\n1 1', 'once'),
    Case('1-byte trickle, then close', 'raw', trickle(b'+OK\r\n\0\r.\n') + [close()], b'',
         b'+OK\r\n\0\r.\n', 'once'),
    Case('over 1 MiB, then close', 'raw', [send(HUGE_LINE + b'\r\n'), close()], b'',
         HUGE_LINE + b'\r\n', 'once'),
    Case('silence', 'raw', [], b'', b'', 'limit'),
    Case('silence after a piece', 'raw', [send(b'+OK\r\n')], b'', b'+OK\r\n', 'limit'),

    # --- a mail submission (VelkoMailFile): the go-ahead, the mail, the verdict ---
    Case('close before the go-ahead', 'go-ahead', [close()], CLOSED, None, 'once'),
    Case('silence before the go-ahead', 'go-ahead', [], TIMED_OUT, None, 'limit'),
    Case('close before the verdict', 'verdict', [close()], CLOSED[:-1] + XMIT_FAILED + b'\0',
         None, 'once'),
    Case('reset before the verdict', 'verdict', [abort()], None, None, 'once'),
    Case('close in the middle of the verdict', 'verdict', mid_close(b'+OK que', close),
         CLOSED[:-1] + XMIT_FAILED + b'\0', None, 'once'),
    Case('silence before the verdict', 'verdict', [], TIMED_OUT[:-1] + XMIT_FAILED + b'\0',
         None, 'limit'),
    Case('verdict in a 1-byte trickle', 'verdict', trickle(b'+OK queued\r\n') + NEXT,
         b'+OK queued', None, 'once'),
    Case('verdict over 64 KiB', 'verdict', [send(b'+' + LONG_LINE + b'\r\n')] + NEXT,
         TOO_LONG[:-1] + XMIT_FAILED + b'\0', None, 'once'),
    Case('silence after the go-ahead, reading nothing', 'stalled send',
         [send(b'+OK go ahead\r\n'), pause((LIMIT + 3) * 1000)], SEND_TIMED_OUT, None, 'limit'),
    Case('bytes after the verdict', 'verdict', [send(b'+OK queued\r\n+OK junk\r\n')] + NEXT,
         b'+OK queued', None, 'once'),
]

# A reset may be met by the wait (closed) or by the receive (the error): both are
# failures that end the call at once; which one depends on when the RST lands. A
# reset that lands before the client has seen its connect complete fails the connect.
RESET_RESULTS = {
    'greeting': (CLOSED, b'-err-Recv-failed-(rc--1,-error-code-104,',
                 b'-err-Failed-to-Connect-with-127.0.0.1\0'),
    'line': (CLOSED, b'-err-Recv-failed-(rc--1,-error-code-104,'),
    'lines': (CLOSED, b'-err-Recv-failed-(rc--1,-error-code-104,'),
    'retrieval': (b'0',),
    'raw': (b'', b'-err-sRecvData-failed-(error-code-104)\0'),
    'verdict': (CLOSED[:-1] + XMIT_FAILED + b'\0',
                b'-err-Recv-failed-(rc--1,-error-code-104,'),
}

RECV_UNTIL_END = """
/* VelkoRecvData until it gives '' or an error text; the bytes before go to kept */
recv_until_end:
  kept = ''
  do 200
    piece = VelkoRecvData()
    if piece == '' then return ''
    if left(piece, 5) == '-err-' & right(piece, 1) == '00'x then return piece
    kept = kept || piece
  end
  return 'still receiving'
"""


def pauses(steps):
    return sum(s.arg for s in steps if s.kind == 'pause') / 1000.0


class HostileServers(E2ECase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='velkox-hostile-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.mail = os.path.join(self.dir, 'mail')
        with open(self.mail, 'wb') as f:
            f.write(MAIL)

    def script(self, case, port, mailbox):
        reader = READERS[case.reader]
        call = reader.script.format(connect=connect_expr(port), mailbox=rx(mailbox),
                                    mail=rx(self.mail), big_mail=rx(self.big_mail()))
        lines = [f"call VelkoOption '{name}', {LIMIT}" for name in
                 ('REPLYTIMEOUT', 'RETRIEVETIMEOUT', 'RECVTIMEOUT', 'MAILTIMEOUT')]
        lines.append(f"call vx_try \"VelkoOption('SENDTIMEOUT', {LIMIT})\"")
        lines.append("kept = ''")
        if case.reader != 'greeting':
            lines.append(f"if {connect_expr(port)} <> '+OK maildrop ready' then exit 3")
        lines.append(SETUP.get(case.reader, ''))
        lines += ["call time 'R'", call, "call emit 'seconds', time('E')", "call emit 'r', r",
                  "call emit 'kept', kept"]
        if case.reader == 'lines':
            lines.append("call emit 'n', u.0")
            lines.append("do i = 1 to u.0; call emit 'line.'i, u.i; end")
        if case.steps[-len(NEXT):] == NEXT:
            lines.append("call emit 'next', VelkoSendCommand('NOOP')")
        lines.append("call VelkoCloseSocket")
        return '\n'.join(lines) + '\nexit 0\n' + RECV_UNTIL_END

    def big_mail(self):
        """A mail of BIG_MAIL_SIZE bytes, made on first use."""
        path = os.path.join(self.dir, 'big-mail')
        if not os.path.exists(path):
            line = b'x' * 99 + b'\n'
            with open(path, 'wb') as f:
                for _ in range(BIG_MAIL_SIZE // (len(line) * 1000)):
                    f.write(line * 1000)
        return path

    def check(self, case, run, peer, mailbox):
        reader = READERS[case.reader]
        result = run.value('r')
        if case.result is None:             # a reset
            self.assertTrue(any(result.startswith(r) for r in RESET_RESULTS[case.reader]),
                            result[:200])
        else:
            self.assertEqual(result, case.result)

        seconds = float(run.value('seconds'))
        server_time = pauses(case.steps)
        if case.timing == 'once':
            self.assertLess(seconds, PROMPT + server_time)
        else:
            self.assertGreaterEqual(seconds, LIMIT - 0.05)
            self.assertLess(seconds, LIMIT + SLACK + server_time)

        if case.reader == 'retrieval':
            with open(mailbox, 'rb') as f:
                self.assertEqual(f.read(), case.kept, 'the mailbox file')
        elif case.reader == 'lines':
            n = int(run.value('n'))
            self.assertEqual([run.value(f'line.{i}') for i in range(1, n + 1)], case.kept)
        elif case.reader == 'raw':
            self.assertEqual(run.value('kept'), case.kept)

        expected_next = case.steps[-len(NEXT):] == NEXT
        if expected_next:
            self.assertEqual(run.value('next'), b'+OK next')
        self.assertTrue(peer.wait(LIMIT + 10), 'the peer did not finish')
        [conn] = peer.connections
        wire = reader.wire
        if case.reader == 'greeting' and result == b'+OK maildrop ready':
            wire = login_wire()
        if case.reader == 'stalled send':     # the peer reads the rest once it has ended
            self.assertEqual(conn.received[:len(wire)], wire)
            return
        self.assertEqual(conn.received, wire + (b'NOOP\r\n' if expected_next else b''))

    def test_table(self):
        self.assertEqual(len({(c.reader, c.name) for c in CASES}), len(CASES))
        for n, case in enumerate(CASES):
            with self.subTest(f'{case.reader}: {case.name}'):
                mailbox = os.path.join(self.dir, f'mailbox{n}')
                reader = READERS[case.reader]
                peer = self.peer(reader.before + list(case.steps), lifetime=60)
                run = run_rexx(self.script(case, peer.port, mailbox), timeout=60)
                self.assertEqual(run.returncode, 0, run.describe())
                self.check(case, run, peer, mailbox)
                peer.stop()

    def test_endless_multi_line_reply_ends_at_the_reply_ceiling(self):
        ceiling = 100000
        lines = [b'%06d ' % n + b'x' * 93 for n in range(3000)]     # 100 bytes with CR LF
        body = b''.join(line + b'\r\n' for line in lines)
        # 300 KB of lines that never come to the end line, then silence
        steps = pop3_login() + [read_line(), send(b'+OK\r\n')] + [
            send(body[i:i + 30000]) for i in range(0, len(body), 30000)]
        peer = self.peer(steps, lifetime=60)
        run = self.rexx(
            f"call VelkoOption 'REPLYTIMEOUT', {LIMIT}\n"
            f"call VelkoOption 'RETRIEVETIMEOUT', {LIMIT}\n"
            f"call emit 'set', vx_try(\"VelkoOption('REPLYLIMIT', {ceiling})\")\n"
            f"if {connect_expr(peer.port)} <> '+OK maildrop ready' then exit 3\n"
            "call time 'R'\n"
            "call emit 'r', VelkoSendCommandLines('UIDL', 'u.')\n"
            "call emit 'seconds', time('E')\n"
            "call emit 'n', u.0\n"
            "do i = 1 to u.0; call emit 'line.'i, u.i; end\n"
            "call time 'R'\n"
            "call emit 'next', VelkoSendCommand('NOOP')\n"
            "call emit 'next_seconds', time('E')\n", timeout=60)
        self.assertEqual(run.value('set'), b'104857600')
        self.assertEqual(run.value('r'), b'-err-Reply-longer-than-%d-bytes\0' % ceiling)
        self.assertLess(float(run.value('seconds')), PROMPT)
        # What the stem holds: none, or lines that came whole, in order from the first.
        n = int(run.value('n'))
        self.assertEqual([run.value(f'line.{i}') for i in range(1, n + 1)], lines[:n])
        # The session is closed: the next command fails without waiting and never goes out.
        self.assertTrue(run.value('next').startswith(b'-err-'), run.value('next'))
        self.assertLess(float(run.value('next_seconds')), PROMPT)
        self.assertTrue(peer.wait(LIMIT + 10), 'the peer did not finish')
        self.assertEqual(peer.connections[0].received, login_wire() + b'UIDL\r\n')

    def test_reply_ceiling_and_send_limit_options(self):
        run = self.rexx(f"""
            call emit 'send', vx_try("VelkoOption('SENDTIMEOUT')")
            call emit 'default', vx_try("VelkoOption('REPLYLIMIT')")
            call emit 'one', vx_try("VelkoOption('replylimit', 1)")
            call emit 'zeros', vx_try("VelkoOption('REPLYLIMIT', '0005000')")
            call emit 'now', vx_try("VelkoOption('REPLYLIMIT')")
            call emit 'zero', vx_try("VelkoOption('REPLYLIMIT', 0)")
            call emit 'empty', vx_try("VelkoOption('REPLYLIMIT', '')")
            call emit 'word', vx_try("VelkoOption('REPLYLIMIT', 'lots')")
            call emit 'sign', vx_try("VelkoOption('REPLYLIMIT', '-5')")
            call emit 'kept', vx_try("VelkoOption('REPLYLIMIT')")
        """)
        self.assertEqual(run.value('send'), b'60')
        self.assertEqual(run.value('default'), b'104857600')
        self.assertEqual(run.value('one'), b'104857600')
        self.assertEqual(run.value('zeros'), b'1')
        self.assertEqual(run.value('now'), b'0005000')
        for tag in ('zero', 'empty', 'word', 'sign'):
            self.assertEqual(run.value(tag), SYNTAX_40, tag)
        self.assertEqual(run.value('kept'), b'0005000')


if __name__ == '__main__':
    unittest.main()
