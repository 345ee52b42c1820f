"""One representative script under valgrind memcheck: a plain session and a TLS
session against the scripted peer that use every connection function (replies,
retrieval into files, raw receive, a multi-line reply into a stem, a mail
submission, failures on the way: a line too long, a refused command, a server
that closes), the options and the lock files. memcheck must find no error and
nothing lost in velkox's frames; Regina's own blocks are told apart
(tests/support/regina.supp). scripts/reliability.sh runs the whole end-to-end
suite this way."""

import os
import shutil
import subprocess
import tempfile
import unittest

from certs import make_certs
from e2e_case import E2ECase, connect_expr, login_wire
from memcheck import VALGRIND, memcheck_command, read_logs
from peer import Peer, close, pop3_login, read_line, read_until, send
from rexx import PROLOGUE, ROUTINES, RexxRun, rx

SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'
MESSAGE = b'+OK\r\nSubject: one\r\n\r\n..dotted\r\nbody\r\n.\r\n'


def session_steps():
    return pop3_login() + [
        read_line(), send(b'+OK 2 320\r\n'),                              # STAT
        read_line(), send(MESSAGE),                                       # RETR 1 -> file
        read_line(), send(MESSAGE),                                       # RETR 1 -> append
        read_line(), send(b'+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n'),  # LIST, raw
        read_line(), send(b'+OK\r\n1 a\r\n2 b\r\n.\r\n'),                 # UIDL -> stem
        read_line(), send(b'+' + b'x' * 70000 + b'\r\n'),                 # too long
        read_line(), send(b'-ERR no such message\r\n'),                   # DELE 9
        read_line(), send(b'+OK go ahead\r\n'), read_until(b'\r\n.\r\n'),
        send(b'+OK queued\r\n'),                                          # XTND XMIT
        read_line(), send(b'+OK bye\r\n'),                                # QUIT
    ]


SESSION = """
call emit 'login', {connect}
call emit 'stat', VelkoSendCommand('STAT')
call VelkoSendCommandNoWait 'RETR 1'
call emit 'get', VelkoGetFile({file})
call VelkoSendCommandNoWait 'RETR 1'
call emit 'append', VelkoAppendFile({mailbox})
call VelkoSendCommandNoWait 'LIST'
raw = ''
do while right(raw, 5) \\== '0d0a2e0d0a'x
  raw = raw || VelkoRecvData()
end
call emit 'raw', raw
call emit 'uidl', VelkoSendCommandLines('UIDL', 'u.')
call emit 'uidl.2', u.2
call emit 'long', VelkoSendCommand('NOOP')
call emit 'dele', VelkoSendCommand('DELE 9')
call emit 'mail', VelkoMailFile({mail})
call emit 'quit', VelkoDisconnect()
"""


class Memcheck(E2ECase):
    def setUp(self):
        if not os.path.exists(VALGRIND):
            self.fail('valgrind is missing: scripts/install-packages.sh valgrind')
        self.dir = tempfile.mkdtemp(prefix='velkox-memcheck-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_representative_script_is_clean(self):
        os.mkdir(self.path('certs'))
        certs = make_certs(self.path('certs'))
        with open(self.path('mail'), 'wb') as f:
            f.write(b'Subject: out\n\nhello\n')
        plain = self.peer(session_steps())
        tls = self.peer(session_steps(), tls=certs.good.pair)
        gone = self.peer(pop3_login() + [close()])
        body = [
            "call emit 'version', VelkoVersion()",
            "call emit 'lock', VelkoLock(" + rx(self.path('box')) + ", '')",
        ]
        for n, (security, peer) in enumerate((('NONE', plain), ('TLS', tls))):
            body += [f"call VelkoOption 'SECURITY', '{security}'",
                     f"call VelkoOption 'CAFILE', {rx(certs.ca_file)}",
                     SESSION.replace('emit \'', f"emit '{n}.").format(
                         connect=connect_expr(peer.port), file=rx(self.path(f'file{n}')),
                         mailbox=rx(self.path(f'mailbox{n}')), mail=rx(self.path('mail')))]
        body += [
            "call VelkoOption 'SECURITY', 'NONE'",
            "call VelkoOption 'TEXTS', 'READABLE'",
            f"call emit 'gone', {connect_expr(gone.port)}",
            "call emit 'closed', VelkoSendCommand('NOOP')",
            "call emit 'close', VelkoCloseSocket()",
            "call emit 'unlock', VelkoUnlock(" + rx(self.path('box')) + ", '')",
            "call emit 'delay', VelkoDelay()",
        ]
        script = self.path('script.rexx')
        with open(script, 'w', encoding='latin-1') as f:
            f.write(PROLOGUE + '\n'.join(body) + '\n' + ROUTINES)
        logs = self.path('logs')
        os.mkdir(logs)
        env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'])
        done = subprocess.run(memcheck_command(logs) + ['/usr/bin/regina', script],
                              capture_output=True, env=env, timeout=300, cwd=self.dir)
        run = RexxRun(done.returncode, done.stdout, done.stderr, '')
        self.assertEqual(run.returncode, 0, run.describe())

        # The script did what it should: memcheck saw the real paths.
        for n in ('0', '1'):
            self.assertEqual(run.value(n + '.login'), b'+OK maildrop ready')
            self.assertEqual(run.value(n + '.stat'), b'+OK 2 320')
            self.assertEqual(run.value(n + '.get'), b'1')
            self.assertEqual(run.value(n + '.append'), b'1')
            self.assertTrue(run.value(n + '.raw').endswith(b'2 200\r\n.\r\n'))
            self.assertEqual(run.value(n + '.uidl.2'), b'2 b')
            self.assertEqual(run.value(n + '.long'), b'-err-Reply-line-too-long\0')
            self.assertEqual(run.value(n + '.dele'), b'-ERR-no-such-message')
            self.assertEqual(run.value(n + '.mail'), b'+OK queued')
            self.assertEqual(run.value(n + '.quit'), b'1')
            with open(self.path(f'mailbox{n}'), 'rb') as f:
                self.assertEqual(f.read(), SEPARATOR + b'Subject: one\r\n\r\n.dotted\r\nbody\r\n')
        self.assertEqual(run.value('gone'), b'+OK maildrop ready')
        self.assertEqual(run.value('closed'), b'-err Connection closed by server')
        self.assertEqual(run.value('unlock'), b'1')
        for peer in (plain, tls):
            [conn] = self.finished(peer)
        self.assertTrue(plain.connections[0].received.startswith(login_wire() + b'STAT\r\n'))

        found = read_logs(logs)
        self.assertEqual(found.processes, 1)
        self.assertTrue(found.clean(), found.describe())
        # Regina's own blocks were there and told apart.
        self.assertGreater(found.suppressed[0], 0, found.describe())


if __name__ == '__main__':
    unittest.main()
