"""VelkoRetrieve into an MDA ("|command"), against a POP3 server that answers what it
reads (pop3_server.py): each message handed to its own run of the command with LF
line ends and the sender as %F in one argument, never through a shell; stored (and
deleted with DELETE) only when the command exits 0; a command that fails, hangs,
stops reading or cannot be run ends the call with its reason and nothing more
deleted."""

import json
import os
import shutil
import stat
import tempfile
import unittest

from pop3_server import Pop3Server
from rexx import quote, run_rexx

# The MDA of these tests: takes the folder and its arguments, keeps each message and
# its arguments, and exits with the status an X-Exit field names, or hangs on X-Hang
# (after reading the message, or before reading anything).
MDA = r'''#!/usr/bin/python3
import json, os, re, sys, time
folder = sys.argv[1]
if os.environ.get('MDA_DEAF'):
    with open(os.path.join(folder, 'deaf.pid'), 'w') as f:
        f.write(str(os.getpid()))
    time.sleep(60)
data = sys.stdin.buffer.read()
n = len([name for name in os.listdir(folder) if name.endswith('.msg')]) + 1
with open(os.path.join(folder, '%d.args' % n), 'w') as f:
    json.dump(sys.argv[2:], f)
with open(os.path.join(folder, '%d.msg' % n), 'wb') as f:
    f.write(data)
if b'X-Hang: yes' in data:
    with open(os.path.join(folder, 'hang.pid'), 'w') as f:
        f.write(str(os.getpid()))
    time.sleep(60)
status = re.search(rb'X-Exit: (\d+)', data)
sys.exit(int(status.group(1)) if status else 0)
'''

SENDERS = [b'bounce@example.org', b'"a b;$(touch x)"@example.org', b'', b'plain@example.org']
MESSAGES = [
    b'Return-Path: <bounce@example.org>\r\nFrom: A <a@example.org>\r\nSubject: one\r\n'
    b'\r\n.\r\n..\r\nline\r\n',
    b'Return-Path: <"a b;$(touch x)"@example.org>\r\nSubject: two\r\n\r\nlone \r CR\r\n',
    b'From: <-oQ/tmp/evil@example.org>\r\nSubject: three\r\n\r\nbody\r\n',
    b'From: Plain <plain@example.org>\r\nSubject: four\r\n\r\n' + b'0123456789' * 20000 + b'\r\n',
]


def process_gone(pid):
    """True when pid has ended (gone, or a zombie for its parent to reap)."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0] == 'Z'
    except FileNotFoundError:
        return True


class RetrieveIntoMda(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='velkox-mda-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.out = os.path.join(self.dir, 'out')
        os.mkdir(self.out)
        self.mda = os.path.join(self.dir, 'mda.py')
        with open(self.mda, 'w') as f:
            f.write(MDA)
        os.chmod(self.mda, stat.S_IRWXU)

    def retrieve(self, messages, target, *, mode='DELETE', texts='READABLE', before=''):
        server = Pop3Server(messages, capa=[b'UIDL', b'PIPELINING'])
        self.addCleanup(server.stop)
        script = "call VelkoOption 'TEXTS', %s\n" % quote(texts) + before
        script += "call emit 'login', VelkoConnect('127.0.0.1', %d, 'alice', 'secret')\n" % (
            server.port)
        script += "u.0 = %d\ndo i = 1 to u.0\n  u.i = i\nend\n" % len(messages)
        script += "call emit 'k', VelkoRetrieve('u.', %s, %s)\n" % (quote(target), quote(mode))
        script += "call emit 'why', VelkoLastError()\n"
        script += "call emit 'quit', VelkoDisconnect()\n"
        run = run_rexx(script, timeout=60, cwd=self.dir)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.value('login'), b'+OK', run.describe())
        self.assertTrue(server.wait(15), 'the server did not see the client close')
        return run, server

    def delivered(self):
        """(arguments, bytes) of each run of the MDA, in order."""
        out = []
        for n in range(1, len(os.listdir(self.out)) // 2 + 1):
            with open(os.path.join(self.out, '%d.args' % n)) as f:
                args = json.load(f)
            with open(os.path.join(self.out, '%d.msg' % n), 'rb') as f:
                out.append((args, f.read()))
        return out

    def deleted(self, server):
        return [int(c.split()[1]) for c in server.commands if c.startswith(b'DELE ')]

    def test_every_message_to_its_own_run_with_the_sender_as_one_word(self):
        target = '|%s %s -f %%F "--tag=100%%%% sure" %%F%%' % (self.mda, self.out)
        run, server = self.retrieve(MESSAGES, target)
        self.assertEqual(run.value('k'), b'4', run.value('why'))
        self.assertEqual(run.value('why'), b'')
        got = self.delivered()
        self.assertEqual(len(got), 4)
        for (args, data), message, sender in zip(got, MESSAGES, SENDERS):
            self.assertEqual(data, message.replace(b'\r\n', b'\n'))
            sender = sender.decode()
            self.assertEqual(args, ['-f', sender, '--tag=100% sure', sender + '%'])
        self.assertEqual(self.deleted(server), [1, 2, 3, 4])
        self.assertEqual(server.deleted, {1, 2, 3, 4})
        self.assertFalse(os.path.exists(os.path.join(self.dir, 'x')), 'no shell saw the sender')

    def test_a_failing_hanging_or_missing_command_stops_the_call(self):
        failing = MESSAGES[1].replace(b'Subject: two', b'X-Exit: 75\r\nSubject: two')
        hanging = MESSAGES[1].replace(b'Subject: two', b'X-Hang: yes\r\nSubject: two')
        missing = os.path.join(self.dir, 'no-such-mda')
        cases = [
            # name, messages, target, what goes before, k, why (READABLE), runs, deleted
            ('exit 75', [MESSAGES[0], failing, MESSAGES[2]], '|%s %s' % (self.mda, self.out), '',
             b'1', b'-err MDA command %s exited with status 75' % self.mda.encode(), 2, [1]),
            ('hangs after reading', [MESSAGES[0], hanging, MESSAGES[2]],
             '|%s %s' % (self.mda, self.out), "call VelkoOption 'RETRIEVETIMEOUT', 1\n",
             b'1', b'-err MDA command %s timed out (1000) and was killed' % self.mda.encode(), 2,
             [1]),
            ('reads nothing, a message bigger than the pipe', [MESSAGES[3]],
             '|/usr/bin/env MDA_DEAF=1 %s %s' % (self.mda, self.out),
             "call VelkoOption 'RETRIEVETIMEOUT', 1\n",
             b'0', b'-err MDA command /usr/bin/env timed out (1000) and was killed', 0, []),
            ('cannot be run', MESSAGES[:2], '|%s -f %%F' % missing, '',
             b'0', b'-err cannot run MDA command %s: No such file or directory' % missing.encode(),
             0, []),
        ]
        for name, messages, target, before, k, why, runs, deleted in cases:
            with self.subTest(name):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                run, server = self.retrieve(messages, target, before=before)
                self.assertEqual(run.value('k'), k, run.value('why'))
                self.assertEqual(run.value('why'), why)
                self.assertEqual(run.value('quit'), b'1')
                got = self.delivered()
                self.assertEqual(len(got), runs)
                for (_, data), message in zip(got, messages):
                    self.assertEqual(data, message.replace(b'\r\n', b'\n'))
                self.assertEqual(self.deleted(server), deleted)
                for pid_file in ('hang.pid', 'deaf.pid'):
                    path = os.path.join(self.out, pid_file)
                    if os.path.exists(path):
                        with open(path) as f:
                            self.assertTrue(process_gone(int(f.read())), 'the command was killed')

    def test_the_classic_form_of_a_failure(self):
        failing = MESSAGES[0].replace(b'Subject: one', b'X-Exit: 75\r\nSubject: one')
        run, server = self.retrieve([failing], '|%s %s' % (self.mda, self.out), texts='CLASSIC')
        self.assertEqual(run.value('k'), b'0')
        self.assertEqual(run.value('why'),
                         b'-err-MDA-command-%s-exited-with-status-75\0' % self.mda.encode())
        self.assertEqual(self.deleted(server), [])

    def test_commands_that_cannot_be_split_send_nothing(self):
        for target, why in [('|', b'-err no MDA command after |'),
                            ('|  ', b'-err no MDA command after |'),
                            ('|%s "open' % self.mda, b'-err unclosed quote in the MDA command')]:
            with self.subTest(target):
                run, server = self.retrieve(MESSAGES[:1], target)
                self.assertEqual(run.value('k'), b'0')
                self.assertEqual(run.value('why'), why)
                self.assertEqual([c for c in server.commands if c.startswith(b'RETR')], [])


if __name__ == '__main__':
    unittest.main()
