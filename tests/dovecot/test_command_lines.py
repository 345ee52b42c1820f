"""VelkoSendCommandLines against a real Dovecot, in plain text, over TLS and with
STLS: UIDL, LIST, CAPA, TOP n 0 and RETR n into a stem give the status line and the
lines Python's poplib gets from the same server, and a refused command is handed
back at once."""

import poplib
import random
import ssl
import unittest

from dovecot import Dovecot
from rexx import LINES, run_rexx
from security_modes import OverStarttls, OverTls, Plain, tls_certs


def many_lines(size, seed=7):
    """A message of about `size` bytes: lines of varied length, some beginning with
    dots, some empty, bytes of every value but CR and LF."""
    rng = random.Random(seed)
    alphabet = bytes(b for b in range(256) if b not in (10, 13))
    lines = [b'Subject: many lines', b'']
    total = 0
    while total < size:
        kind = rng.randrange(8)
        if kind == 0:
            line = b'.' * rng.randrange(1, 3) + bytes(rng.choices(alphabet, k=rng.randrange(40)))
        elif kind == 1:
            line = b''
        else:
            line = bytes(rng.choices(alphabet, k=rng.randrange(1, 120)))
        lines.append(line)
        total += len(line) + 2
    return b'\r\n'.join(lines) + b'\r\n'


MESSAGES = [
    b'From: Bob <bob@example.org>\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\n'
    b'Subject: a subject\r\n  folded onto a second line\r\n\r\nHello.\r\n',
    b'Subject: dots\r\n\r\n.\r\n..\r\n.x\r\n...three\r\n .space\r\nend\r\n',
    b'Subject: bytes\r\n\r\na\x00b\r\nc\rd\r\n\x00\r\n',
    b'Subject: headers only\r\n\r\n',
    b'Subject: long line\r\n\r\n' + b'0123456789' * 20000 + b'\r\n.after\r\n',
    many_lines(2 * 1024 * 1024),
]


def lines_of(run, tag):
    count = int(run.value(tag + '.0'))
    return [run.value('%s.%d' % (tag, i)) for i in range(1, count + 1)]


class DovecotLines(Plain, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Dovecot(**cls.server_options())
        for message in MESSAGES:
            cls.server.add_message(message)
        cls.server.start()
        cls.args = (cls.host_of(cls.server), str(cls.port_of(cls.server)))

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def poplib_session(self):
        """A logged-in poplib session, connected the way the class's velkox runs are."""
        host, port = self.host_of(self.server), self.port_of(self.server)
        if self.SECURITY == 'TLS':
            context = ssl.create_default_context(cafile=tls_certs().ca_file)
            pop = poplib.POP3_SSL(host, port, context=context, timeout=30)
        else:
            pop = poplib.POP3(host, port, timeout=30)
            if self.SECURITY == 'STARTTLS':
                pop.stls(ssl.create_default_context(cafile=tls_certs().ca_file))
        pop.user('alice')
        pop.pass_('secret')
        self.addCleanup(pop.close)
        return pop

    def velkox(self, commands, options=''):
        body = ''.join(f"call lines 'c{n}', '{command}'\n" for n, command in enumerate(commands))
        run = run_rexx(self.options() + options + """
parse arg host port
if left(VelkoConnect(host, port, 'alice', 'secret'), 3) \\= '+OK' then exit 3
""" + body + """
call emit 'noop', VelkoSendCommand('NOOP')
call emit 'quit', VelkoDisconnect()
exit 0
""" + LINES, args=self.args, timeout=120)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.value('noop')[:3], b'+OK')
        self.assertEqual(run.value('quit'), b'1')
        return run

    def test_multi_line_commands_give_what_poplib_gets(self):
        count = len(MESSAGES)
        commands = ['UIDL', 'LIST', 'CAPA'] + ['TOP %d 0' % n for n in range(1, count + 1)] \
            + ['RETR %d' % n for n in range(1, count + 1)]
        run = self.velkox(commands)

        # poplib refuses lines over 2,048 bytes unless told otherwise
        self.addCleanup(setattr, poplib, '_MAXLINE', poplib._MAXLINE)
        poplib._MAXLINE = 1 << 20
        pop = self.poplib_session()
        expected = {'UIDL': pop.uidl(), 'LIST': pop.list()}
        for n in range(1, count + 1):
            expected['TOP %d 0' % n] = pop.top(n, 0)
            expected['RETR %d' % n] = pop.retr(n)
        capabilities = pop.capa()
        pop.quit()

        for n, command in enumerate(commands):
            with self.subTest(command):
                tag = 'c%d' % n
                if command == 'CAPA':
                    # poplib hands CAPA back as a dict: name -> its arguments
                    self.assertEqual(run.value(tag), b'+OK')
                    got = {line.decode().split()[0]: line.decode().split()[1:]
                           for line in lines_of(run, tag)}
                    self.assertEqual(got, capabilities)
                    self.assertIn('UIDL', got)
                    continue
                status, lines, _ = expected[command]
                self.assertEqual(run.value(tag), status)
                self.assertEqual(lines_of(run, tag), lines)
        # the listings count every message; the headers end with their empty line
        self.assertEqual(len(lines_of(run, 'c0')), count)
        self.assertEqual(lines_of(run, 'c3')[-1], b'')

    def test_refused_commands_are_handed_back_at_once(self):
        # Day-long waits: a call that waited for a body after the refusal would not
        # end within the test's time.
        commands = ['TOP 99 0', 'RETR 99', 'UIDL 99', 'XYZZY']
        run = self.velkox(['LIST'] + commands,
                          options="call VelkoOption 'TEXTS', 'READABLE'\n"
                                  "call VelkoOption 'REPLYTIMEOUT', 86400\n"
                                  "call VelkoOption 'RETRIEVETIMEOUT', 86400\n")
        pop = self.poplib_session()
        for n, command in enumerate(commands, 1):
            with self.subTest(command):
                with self.assertRaises(poplib.error_proto) as refused:
                    pop._longcmd(command)       # what pop.top() and pop.retr() send
                self.assertTrue(refused.exception.args[0].startswith(b'-ERR'))
                self.assertEqual(run.value('c%d' % n), refused.exception.args[0])
                self.assertEqual(run.value('c%d.0' % n), b'0')
        pop.quit()


class DovecotLinesOverTls(OverTls, DovecotLines):
    pass


class DovecotLinesOverStarttls(OverStarttls, DovecotLines):
    pass


if __name__ == '__main__':
    unittest.main()
