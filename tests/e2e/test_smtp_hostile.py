"""Hostile SMTP servers, table-driven: replies split anywhere (inside the code,
between CR and LF, between the lines of a multi-line reply), 4xx and 5xx at every
step (greeting, EHLO, STARTTLS, AUTH, MAIL, RCPT, DATA, the end of the data), bytes
injected behind STARTTLS's 220, replies that are not SMTP, closes and silence.

Each case checks the text the call hands back (READABLE texts) and every byte the
client sent: a refused transaction ends with RSET, a refused STARTTLS or one with
bytes behind its 220 is followed by nothing at all. The waits are set short with
VelkoOption (LIMIT seconds), so that silence costs little."""

import os
import re
import tempfile
import unittest
from collections import namedtuple

from e2e_case import E2ECase
from peer import abort, close, pause, read_line, send
from rexx import SYNTAX_40, rx, try_call
from smtp_peer import (AFTER_TLS_KEYWORDS, POSTFIX_KEYWORDS, ehlo_reply, read_bdat, read_data, reply,
                       send_bytewise, send_split, smtp_greeting)

LIMIT = 2
TIMED_OUT = b'-err Recv timed out (%d)' % (LIMIT * 1000)
CLOSED = b'-err Connection closed by server'
MAIL = b'Subject: test\n\n.dot\nbody\n'
MAIL_WIRE = b'Subject: test\r\n\r\n..dot\r\nbody\r\n.\r\n'
# What the send cases' server offers: no CHUNKING, so the mail goes after DATA.
SEND_KEYWORDS = ('PIPELINING', 'SIZE 10240000', '8BITMIME', 'ENHANCEDSTATUSCODES')
EHLO_TEXT = b'250 mx.example.test PIPELINING SIZE 10240000 8BITMIME ENHANCEDSTATUSCODES'
# SIZE= counts the mail as it is, without the dot DATA adds or its end line.
MAIL_CMD = b'MAIL FROM:<alice@example.test> SIZE=%d\r\n' % (len(MAIL_WIRE) - 4)
RCPT_CMD = b'RCPT TO:<bob@example.test>\r\n'
RSET = [read_line(), send(b'250 2.0.0 Ok\r\n')]
QUIT = [read_line(), send(b'221 2.0.0 Bye\r\n')]


def answer(*lines):
    """Reads one command line and answers with these bytes."""
    return [read_line(), send(b''.join(lines))]


# result: the text handed back (a tuple: any of them; None: any '-err ' text).
# stage: 'connect' (the call is VelkoSmtpConnect; steps start at the greeting) or
# 'send' (a connect without AUTH first, then VelkoSmtpSend; steps start at MAIL).
# wire: what the client sends in the case, EHLO and HELO without their name; rest:
# what may follow it (None: QUIT or nothing, b'': nothing at all, or a check).
Case = namedtuple('Case', 'name stage steps result wire rest options')
Case.__new__.__defaults__ = (None, '')

GREET = smtp_greeting()
EHLO_PLAIN = answer(ehlo_reply(SEND_KEYWORDS))

CONNECT_CASES = [
    Case('greeting 421', 'connect', [send(b'421 4.3.2 busy\r\n')],
         b'-err SMTP server refused connection: 421 4.3.2 busy', b''),
    Case('greeting 554, two lines', 'connect', [send(reply(554, 'no', 'go away'))],
         b'-err SMTP server refused connection: 554 no go away', b''),
    Case('greeting not SMTP', 'connect', [send(b'+OK POP3 ready\r\n')],
         b'-err not an SMTP reply: +OK POP3 ready', b'', b''),
    Case('greeting split inside the code', 'connect',
         send_split(b'220 mx ready\r\n', 1, 2) + EHLO_PLAIN + QUIT, EHLO_TEXT, b'EHLO\r\n'),
    Case('EHLO reply split anywhere', 'connect',
         GREET + [read_line()] + send_split(ehlo_reply(SEND_KEYWORDS), 2, 21, 22, 40, 55, 56)
         + QUIT, EHLO_TEXT, b'EHLO\r\n'),
    Case('EHLO reply one byte at a time', 'connect',
         GREET + [read_line()] + send_bytewise(ehlo_reply(SEND_KEYWORDS), gap_ms=1) + QUIT,
         EHLO_TEXT, b'EHLO\r\n'),
    Case('EHLO reply with LF-only line ends', 'connect',
         GREET + answer(ehlo_reply(SEND_KEYWORDS).replace(b'\r\n', b'\n')) + QUIT, EHLO_TEXT,
         b'EHLO\r\n'),
    Case('EHLO 421', 'connect', GREET + answer(b'421 4.7.0 closing\r\n'),
         b'-err EHLO not accepted: 421 4.7.0 closing', b'EHLO\r\n'),
    Case('EHLO 500, then HELO', 'connect',
         GREET + answer(b'500 5.5.1 what\r\n') + answer(b'250 old.example\r\n') + QUIT,
         b'250 old.example', b'EHLO\r\nHELO\r\n'),
    Case('EHLO 500, HELO 550', 'connect',
         GREET + answer(b'500 5.5.1 what\r\n') + answer(b'550 5.7.1 not you\r\n'),
         b'-err HELO not accepted: 550 5.7.1 not you', b'EHLO\r\nHELO\r\n'),
    Case('EHLO reply codes differ', 'connect', GREET + answer(b'250-mx\r\n251 odd\r\n'),
         b'-err reply lines with different codes: 250 then 251 odd', b'EHLO\r\n', b''),
    Case('STARTTLS 454', 'connect',
         GREET + answer(ehlo_reply(POSTFIX_KEYWORDS)) + answer(b'454 4.7.0 TLS not available\r\n'),
         b'-err STARTTLS refused: 454 4.7.0 TLS not available', b'EHLO\r\nSTARTTLS\r\n', b'',
         "call VelkoOption 'SECURITY', 'STARTTLS'\n"),
    Case('STARTTLS 502, two lines', 'connect',
         GREET + answer(ehlo_reply(POSTFIX_KEYWORDS)) + answer(reply(502, '5.5.1 not', '5.5.1 here')),
         b'-err STARTTLS refused: 502 5.5.1 not here', b'EHLO\r\nSTARTTLS\r\n', b'',
         "call VelkoOption 'SECURITY', 'STARTTLS'\n"),
    Case('bytes injected after the STARTTLS 220', 'connect',
         GREET + answer(ehlo_reply(POSTFIX_KEYWORDS))
         + answer(b'220 2.0.0 Ready to start TLS\r\n' + ehlo_reply(AFTER_TLS_KEYWORDS)),
         b'-err data arrived after the STARTTLS reply before TLS started',
         b'EHLO\r\nSTARTTLS\r\n', b'', "call VelkoOption 'SECURITY', 'STARTTLS'\n"),
    # Bytes that come once the handshake has begun are the handshake's: it fails, and
    # what the client sent after STARTTLS is its ClientHello alone. (A client held up
    # for the pause between reading the 220 and starting TLS finds them before.)
    Case('bytes injected a moment after the STARTTLS 220', 'connect',
         GREET + answer(ehlo_reply(POSTFIX_KEYWORDS))
         + [read_line(), send(b'220 2.0.0 Ready\r\n'), pause(300), send(b'250 AUTH PLAIN\r\n')],
         (b'-err TLS handshake with 127.0.0.1 failed: wrong version number',
          b'-err data arrived after the STARTTLS reply before TLS started'),
         b'EHLO\r\nSTARTTLS\r\n', lambda rest: rest[:1] in (b'', b'\x16') and b'AUTH' not in rest,
         "call VelkoOption 'SECURITY', 'STARTTLS'\n"),
    Case('AUTH 535', 'connect',
         GREET + answer(ehlo_reply(AFTER_TLS_KEYWORDS))
         + answer(b'535 5.7.8 Error: authentication failed\r\n') + QUIT,
         b'-err AUTH PLAIN not accepted: 535 5.7.8 Error: authentication failed',
         b'EHLO\r\nAUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n'),
    Case('AUTH 454', 'connect',
         GREET + answer(ehlo_reply(AFTER_TLS_KEYWORDS)) + answer(b'454 4.7.0 try later\r\n')
         + QUIT, b'-err AUTH PLAIN not accepted: 454 4.7.0 try later',
         b'EHLO\r\nAUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n'),
    Case('AUTH reply split between CR and LF', 'connect',
         GREET + answer(ehlo_reply(AFTER_TLS_KEYWORDS)) + [read_line()]
         + send_split(b'235 2.7.0 Authentication successful\r\n', 36) + QUIT,
         b'235 2.7.0 Authentication successful', b'EHLO\r\nAUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n'),
    Case('close before the greeting', 'connect', [close()], CLOSED, b'', b''),
    Case('reset before the greeting', 'connect', [abort()], None, b'', b''),
    Case('close in the middle of the EHLO reply', 'connect',
         GREET + [read_line(), send(b'250-mx.example.test\r\n250-PIPE'), pause(200), close()],
         CLOSED, b'EHLO\r\n', b''),
    Case('silence instead of the greeting', 'connect', [], TIMED_OUT, b'', b''),
    Case('silence in the middle of the EHLO reply', 'connect',
         GREET + [read_line(), send(b'250-mx.example.test\r\n')], TIMED_OUT, b'EHLO\r\n', b''),
]
SEND_CASES = [
    Case('queued reply one byte at a time', 'send',
         answer(b'250 2.1.0 Ok\r\n') + answer(b'250 2.1.5 Ok\r\n') + answer(b'354 go on\r\n')
         + read_data() + send_bytewise(b'250 2.0.0 Ok: queued as ABC\r\n', gap_ms=1) + QUIT,
         b'250 2.0.0 Ok: queued as ABC', MAIL_CMD + RCPT_CMD + b'DATA\r\n' + MAIL_WIRE),
    Case('pipelined replies in one piece, split before the last', 'send',
         [read_line(), read_line(), read_line()]
         + send_split(b'250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 go on\r\n', 30)
         + read_data() + [send(b'250 2.0.0 Ok: queued as P1\r\n')] + QUIT,
         b'250 2.0.0 Ok: queued as P1', MAIL_CMD + RCPT_CMD + b'DATA\r\n' + MAIL_WIRE, None,
         "call VelkoOption 'PIPELINING', 'ON'\n"),
    Case('MAIL 451', 'send', answer(b'451 4.3.0 try later\r\n') + RSET + QUIT,
         b'-err MAIL FROM not accepted: 451 4.3.0 try later', MAIL_CMD + b'RSET\r\n'),
    Case('MAIL 553', 'send', answer(b'553 5.1.8 bad sender\r\n') + RSET + QUIT,
         b'-err MAIL FROM not accepted: 553 5.1.8 bad sender', MAIL_CMD + b'RSET\r\n'),
    Case('RCPT 450', 'send', answer(b'250 Ok\r\n') + answer(b'450 4.2.0 greylisted\r\n') + RSET
         + QUIT, b'-err no recipient accepted: 450 4.2.0 greylisted',
         MAIL_CMD + RCPT_CMD + b'RSET\r\n'),
    Case('RCPT 550, two lines split between them', 'send',
         answer(b'250 Ok\r\n') + [read_line()]
         + send_split(reply(550, '5.1.1 no such', '5.1.1 user here'), 19) + RSET + QUIT,
         b'-err no recipient accepted: 550 5.1.1 no such user here',
         MAIL_CMD + RCPT_CMD + b'RSET\r\n'),
    Case('DATA 554', 'send', answer(b'250 Ok\r\n') + answer(b'250 Ok\r\n')
         + answer(b'554 5.5.1 no valid recipients\r\n') + RSET + QUIT,
         b'-err DATA not accepted: 554 5.5.1 no valid recipients',
         MAIL_CMD + RCPT_CMD + b'DATA\r\nRSET\r\n'),
    Case('DATA 451', 'send', answer(b'250 Ok\r\n') + answer(b'250 Ok\r\n')
         + answer(b'451 4.3.0 later\r\n') + RSET + QUIT,
         b'-err DATA not accepted: 451 4.3.0 later', MAIL_CMD + RCPT_CMD + b'DATA\r\nRSET\r\n'),
    Case('end of data 554', 'send', answer(b'250 Ok\r\n') + answer(b'250 Ok\r\n')
         + answer(b'354 go\r\n') + read_data() + [send(b'554 5.7.1 looks like spam\r\n')]
         + RSET + QUIT, b'-err mail not accepted: 554 5.7.1 looks like spam',
         MAIL_CMD + RCPT_CMD + b'DATA\r\n' + MAIL_WIRE + b'RSET\r\n'),
    Case('end of data 452', 'send', answer(b'250 Ok\r\n') + answer(b'250 Ok\r\n')
         + answer(b'354 go\r\n') + read_data() + [send(b'452 4.3.1 no room\r\n')]
         + RSET + QUIT, b'-err mail not accepted: 452 4.3.1 no room',
         MAIL_CMD + RCPT_CMD + b'DATA\r\n' + MAIL_WIRE + b'RSET\r\n'),
    Case('close after the 354', 'send', answer(b'250 Ok\r\n') + answer(b'250 Ok\r\n')
         + answer(b'354 go\r\n') + [close()], None, MAIL_CMD + RCPT_CMD + b'DATA\r\n'),
    Case('close before the verdict', 'send', answer(b'250 Ok\r\n') + answer(b'250 Ok\r\n')
         + answer(b'354 go\r\n') + read_data() + [close()], CLOSED,
         MAIL_CMD + RCPT_CMD + b'DATA\r\n' + MAIL_WIRE, b''),
    Case('close in the middle of the MAIL reply', 'send',
         [read_line(), send(b'25'), pause(200), close()], CLOSED, MAIL_CMD, b''),
    Case('silence before the verdict', 'send', answer(b'250 Ok\r\n') + answer(b'250 Ok\r\n')
         + answer(b'354 go\r\n') + read_data(), TIMED_OUT,
         MAIL_CMD + RCPT_CMD + b'DATA\r\n' + MAIL_WIRE, b'', "call VelkoOption 'MAILTIMEOUT', 2\n"),
    Case('silence after MAIL', 'send', [read_line()], TIMED_OUT, MAIL_CMD, b''),
    Case('a reply that is not SMTP', 'send', answer(b'+OK pop3\r\n'),
         b'-err not an SMTP reply: +OK pop3', MAIL_CMD, b''),
    # Exim answers commands sent ahead of their turn with 554 and closes: that line
    # is why the session ended.
    Case('554 to forced pipelining, then a close', 'send',
         [read_line(), read_line(), read_line(), send(b'554 SMTP synchronization error\r\n'), close()],
         b'-err Connection closed by server: 554 SMTP synchronization error',
         MAIL_CMD + RCPT_CMD + b'DATA\r\n', b'', "call VelkoOption 'PIPELINING', 'ON'\n"),
    # A verdict before the mail has gone cannot be the mail's: out of step.
    Case('354 and a queued reply together, before the mail', 'send',
         answer(b'250 Ok\r\n') + answer(b'250 Ok\r\n')
         + answer(b'354 go\r\n250 2.0.0 Ok: queued as EARLY\r\n'),
         b'-err the server is out of step: a reply came before its command',
         MAIL_CMD + RCPT_CMD + b'DATA\r\n', b''),
]


class SmtpHostileServers(E2ECase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix='velkox-smtp-')
        self.addCleanup(folder.cleanup)
        self.mail = os.path.join(folder.name, 'mail.txt')
        with open(self.mail, 'wb') as f:
            f.write(MAIL)

    def script(self, case, port):
        limits = (f"call VelkoOption 'TEXTS', 'READABLE'\n"
                  f"call VelkoOption 'REPLYTIMEOUT', {LIMIT}\n"
                  f"call VelkoOption 'CONNECTTIMEOUT', {LIMIT}\n")
        options = limits + case.options
        if 'PIPELINING' not in case.options:
            options += "call VelkoOption 'PIPELINING', 'OFF'\n"
        if case.stage == 'connect':
            # Only the AUTH cases log in; the others stop before AUTH.
            login = "'alice', 'secret'" if case.name.startswith('AUTH') else "'', ''"
            call = f"r = VelkoSmtpConnect('127.0.0.1', {port}, {login})\n"
        else:
            call = (f"c = VelkoSmtpConnect('127.0.0.1', {port}, '', '')\n"
                    "call emit 'connect', c\n"
                    "r = VelkoSmtpSend('alice@example.test', 'bob@example.test', "
                    f"{rx(self.mail)})\n")
        return options + call + "call emit 'r', r\ncall emit 'quit', VelkoSmtpDisconnect()\n"

    def check(self, case):
        steps = case.steps if case.stage == 'connect' else GREET + EHLO_PLAIN + case.steps
        peer = self.peer(steps, lifetime=30)
        run = self.rexx(self.script(case, peer.port), timeout=60)
        peer.wait(15)
        if case.stage == 'send':
            self.assertEqual(run.value('connect'), EHLO_TEXT)
        if isinstance(case.result, tuple):
            self.assertIn(run.value('r'), case.result)
        elif case.result is not None:
            self.assertEqual(run.value('r'), case.result)
        else:
            self.assertTrue(run.value('r').startswith(b'-err '), run.value('r'))
        received = peer.connections[0].received if peer.connections else b''
        received = re.sub(rb'(EHLO|HELO) [^\r\n]*\r\n', rb'\1\r\n', received)
        wire = case.wire if case.stage == 'connect' else b'EHLO\r\n' + case.wire
        self.assertEqual(received[:len(wire)], wire)
        rest = received[len(wire):]
        if case.rest is None:
            self.assertIn(rest, (b'', b'QUIT\r\n'))
        elif callable(case.rest):
            self.assertTrue(case.rest(rest), rest[:60])
        else:
            self.assertEqual(rest, case.rest)

    def test_connect(self):
        for case in CONNECT_CASES:
            with self.subTest(case.name):
                self.check(case)

    def test_send(self):
        for case in SEND_CASES:
            with self.subTest(case.name):
                self.check(case)


class SmtpArguments(E2ECase):
    """What the functions do with their arguments, before and after a connect."""

    def test_before_any_connect(self):
        run = self.rexx("call emit 'send', VelkoSmtpSend('a@example.org', 'b@example.org', 'f')\n"
                        "call emit 'quit', VelkoSmtpDisconnect()\n"
                        "call emit 'pop3', VelkoDisconnect()\n")
        self.assertEqual(run.value('send'), b'-err-VelkoSmtpConnect-has-not-been-called-yet\0')
        self.assertEqual(run.value('quit'), b'-err-VelkoSmtpConnect-has-not-been-called-yet\0')
        # The POP3 connection is another one.
        self.assertEqual(run.value('pop3'), b'-err-VelkoConnect-has-not-been-called-yet\0')

    def test_the_pipelining_option(self):
        run = self.rexx("call emit 'default', VelkoOption('PIPELINING')\n"
                        "call emit 'before', VelkoOption('pipelining', 'on')\n"
                        "call emit 'now', VelkoOption('PIPELINING')\n"
                        "call emit 'bad', " + try_call("VelkoOption('PIPELINING', 'maybe')") + "\n"
                        "call emit 'after-bad', VelkoOption('PIPELINING', 'Off')\n"
                        "call emit 'off', VelkoOption('PIPELINING')\n")
        self.assertEqual(run.value('default'), b'AUTO')
        self.assertEqual(run.value('before'), b'AUTO')
        self.assertEqual(run.value('now'), b'ON')
        self.assertEqual(run.value('bad'), SYNTAX_40)
        self.assertEqual(run.value('after-bad'), b'ON')
        self.assertEqual(run.value('off'), b'OFF')

    def test_several_files_in_flight_and_one_refused(self):
        # Three files in one call to a server with PIPELINING and CHUNKING: all
        # three envelopes and chunks go before any reply is read, each mail
        # followed by the RSET that closes whatever its verdict leaves open;
        # the second is refused, the others queued.
        keywords = ('PIPELINING', 'CHUNKING', 'ENHANCEDSTATUSCODES')
        mail = [read_line(), read_line()] + read_bdat() + [read_line()]
        ok = b'250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n'
        reset = b'250 2.0.0 Ok\r\n'
        peer = self.peer(GREET + answer(ehlo_reply(keywords)) + mail * 3 + [
            send(ok + b'250 2.0.0 Ok: queued as A\r\n' + reset + ok + b'554 5.7.1 rejected\r\n' + reset
                 + ok + b'250 2.0.0 Ok: queued as C\r\n' + reset)] + QUIT)
        with tempfile.TemporaryDirectory(prefix='velkox-smtp-') as folder:
            files = []
            for n in range(1, 4):
                files.append(os.path.join(folder, 'm%d.txt' % n))
                with open(files[-1], 'wb') as f:
                    f.write(b'Subject: %d\n\nbody %d\n' % (n, n))
            run = self.rexx(
                "call VelkoOption 'TEXTS', 'READABLE'\n"
                f"call emit 'connect', VelkoSmtpConnect('127.0.0.1', {peer.port}, '', '')\n"
                + "f.0 = 3\n" + ''.join(f"f.{n} = {rx(p)}\n" for n, p in enumerate(files, 1)) +
                "call emit 'send', VelkoSmtpSend('a@example.org', 'b@example.org', 'f.', 'res.')\n"
                "do i = 0 to 3; call emit 'res.'i, res.i; end\n"
                "call emit 'quit', VelkoSmtpDisconnect()\n")
        received = self.finished(peer)[0].received
        self.assertEqual(run.value('send'), b'-err mail not accepted: 554 5.7.1 rejected')
        self.assertEqual([run.value('res.%d' % i) for i in range(4)],
                         [b'3', b'250 2.0.0 Ok: queued as A', b'554 5.7.1 rejected',
                          b'250 2.0.0 Ok: queued as C'])
        self.assertEqual(received.count(b'MAIL FROM:<a@example.org>'), 3)
        self.assertIn(b'BDAT 22 LAST\r\nSubject: 2\r\n\r\nbody 2\r\n', received)
        self.assertTrue(received.endswith(b'RSET\r\nQUIT\r\n'), received[-30:])

    def send_stem(self, steps, bodies, options='', quit=True):
        """Runs one VelkoSmtpSend of a stem of mail files against a peer with these steps
        (after the greeting); returns the result, the results stem and what the client sent."""
        peer = self.peer(GREET + steps + (QUIT if quit else []))
        with tempfile.TemporaryDirectory(prefix='velkox-smtp-') as folder:
            files = []
            for n, body in enumerate(bodies, 1):
                files.append(os.path.join(folder, 'm%d.txt' % n))
                with open(files[-1], 'wb') as f:
                    f.write(body)
            run = self.rexx(
                "call VelkoOption 'TEXTS', 'READABLE'\n"
                f"call VelkoOption 'REPLYTIMEOUT', {LIMIT}\n" + options +
                f"call emit 'connect', VelkoSmtpConnect('127.0.0.1', {peer.port}, '', '')\n"
                + f"f.0 = {len(files)}\n" + ''.join(f"f.{n} = {rx(p)}\n" for n, p in enumerate(files, 1)) +
                "call emit 'send', VelkoSmtpSend('a@example.org', 'b@example.org', 'f.', 'res.')\n"
                f"do i = 0 to {len(files)}; call emit 'res.'i, res.i; end\n"
                "call emit 'quit', VelkoSmtpDisconnect()\n")
        received = re.sub(rb'EHLO [^\r\n]*\r\n', b'EHLO\r\n', self.finished(peer)[0].received)
        results = [run.value('res.%d' % i) for i in range(len(bodies) + 1)]
        return run.value('send'), results, received

    def test_a_refused_mail_is_followed_by_rset_and_the_next_goes_on_whatever_the_path(self):
        # With DATA, one command at a time or pipelined, as with BDAT in flight: each
        # mail has its own verdict, the server's reply; the refused one is followed
        # by RSET and the mail after it goes.
        bodies = [b'Subject: %d\n\nbody %d\n' % (n, n) for n in (1, 2, 3)]
        verdicts = [b'250 2.0.0 Ok: queued as A', b'554 5.7.1 rejected', b'250 2.0.0 Ok: queued as C']
        for pipelining in ('OFF', 'ON'):
            with self.subTest(pipelining=pipelining):
                steps = answer(ehlo_reply(SEND_KEYWORDS))
                for verdict in verdicts:
                    if pipelining == 'OFF':
                        steps += answer(b'250 2.1.0 Ok\r\n') + answer(b'250 2.1.5 Ok\r\n') + answer(b'354 go\r\n')
                    else:
                        steps += [read_line(), read_line(), read_line(),
                                  send(b'250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 go\r\n')]
                    steps += read_data() + [send(verdict + b'\r\n')]
                    if verdict.startswith(b'554'):
                        steps += RSET
                result, results, received = self.send_stem(
                    steps, bodies, f"call VelkoOption 'PIPELINING', '{pipelining}'\n")
                self.assertEqual(result, b'-err mail not accepted: 554 5.7.1 rejected')
                self.assertEqual(results, [b'3'] + verdicts)
                self.assertEqual(received.count(b'MAIL FROM:<a@example.org>'), 3)
                self.assertIn(b'body 2\r\n.\r\nRSET\r\nMAIL FROM', received)
                self.assertTrue(received.endswith(b'body 3\r\n.\r\nQUIT\r\n'), received[-40:])

    def test_no_mail_goes_into_a_refused_mails_open_transaction(self):
        # Exim: after MAIL and a refused RCPT the BDAT is refused and the transaction
        # stays open; a MAIL behind it would get "503 sender already given". RSET
        # comes first, so the second mail gets a transaction of its own.
        keywords = ('PIPELINING', 'CHUNKING', 'ENHANCEDSTATUSCODES')
        mail = [read_line(), read_line()] + read_bdat() + [read_line()]
        steps = answer(ehlo_reply(keywords)) + mail * 2 + [send(
            b'250 OK\r\n550 5.1.1 unknown user\r\n503 5.5.1 valid RCPT command must precede BDAT\r\n'
            b'250 Reset OK\r\n'
            b'250 OK\r\n250 Accepted\r\n250 OK id=1x\r\n250 Reset OK\r\n')]
        bodies = [b'Subject: 1\n\nbody 1\n', b'Subject: 2\n\nbody 2\n']
        result, results, received = self.send_stem(steps, bodies)
        self.assertEqual(result, b'-err no recipient accepted: 550 5.1.1 unknown user')
        self.assertEqual(results, [b'2', b'550 5.1.1 unknown user', b'250 OK id=1x'])
        self.assertIn(b'BDAT 22 LAST\r\nSubject: 1\r\n\r\nbody 1\r\nRSET\r\nMAIL FROM', received)

    def test_a_silent_server_gives_one_failure_text_per_mail(self):
        # Without pipelining a server that answers MAIL and falls silent: the mail
        # gets the time-out's text once, the mail behind it is not sent.
        steps = answer(ehlo_reply(SEND_KEYWORDS)) + answer(b'250 2.1.0 Ok\r\n') + [read_line()]
        bodies = [b'Subject: 1\n\nbody 1\n', b'Subject: 2\n\nbody 2\n']
        result, results, received = self.send_stem(steps, bodies, "call VelkoOption 'PIPELINING', 'OFF'\n",
                                                   quit=False)
        self.assertEqual(result, TIMED_OUT)
        self.assertEqual(results, [b'2', TIMED_OUT, b'-err not sent: an earlier mail failed'])
        self.assertEqual(received.count(b'MAIL FROM'), 1)

    def test_a_stem_with_a_file_that_cannot_go_names_it_and_fills_the_results(self):
        # Nothing is sent; the call's text names the file in both forms, and the
        # results hold one verdict a file: why for that one, not sent for the others.
        peer = self.peer(GREET + EHLO_PLAIN + QUIT)
        with tempfile.TemporaryDirectory(prefix='velkox-smtp-') as folder:
            good = os.path.join(folder, 'good.txt')
            with open(good, 'wb') as f:
                f.write(MAIL)
            script = (f"call VelkoSmtpConnect '127.0.0.1', {peer.port}, '', ''\n"
                      f"f.0 = 2; f.1 = {rx(good)}; f.2 = {rx(folder)}\n")
            for form in ('CLASSIC', 'READABLE'):
                script += (f"call VelkoOption 'TEXTS', '{form}'\n"
                           f"call emit '{form}', VelkoSmtpSend('a@example.org', 'b@example.org', 'f.', 'v.')\n"
                           f"do i = 0 to 2; call emit '{form}.'i, v.i; end\n")
            run = self.rexx(script + "call VelkoSmtpDisconnect\n")
        self.assertEqual(run.value('CLASSIC'), b'-err-cannot-open-mail-file-' + folder.encode() + b'\0')
        self.assertEqual(run.value('READABLE'), b'-err cannot open mail file ' + folder.encode())
        for form in ('CLASSIC', 'READABLE'):
            self.assertEqual([run.value('%s.%d' % (form, i)) for i in range(3)],
                             [b'2', b'-err not sent: an earlier mail failed',
                              b'-err cannot open mail file ' + folder.encode()])
        received = self.finished(peer)
        self.assertNotIn(b'MAIL', b''.join(c.received for c in received))

    def test_recipients_and_results_stems(self):
        with tempfile.TemporaryDirectory(prefix='velkox-smtp-') as folder:
            mail = os.path.join(folder, 'mail.txt')
            with open(mail, 'wb') as f:
                f.write(MAIL)
            peer = self.peer(GREET + EHLO_PLAIN + QUIT)
            run = self.rexx(
                "call VelkoOption 'TEXTS', 'READABLE'\n"
                f"call emit 'connect', VelkoSmtpConnect('127.0.0.1', {peer.port}, '', '')\n"
                "call emit 'two', " + try_call("VelkoSmtpSend('a@example.org', 'b@example.org')")
                + "\n"
                "call emit 'five', " + try_call(f"VelkoSmtpSend('a', 'b', {rx(mail)}, 'r.', 'x')")
                + "\n"
                "call emit 'bad-results', "
                + try_call(f"VelkoSmtpSend('a', 'b', {rx(mail)}, 'not a stem')") + "\n"
                "res.0 = 'old'; res.7 = 'old'\n"
                "r.0 = 'many'\n"
                f"call emit 'count', VelkoSmtpSend('a@example.org', 'r.', {rx(mail)}, 'res.')\n"
                "call emit 'res.0', res.0\ncall emit 'res.7', res.7\n"
                "drop r.; r.0 = 2; r.1 = 'b@example.org'\n"
                f"call emit 'missing', VelkoSmtpSend('a@example.org', 'r.', {rx(mail)})\n"
                "r.0 = 0\n"
                f"call emit 'none', VelkoSmtpSend('a@example.org', 'r.', {rx(mail)})\n"
                "call emit 'quit', VelkoSmtpDisconnect()\n")
        self.assertEqual(run.value('connect'), EHLO_TEXT)
        self.assertEqual(run.value('two'), SYNTAX_40)
        self.assertEqual(run.value('five'), SYNTAX_40)
        self.assertEqual(run.value('bad-results'), SYNTAX_40)
        self.assertEqual(run.value('count'), b'-err R.0 is not a number of recipients')
        self.assertEqual(run.value('res.0'), b'0')
        self.assertEqual(run.value('res.7'), b'RES.7')
        self.assertEqual(run.value('missing'), b'-err R.2 has no value')
        self.assertEqual(run.value('none'), b'-err no recipient given')
        self.assertEqual(run.value('quit'), b'1')
        received = re.sub(rb'EHLO [^\r\n]*\r\n', b'EHLO\r\n', self.finished(peer)[0].received)
        self.assertEqual(received, b'EHLO\r\nQUIT\r\n')


if __name__ == '__main__':
    unittest.main()
