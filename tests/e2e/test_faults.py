"""Faults a script must survive, end to end under Regina: sends after the server
closed (no SIGPIPE), a host name whose first addresses refuse, a real SIGINT or
SIGTERM during every kind of wait, files that are no regular files, a reply line
too long followed by a normal one, a refused RETR into a file, and commands that
hold a line break."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from certs import make_certs
from dovecot import IPV6_LOOPBACK
from e2e_case import HOST, E2ECase, connect_expr, login_wire
from peer import Peer, close, pause, pop3_login, read_line, read_until, send
from memcheck import regina_command
from rexx import PROLOGUE, ROUTINES, RexxRun, quote, rx, start_rexx

CLOSED = b'-err-Connection-closed-by-server\0'
SEND_FAILED = b'-err-Send-failed\0'
INTERRUPTED = b'-err-Recv-interrupted-by-a-signal\0'
LINE_BREAK = b'-err-command-holds-a-line-break\0'
SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'
# "At once": far inside every limit in force in these tests (20 s and more),
# loose enough for a busy machine or valgrind.
AT_ONCE = 5.0


def setUpModule():
    global FOLDER, CERTS
    FOLDER = tempfile.TemporaryDirectory(prefix='velkox-certs-')
    CERTS = make_certs(FOLDER.name)


def tearDownModule():
    FOLDER.cleanup()


class FaultCase(E2ECase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='velkox-faults-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def session(self, steps, body, **peer_options):
        peer = self.peer(pop3_login() + list(steps), **peer_options)
        run = self.rexx(f"if {connect_expr(peer.port)} <> '+OK maildrop ready' then exit 3\n"
                        + body)
        return run, peer


class SendsAfterTheServerClosed(FaultCase):
    """A send on a connection the server has closed and reset must come back as a
    failure: the interpreter must not die of SIGPIPE."""

    def test_script_goes_on_after_sends_into_a_closed_connection(self):
        body = """
call emit 'first', VelkoSendCommand('NOOP')
call VelkoDelay                    /* the peer's reset to the NOOP is in by now */
call emit 'second', VelkoSendCommand('NOOP')
call emit 'nowait', VelkoSendCommandNoWait('NOOP')
call emit 'lines', VelkoSendCommandLines('UIDL', 'uids.')
call emit 'quit', VelkoDisconnect()
call emit 'went_on', 'after every send'
"""
        for security in ('NONE', 'TLS'):
            with self.subTest(security):
                tls = CERTS.good.pair if security == 'TLS' else None
                peer = self.peer(pop3_login() + [close()], tls=tls)
                run = start_rexx(
                    f"call VelkoOption 'SECURITY', '{security}'\n"
                    f"call VelkoOption 'CAFILE', {rx(CERTS.ca_file)}\n"
                    f"if {connect_expr(peer.port)} <> '+OK maildrop ready' then exit 3\n"
                    + body).finish(60)
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertNotEqual(run.returncode, -signal.SIGPIPE)
                self.assertEqual(run.value('went_on'), b'after every send')
                self.assertEqual(run.value('first'), CLOSED)
                # Each of them met the reset: the send itself failed.
                for tag in ('second', 'nowait', 'lines', 'quit'):
                    self.assertEqual(run.value(tag), SEND_FAILED, tag)


class SeveralAddresses(FaultCase):
    """VelkoConnect tries every address of a host name in turn. The name is given
    three addresses (IPv6 ::1 among them when it can be bound) in a hosts file that a
    private mount namespace lays over /etc/hosts for the test's processes only; the
    peer listens on the last address getaddrinfo gives, so the connect has to go
    past the others, which refuse."""

    NAME = 'velkox-several'

    def in_namespace(self, hosts, command, **options):
        wrapper = ['unshare', '--mount', 'sh', '-c',
                   'mount --bind "$1" /etc/hosts && shift && exec "$@"', 'sh', hosts]
        return subprocess.run(wrapper + command, capture_output=True, timeout=60, **options)

    def test_connect_goes_past_addresses_that_refuse(self):
        addresses = ['127.0.0.2', '127.0.0.1'] + (['::1'] if IPV6_LOOPBACK else [])
        hosts = self.path('hosts')
        with open('/etc/hosts') as f:
            system = f.read()
        with open(hosts, 'w') as f:
            f.write(system + ''.join(f'{a} {self.NAME}\n' for a in addresses))
        probe = self.in_namespace(hosts, ['python3', '-c', (
            'import socket\n'
            f'for a in socket.getaddrinfo({self.NAME!r}, 110, type=socket.SOCK_STREAM):\n'
            '    print(a[4][0])\n')])
        if probe.returncode != 0:
            self.skipTest('no private mount namespace here: ' + probe.stderr.decode())
        order = probe.stdout.decode().split()
        self.assertEqual(sorted(order), sorted(addresses))
        last = order[-1]
        # A port that nothing uses on any of the addresses: the others refuse.
        for _ in range(20):
            peer = Peer(pop3_login() + [read_line(), send(b'+OK 1 99\r\n')], host=last)
            if all(self.refused(a, peer.port) for a in order[:-1]):
                break
            peer.stop()
        self.addCleanup(peer.stop)
        script = self.path('connect.rexx')
        with open(script, 'w') as f:
            f.write(PROLOGUE + f"call emit 'login', {connect_expr(peer.port, host=self.NAME)}\n"
                    "call emit 'stat', VelkoSendCommand('STAT')\n" + ROUTINES)
        env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'])
        done = self.in_namespace(hosts, [*regina_command(), script], env=env)
        run = RexxRun(done.returncode, done.stdout, done.stderr, '')
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.value('login'), b'+OK maildrop ready', f'addresses in order: {order}')
        self.assertEqual(run.value('stat'), b'+OK 1 99')
        [conn] = self.finished(peer)
        self.assertEqual(conn.received, login_wire() + b'STAT\r\n')

    @staticmethod
    def refused(address, port):
        family = socket.AF_INET6 if ':' in address else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            try:
                s.connect((address, port))
            except ConnectionRefusedError:
                return True
            except OSError:
                return False
            return False


class Blackhole:
    """A loopback port whose listen queue is full: a connect to it gets no answer
    at all, as from a host that drops packets."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((HOST, 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(3):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect((HOST, self.port))
            except BlockingIOError:
                pass
            self.fillers.append(s)
        time.sleep(0.1)

    def close(self):
        for s in self.fillers + [self.listener]:
            s.close()


class SignalDuringAWait(FaultCase):
    """A real SIGINT or SIGTERM to Regina while velkox waits ends the call at once
    with its text, and the script's `signal on halt` runs at once. The limits in
    force are 20 s or more (the mail verdict has none), so an end within a few
    seconds of the signal is the signal's doing."""

    def run_until_signalled(self, sig, body, ready):
        """Starts the script, waits until it is in its wait (it writes a ready file
        just before the call; ready() must say the server saw what it was waiting
        for), sends the signal to the Regina process, and gives the run and the
        seconds from the signal to the end of the process."""
        ready_file = self.path('ready')
        script = f"""
signal on halt name halted
call VelkoOption 'CONNECTTIMEOUT', 20
call VelkoOption 'REPLYTIMEOUT', 20
call VelkoOption 'RETRIEVETIMEOUT', 20
call VelkoOption 'RECVTIMEOUT', 20
r = 'not returned'
{body}
call emit 'after', 'the call returned and the script went on'
exit 0
halted:
call emit 'halted', sigl
call emit 'r', r
call emit 'close', VelkoCloseSocket()
exit 0

mark_ready:
call lineout {quote(ready_file)}, 'in the wait'
call stream {quote(ready_file)}, 'c', 'close'
call time 'R'
return
"""
        process = start_rexx(script)
        deadline = time.monotonic() + 30
        while not (os.path.exists(ready_file) and ready()):
            self.assertIsNone(process.process.poll(), 'the script ended before its wait')
            self.assertLess(time.monotonic(), deadline, 'the script never reached its wait')
            time.sleep(0.02)
        time.sleep(0.3)     # into the wait itself
        self.assertIsNone(process.process.poll())
        signalled = time.monotonic()
        os.kill(process.process.pid, sig)
        run = process.finish(30)
        return run, time.monotonic() - signalled

    def test_every_wait_ends_at_once(self):
        mail = self.path('mail')
        with open(mail, 'wb') as f:
            f.write(b'Subject: x\n\nbody\n')
        mailbox = self.path('mbox')
        # Far more than the socket buffers of both sides hold: the send stalls.
        big_mail = self.path('big-mail')
        with open(big_mail, 'wb') as f:
            for _ in range(500):
                f.write((b'x' * 99 + b'\n') * 1000)
        cases = [
            # (what, peer steps after login or None for no peer, script lines,
            #  server reads before the wait, expected r)
            ('reply line of a silent server', [read_line()],
             "call mark_ready\nr = VelkoSendCommand('NOOP')", 1, INTERRUPTED),
            ('retrieval', [read_line(), send(b'+OK\r\nSubject: x\r\n\r\npart of a li')],
             f"call VelkoSendCommandNoWait 'RETR 1'\ncall mark_ready\n"
             f"r = VelkoGetFile({rx(mailbox)})", 1, b'0'),
            ('raw receive', [read_line()],
             "call VelkoSendCommandNoWait 'LIST'\ncall mark_ready\nr = VelkoRecvData()", 1,
             INTERRUPTED),
            ('multi-line reply into a stem', [read_line(), send(b'+OK\r\n1 a\r\n')],
             "call mark_ready\nr = VelkoSendCommandLines('UIDL', 'u.')", 1, INTERRUPTED),
            ('verdict on a mail, which has no limit',
             [read_line(), send(b'+OK go ahead\r\n'), read_until(b'\r\n.\r\n')],
             f"call mark_ready\nr = VelkoMailFile({rx(mail)})", 2,
             b'-err-Recv-interrupted-by-a-signal(Mail-XMIT-FAILED)\0'),
            ('sending a mail to a server that reads nothing',
             [read_line(), send(b'+OK go ahead\r\n'), pause(25000)],
             f"call mark_ready\nr = VelkoMailFile({rx(big_mail)})", 1,
             b'-err-Send-interrupted-by-a-signal\0'),
            ('connect to a host that never answers', None,
             "call mark_ready\nr = VelkoConnect('127.0.0.1', PORT, 'alice', 'secret')", 0,
             b'-err-Connect-to-127.0.0.1-interrupted-by-a-signal\0'),
            ('pause', (),
             "call mark_ready\ndo forever\n  r = VelkoDelay()\nend", 0,
             b'-err-Pause-interrupted-by-a-signal\0'),
        ]
        for n, (what, steps, body, reads, expected) in enumerate(cases):
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(what, signal=sig.name):
                    for name in ('ready', 'mbox'):
                        if os.path.exists(self.path(name)):
                            os.unlink(self.path(name))
                    peer = None
                    if steps is None:
                        hole = Blackhole()
                        self.addCleanup(hole.close)
                        body_here = body.replace('PORT', str(hole.port))
                        ready = lambda: True
                    else:
                        peer = Peer(pop3_login() + list(steps))
                        self.addCleanup(peer.stop)
                        body_here = (f"if {connect_expr(peer.port)} <> '+OK maildrop ready' "
                                     "then exit 3\n" + body)
                        ready = (lambda p=peer, k=reads: bool(p.connections)
                                 and len(p.connections[0].reads) >= 2 + k)
                    run, after_signal = self.run_until_signalled(sig, body_here, ready)
                    self.assertEqual(run.returncode, 0, run.describe())
                    self.assertLess(after_signal, AT_ONCE, run.describe())
                    self.assertNotIn('after', run.values, 'HALT did not come at once')
                    self.assertIn('halted', run.values, run.describe())
                    self.assertEqual(run.value('r'), expected)
                    # The socket stayed open for the script to close.
                    if peer is not None:
                        self.assertEqual(run.value('close'), b'1')
                    if what == 'retrieval':
                        with open(mailbox, 'rb') as f:
                            self.assertEqual(f.read(), b'Subject: x\r\n\r\npart of a li')
                    if peer is not None:
                        peer.stop()


class FilesThatAreNotRegular(FaultCase):
    def test_mail_file_that_is_no_regular_file_sends_nothing(self):
        folder = self.path('folder')
        os.mkdir(folder)
        fifo = self.path('fifo')
        os.mkfifo(fifo)
        for what, path in [('folder', folder), ('FIFO without writer', fifo),
                           ('character device', '/dev/null')]:
            with self.subTest(what):
                run, peer = self.session(
                    [read_line(), send(b'+OK still here\r\n')],
                    "call time 'R'\n"
                    f"call emit 'mail', VelkoMailFile({rx(path)})\n"
                    "call emit 'seconds', time('E')\n"
                    "call emit 'noop', VelkoSendCommand('NOOP')\n")
                self.assertEqual(run.value('mail'), b'-err-cannot-open-mail-file-'
                                 + path.encode() + b'\0')
                self.assertLess(float(run.value('seconds')), AT_ONCE)
                self.assertEqual(run.value('noop'), b'+OK still here')
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, login_wire() + b'NOOP\r\n')

    def test_fifo_as_mailbox_fails_at_once_and_leaves_the_reply(self):
        fifo = self.path('fifo')
        os.mkfifo(fifo)
        reply = b'+OK 12 octets\r\nSubject: x\r\n.\r\n'
        for function in ('VelkoGetFile', 'VelkoAppendFile'):
            with self.subTest(function):
                run, peer = self.session(
                    [read_line(), send(reply)],
                    "call VelkoSendCommandNoWait 'RETR 1'\n"
                    "call VelkoDelay\n"
                    "call time 'R'\n"
                    f"call emit 'stored', {function}({rx(fifo)})\n"
                    "call emit 'seconds', time('E')\n"
                    "call emit 'left', VelkoRecvData()\n")
                self.assertEqual(run.value('stored'), b'0')
                self.assertLess(float(run.value('seconds')), AT_ONCE)
                # Nothing was read from the socket: the whole reply is still there.
                self.assertEqual(run.value('left'), reply)
                self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))


class RepliesOutOfTheOrdinary(FaultCase):
    def test_after_a_line_too_long_the_next_command_reads_its_own_reply(self):
        cases = [
            ('in one piece', [send(b'+' + b'x' * 70000 + b'\r\n')]),
            ('its end comes later', [send(b'+' + b'x' * 70000), send(b'y' * 5000),
                                     send(b'z\r\n')]),
            ('over 1 MiB', [send(b'-ERR ' + b'w' * (1 << 20) + b'\r\n')]),
            ('ended by a lone LF', [send(b'+' + b'v' * 66000 + b'\n')]),
        ]
        for what, long_reply in cases:
            with self.subTest(what):
                run, peer = self.session(
                    [read_line()] + long_reply + [read_line(), send(b'+OK 2 320\r\n'),
                                                  read_line(), send(b'+OK 1 120\r\n')],
                    "call emit 'long', VelkoSendCommand('STAT')\n"
                    "call emit 'stat', VelkoSendCommand('STAT')\n"
                    "call emit 'list', VelkoSendCommand('LIST 1')\n")
                self.assertEqual(run.value('long'), b'-err-Reply-line-too-long\0')
                self.assertEqual(run.value('stat'), b'+OK 2 320')
                self.assertEqual(run.value('list'), b'+OK 1 120')
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, login_wire() + b'STAT\r\nSTAT\r\nLIST 1\r\n')

    def test_refused_retrieval_answers_0_at_once(self):
        for function, left in (('VelkoGetFile', b''), ('VelkoAppendFile', SEPARATOR)):
            with self.subTest(function):
                mailbox = self.path(function)
                run, peer = self.session(
                    [read_line(), send(b'-ERR no such message\r\n'),
                     read_line(), send(b'+OK\r\n')],
                    "call VelkoSendCommandNoWait 'RETR 9'\n"
                    "call time 'R'\n"
                    f"call emit 'stored', {function}({rx(mailbox)})\n"
                    "call emit 'seconds', time('E')\n"
                    "call emit 'noop', VelkoSendCommand('NOOP')\n")
                self.assertEqual(run.value('stored'), b'0')
                # The retrieval limit is 60 s: this is the refusal, not the limit.
                self.assertLess(float(run.value('seconds')), AT_ONCE)
                self.assertEqual(run.value('noop'), b'+OK')
                with open(mailbox, 'rb') as f:
                    self.assertEqual(f.read(), left)
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, login_wire() + b'RETR 9\r\nNOOP\r\n')

    def test_separator_in_a_body_is_not_escaped(self):
        # A body line that holds the separator's bytes is written as it came: the
        # mailbox then reads back as one message more than were appended.
        body = b'Subject: tricky\r\n\r\nbefore\r\n' + b'\x01' * 20 + b'\r\nafter\r\n'
        mailbox = self.path('mbox')
        run, peer = self.session(
            [read_line(), send(b'+OK\r\n' + body + b'.\r\n')],
            "call VelkoSendCommandNoWait 'RETR 1'\n"
            f"call emit 'stored', VelkoAppendFile({rx(mailbox)})\n")
        self.assertEqual(run.value('stored'), b'1')
        with open(mailbox, 'rb') as f:
            data = f.read()
        self.assertEqual(data, SEPARATOR + body)
        self.assertEqual(data.split(SEPARATOR)[1:],
                         [b'Subject: tricky\r\n\r\nbefore', b'after\r\n'])

    def test_command_holding_a_line_break_is_refused_with_nothing_sent(self):
        cases = [
            ('VelkoSendCommand', b'NOOP\r\nDELE 1'),
            ('VelkoSendCommand', b'DELE 1\n'),
            ('VelkoSendCommandNoWait', b'RETR 1\rDELE 1'),
            ('VelkoSendCommandNoWait', b'\n'),
            ('VelkoSendCommandLines', b'UIDL\r\nDELE 2'),
        ]
        for function, command in cases:
            with self.subTest(function, command=command):
                extra = ", 'u.'" if function == 'VelkoSendCommandLines' else ''
                run, peer = self.session(
                    [read_line(), send(b'+OK fine\r\n')],
                    f"call emit 'r', {function}({rx(command)}{extra})\n"
                    "call emit 'noop', VelkoSendCommand('NOOP')\n")
                self.assertEqual(run.value('r'), LINE_BREAK)
                self.assertEqual(run.value('noop'), b'+OK fine')
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, login_wire() + b'NOOP\r\n')


if __name__ == '__main__':
    unittest.main()
