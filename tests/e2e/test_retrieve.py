"""VelkoRetrieve against a POP3 server that answers what it reads (pop3_server.py):
what is sent and when (DELE only once a message is stored, and its UID recorded
before it), what is stored, byte for byte, in a mailbox file and in a Maildir,
pipelining on, off and as CAPA says, servers that misbehave while commands are in
flight, and the calls refused."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from memcheck import VALGRIND, memcheck_command, read_logs
from pop3_server import Pop3Server
from rexx import PROLOGUE, ROUTINES, SYNTAX_40, RexxRun, quote, run_rexx, rx, start_rexx, try_call

SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'

MESSAGES = [
    b'Subject: one\r\nFrom: a@example.org\r\n\r\nHello.\r\n',
    b'Subject: dots\r\n\r\n.\r\n..\r\n.x\r\n\r\n...three\r\nend\r\n',
    b'Subject: bytes\r\n\r\n\xe9t\xe9 \xff\x80\r\na\rb lone CR inside\r\n\x00nul\r\n',
    b'Subject: long\r\n\r\n' + b'0123456789' * 10000 + b'\r\n.after the long line\r\n',
    b'Subject: five\r\n\r\n.\r\n',
]
UIDS = [b'uid-%d' % n for n in range(1, len(MESSAGES) + 1)]
PIPELINING_CAPA = [b'UIDL', b'PIPELINING']
# The login's commands with PIPELINING AUTO: CAPA first, then USER and PASS.
LOGIN = [b'CAPA', b'USER alice', b'PASS secret']


def maildir_name_pattern():
    host = socket.gethostname().replace('/', '\\057').replace(':', '\\072')
    return re.compile(r'^(\d+)\.P(\d+)Q(\d+)M(\d+)\.' + re.escape(host) + r',S=(\d+)$')


class RetrieveCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='velkox-retrieve-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def server(self, **options):
        options.setdefault('uids', UIDS)
        server = Pop3Server(options.pop('messages', MESSAGES), **options)
        self.addCleanup(server.stop)
        return server

    def target(self, kind, name='in'):
        path = os.path.join(self.dir, name)
        return path + '/' if kind == 'maildir' else path

    def run_retrieve(self, server, target, *, mode=None, record=None, entries='numbers',
                     pipelining=None, texts='READABLE', before=''):
        """Logs in, fills u. (message numbers 1..N, or UIDL's lines), calls
        VelkoRetrieve and emits k, VelkoLastError() and VelkoDisconnect()."""
        args = [quote(target)]
        if mode is not None or record is not None:
            args.append(quote(mode or 'KEEP'))
        if record is not None:
            args.append(quote(record))
        if entries == 'numbers':
            fill = ("u.0 = %d\ndo i = 1 to u.0\n  u.i = i\nend\n" % len(server.messages))
        elif entries == 'uidl':
            fill = "call emit 'uidl', VelkoSendCommandLines('UIDL', 'u.')\n"
        else:
            fill = entries
        script = ''
        if texts:
            script += "call VelkoOption 'TEXTS', %s\n" % quote(texts)
        if pipelining:
            script += "call emit 'old', VelkoOption('PIPELINING', %s)\n" % quote(pipelining)
            script += "call emit 'pipelining', VelkoOption('PIPELINING')\n"
        script += before
        script += "call emit 'login', VelkoConnect('127.0.0.1', %d, 'alice', 'secret')\n" % (
            server.port)
        script += fill
        script += "call emit 'k', VelkoRetrieve('u.', %s)\n" % ', '.join(args)
        script += "call emit 'why', VelkoLastError()\n"
        script += "call emit 'quit', VelkoDisconnect()\n"
        run = run_rexx(script, timeout=60)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.value('login'), b'+OK', run.describe())
        self.assertTrue(server.wait(15), 'the server did not see the client close')
        return run

    # ----- what is stored --------------------------------------------------------------
    def assertStored(self, kind, target, numbers, messages=MESSAGES):
        """The target holds exactly messages `numbers`, in order, byte for byte."""
        expected = [messages[n - 1] for n in numbers]
        if kind == 'mailbox':
            data = b''
            if os.path.exists(target):
                with open(target, 'rb') as f:
                    data = f.read()
            self.assertSameBytes(data, b''.join(SEPARATOR + m for m in expected), target)
            return
        pattern = maildir_name_pattern()
        self.assertEqual(os.listdir(os.path.join(target, 'tmp')), [], 'tmp/ is left empty')
        self.assertTrue(os.path.isdir(os.path.join(target, 'cur')))
        names = os.listdir(os.path.join(target, 'new'))
        matches = [pattern.match(name) for name in names]
        self.assertTrue(all(matches), 'names not as a Maildir wants them: %r' % names)
        stored = sorted(zip(matches, names), key=lambda m: int(m[0].group(3)))
        self.assertEqual(len(stored), len(expected), names)
        for (match, name), message in zip(stored, expected):
            with open(os.path.join(target, 'new', name), 'rb') as f:
                data = f.read()
            self.assertSameBytes(data, message.replace(b'\r\n', b'\n'), name)
            self.assertEqual(int(match.group(5)), len(data), 'S= is the size of ' + name)

    def assertSameBytes(self, actual, expected, what):
        if actual != expected:
            at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
                      min(len(actual), len(expected)))
            self.fail('%s differs at byte %d (%d bytes, %d expected): %r, expected %r'
                      % (what, at, len(actual), len(expected), actual[max(0, at - 20):at + 40],
                         expected[max(0, at - 20):at + 40]))

    def sent(self, server, word):
        return [c for c in server.commands if c.split(b' ')[0] == word]

    def after_login(self, server):
        """The commands the session sent after its login."""
        self.assertEqual(server.commands[:len(LOGIN)], LOGIN)
        return server.commands[len(LOGIN):]


class Retrieve(RetrieveCase):
    def test_entries_targets_modes_and_the_record(self):
        cases = [
            # name, entries, target, mode, record before (None: no record), fetched,
            # deleted
            ('numbers into a mailbox, KEEP by default', 'numbers', 'mailbox', None, None,
             [1, 2, 3, 4, 5], []),
            ('UIDL lines into a Maildir, DELETE', 'uidl', 'maildir', 'DELETE', None,
             [1, 2, 3, 4, 5], [1, 2, 3, 4, 5]),
            ('numbers into a Maildir, KEEP', 'numbers', 'maildir', 'KEEP', None,
             [1, 2, 3, 4, 5], []),
            ('DELETE with a new record', 'uidl', 'mailbox', 'DELETE', b'',
             [1, 2, 3, 4, 5], [1, 2, 3, 4, 5]),
            ('recorded UIDs skipped, KEEP', 'uidl', 'maildir', 'KEEP', b'uid-2\nuid-4\n',
             [1, 3, 5], []),
            ('a recorded UID skipped, still deleted', 'uidl', 'mailbox', 'DELETE',
             b'other\nuid-3\n', [1, 2, 4, 5], [1, 2, 3, 4, 5]),
        ]
        for name, entries, kind, mode, recorded, fetched, deleted in cases:
            with self.subTest(name):
                target = self.target(kind, name.replace(' ', '_').replace(',', ''))
                record = None
                if recorded is not None:
                    record = target.rstrip('/') + '.uids'
                    if recorded:
                        with open(record, 'wb') as f:
                            f.write(recorded)

                def snapshot(n, path=record):
                    with open(path, 'rb') as f:
                        return f.read()

                server = self.server(capa=PIPELINING_CAPA,
                                     on_dele=snapshot if record else None)
                run = self.run_retrieve(server, target, mode=mode, record=record,
                                        entries=entries)
                self.assertEqual(server.errors, [])
                self.assertEqual(run.value('k'), b'5', run.describe())
                self.assertEqual(run.value('why'), b'')
                self.assertEqual(run.value('quit'), b'1')
                self.assertEqual(self.sent(server, b'RETR'),
                                 [b'RETR %d' % n for n in fetched])
                self.assertEqual(sorted(self.sent(server, b'DELE')),
                                 sorted(b'DELE %d' % n for n in deleted))
                self.assertEqual(server.deleted, set(deleted))
                self.assertEqual(server.commands[-1], b'QUIT')
                for n in deleted:
                    if n in fetched:
                        self.assertTrue(server.replied_before(b'RETR %d' % n, b'DELE %d' % n),
                                        'DELE %d before the message was read' % n)
                    if record:
                        self.assertIn(b'uid-%d\n' % n, server.dele_seen[n],
                                      'the UID is recorded before DELE %d' % n)
                self.assertStored(kind, target, fetched)
                if record:
                    with open(record, 'rb') as f:
                        self.assertEqual(f.read(), recorded + b''.join(
                            UIDS[n - 1] + b'\n' for n in fetched))

    def test_pipelining_option(self):
        cases = [
            # name, option, CAPA's lines (None: refused), CAPA sent, pipelined, target
            ('ON sends ahead without asking', 'ON', None, False, True, 'mailbox'),
            ('AUTO asks CAPA, which lists PIPELINING', 'AUTO', PIPELINING_CAPA, True, True,
             'maildir'),
            ('AUTO, CAPA without PIPELINING', 'AUTO', [b'UIDL', b'TOP'], True, False,
             'mailbox'),
            ('AUTO, CAPA refused', 'AUTO', None, True, False, 'maildir'),
            ('OFF asks nothing, one at a time', 'OFF', PIPELINING_CAPA, False, False,
             'mailbox'),
        ]
        for i, (name, option, capa, asks, pipelined, kind) in enumerate(cases):
            for mode in ('KEEP', 'DELETE'):
                with self.subTest(name, mode=mode):
                    # Pipelined: the first reply waits until three RETR came; one at a
                    # time: each reply waits a little, time for a command sent ahead.
                    server = self.server(capa=capa, hold=3 if pipelined else 0,
                                         settle=0 if pipelined else 0.05)
                    target = self.target(kind, 'case%d-%s' % (i, mode))
                    run = self.run_retrieve(server, target, mode=mode, pipelining=option)
                    self.assertEqual(run.value('old'), b'AUTO', 'the default, handed back')
                    self.assertEqual(run.value('pipelining'), option.encode())
                    self.assertEqual(server.errors, [])
                    self.assertEqual(run.value('k'), b'5', run.describe())
                    self.assertEqual(run.value('why'), b'')
                    self.assertEqual(b'CAPA' in server.commands, asks)
                    if asks:
                        self.assertTrue(server.replied_before(b'CAPA', b'RETR 1'),
                                        'CAPA is answered before the first RETR')
                    if pipelined:
                        self.assertGreaterEqual(server.most_ahead, 3)
                    else:
                        self.assertEqual(server.overlaps(), [], 'sent before the reply due')
                    self.assertEqual(self.sent(server, b'RETR'),
                                     [b'RETR %d' % n for n in range(1, 6)])
                    deleted = set(range(1, 6)) if mode == 'DELETE' else set()
                    self.assertEqual(server.deleted, deleted)
                    self.assertStored(kind, target, [1, 2, 3, 4, 5])

    def test_misbehaving_servers_under_pipelining(self):
        cases = [
            # name, fault, mode, k, text VelkoLastError holds, stored
            ('RETR 3 refused', ('refuse', 3), 'KEEP', 2, b'-ERR no such message', [1, 2]),
            ('RETR 3 refused, DELETE', ('refuse', 3), 'DELETE', 2, b'-ERR no such message',
             [1, 2]),
            ('silent after the first reply', ('silent_after', 1), 'KEEP', 1,
             b'timed out (2000)', [1]),
            ('closed in the middle of message 3', ('cut', 3), 'KEEP', 2,
             b'Connection closed by server', [1, 2]),
            ('out of step: no status line where one is due, then silence',
             ('garbage', 2, b'Subject: this is no status line'), 'KEEP', 1,
             b'Subject: this is no status line', [1]),
            ('out of step: no status line where one is due, then lines and "."',
             ('garbage', 2, b'Subject: no status line\r\nbody\r\n.'), 'KEEP', 1,
             b'Subject: no status line', [1]),
        ]
        for i, (name, fault, mode, k, text, stored) in enumerate(cases):
            for kind in ('mailbox', 'maildir'):
                with self.subTest(name, target=kind):
                    server = self.server(capa=None, fault=fault)
                    target = self.target(kind, 'case%d-%s' % (i, kind))
                    run = self.run_retrieve(
                        server, target, mode=mode, pipelining='ON',
                        before="call VelkoOption 'RETRIEVETIMEOUT', 2\n"
                               "call VelkoOption 'REPLYTIMEOUT', 2\n")
                    self.assertEqual(run.value('k'), str(k).encode(), run.describe())
                    why = run.value('why')
                    self.assertTrue(why.startswith(b'-'), why)
                    self.assertIn(text, why)
                    if fault[0] == 'refuse':
                        self.assertIn(b'RETR 3', why, 'names the command refused')
                    self.assertNotIn(b'\0', why, 'READABLE: no NUL')
                    self.assertStored(kind, target, stored)
                    self.assertEqual(self.sent(server, b'DELE'),
                                     [b'DELE %d' % n for n in stored] if mode == 'DELETE'
                                     else [])
                    self.assertEqual(server.deleted,
                                     set(stored) if mode == 'DELETE' else set())

    def test_a_refusal_after_many_stored_messages_still_deletes_them(self):
        # More messages than fit in flight, and more stored before the refusal than
        # one batch of deletions: the stored ones are deleted all the same, since
        # the connection is still in step.
        messages = [b'Subject: %d\r\n\r\nbody %d\r\n' % (n, n) for n in range(1, 1001)]
        for kind in ('mailbox', 'maildir'):
            with self.subTest(target=kind):
                server = self.server(messages=messages, uids=None, capa=PIPELINING_CAPA,
                                     fault=('refuse', 60))
                target = self.target(kind, 'many-' + kind)
                run = self.run_retrieve(server, target, mode='DELETE')
                self.assertEqual(run.value('k'), b'59', run.describe())
                self.assertIn(b'RETR 60', run.value('why'))
                self.assertStored(kind, target, range(1, 60), messages)
                self.assertEqual(self.sent(server, b'DELE'),
                                 [b'DELE %d' % n for n in range(1, 60)])
                for n in range(1, 60):
                    self.assertTrue(server.replied_before(b'RETR %d' % n, b'DELE %d' % n),
                                    'DELE %d before the message was read' % n)
                self.assertEqual(server.deleted, set(range(1, 60)))

    def test_refused_calls(self):
        server = self.server(messages=MESSAGES[:1])
        target = self.target('mailbox')
        calls = [
            'VelkoRetrieve()',
            "VelkoRetrieve('u.')",
            "VelkoRetrieve('u.', %s, 'KEEP', %s, 'more')" % (quote(target), quote(target)),
            "VelkoRetrieve('u', %s)" % quote(target),
            "VelkoRetrieve('u.', %s, 'PURGE')" % quote(target),
        ]
        script = "u.0 = 1\nu.1 = 1\n"
        script += "call emit 'login', VelkoConnect('127.0.0.1', %d, 'alice', 'secret')\n" % (
            server.port)
        for i, call in enumerate(calls):
            script += "call emit 'call%d', %s\n" % (i, try_call(call))
        # A call that falls short leaves its reason; the next that does all clears it.
        script += "v.0 = 1; v.1 = 'one'\n"
        script += "call emit 'short', VelkoRetrieve('v.', %s)\n" % quote(target)
        script += "call emit 'why_short', VelkoLastError()\n"
        script += "call emit 'whole', VelkoRetrieve('u.', %s)\n" % quote(target)
        script += "call emit 'why_whole', VelkoLastError()\n"
        script += "call emit 'quit', VelkoDisconnect()\n"
        run = run_rexx(script)
        self.assertEqual(run.value('login'), b'+OK', run.describe())
        for i, call in enumerate(calls):
            with self.subTest(call):
                self.assertEqual(run.value('call%d' % i), SYNTAX_40)
        self.assertEqual(run.value('short'), b'0')
        self.assertTrue(run.value('why_short').startswith(b'-err-list-entry-1:'))
        self.assertEqual(run.value('whole'), b'1')
        self.assertEqual(run.value('why_whole'), b'')
        self.assertTrue(server.wait(15))
        # CAPA listed no PIPELINING before the login: asked once more after it.
        self.assertEqual(self.after_login(server), [b'CAPA', b'RETR 1', b'QUIT'])
        self.assertStored('mailbox', target, [1])

    def test_bad_entries_and_a_record_without_uids_send_nothing(self):
        cases = [
            # name, entries, record, texts, what VelkoLastError holds
            ('an entry that is not a number', "u.0 = 3; u.1 = 1; u.2 = 'two'; u.3 = 3\n",
             False, 'READABLE', [b'list entry 2', b'number']),
            ('an entry with a third field', "u.0 = 2; u.1 = '1 uid-1'; u.2 = '2 uid-2 x'\n",
             False, 'READABLE', [b'list entry 2', b'UID']),
            ('a record with numbers only', "u.0 = 2; u.1 = '1 uid-1'; u.2 = 2\n", True,
             'READABLE', [b'"n uid"', b'entry 2']),
            ('CLASSIC form', "u.0 = 1; u.1 = 'x'\n", False, 'CLASSIC', [b'-err-']),
        ]
        for i, (name, entries, with_record, texts, holds) in enumerate(cases):
            with self.subTest(name):
                server = self.server(capa=PIPELINING_CAPA)
                target = self.target('maildir', 'case%d' % i)
                record = target.rstrip('/') + '.uids' if with_record else None
                run = self.run_retrieve(server, target, mode='DELETE' if record else None,
                                        record=record, entries=entries, texts=texts)
                self.assertEqual(run.value('k'), b'0', run.describe())
                why = run.value('why')
                for text in holds:
                    self.assertIn(text, why)
                if texts == 'CLASSIC':
                    self.assertTrue(why.endswith(b'\0'), why)
                    self.assertNotIn(b' ', why)
                else:
                    self.assertNotIn(b'\0', why)
                self.assertEqual(self.after_login(server), [b'QUIT'], 'nothing sent before QUIT')

    def test_get_and_append_file_set_the_last_error(self):
        cases = [('VelkoGetFile', 'one.txt'), ('VelkoAppendFile', 'box')]
        for function, name in cases:
            with self.subTest(function):
                server = self.server(messages=MESSAGES[:1], fault=('cut', 1))
                path = os.path.join(self.dir, name)
                run = run_rexx("""
call VelkoOption 'TEXTS', 'READABLE'
call emit 'login', VelkoConnect('127.0.0.1', %d, 'alice', 'secret')
call emit 'none', VelkoLastError()
call emit 'nowait', VelkoSendCommandNoWait('RETR 1')
call emit 'stored', %s(%s)
call emit 'why', VelkoLastError()
call VelkoCloseSocket
""" % (server.port, function, rx(path)))
                self.assertEqual(run.value('none'), b'', run.describe())
                self.assertEqual(run.value('nowait'), b'1')
                self.assertEqual(run.value('stored'), b'0')
                why = run.value('why')
                self.assertTrue(why.startswith(b'-err '), why)
                self.assertIn(b'closed', why)


class RetrieveBatches(RetrieveCase):
    """What the durable batches change for the script: a DELE the server does not
    accept stops the count, a record takes only the server's UIDs, two runs on one
    record take turns, and Ctrl-C ends the call at once."""

    def test_a_dele_not_accepted_stops_the_count_there(self):
        cases = [
            ('DELE 3 refused', ('refuse_dele', 3), b'DELE 3 refused: -ERR cannot delete'),
            ('closed instead of answering DELE 3', ('close_at_dele', 3), b'closed'),
        ]
        for name, fault, text in cases:
            for kind in ('mailbox', 'maildir'):
                with self.subTest(name, target=kind):
                    server = self.server(capa=PIPELINING_CAPA, fault=fault)
                    target = self.target(kind, '%s-%s' % (fault[0], kind))
                    run = self.run_retrieve(server, target, mode='DELETE', entries='uidl')
                    self.assertEqual(run.value('k'), b'2', run.describe())
                    self.assertIn(text, run.value('why'))
                    # Every message is stored whole; only the count stops.
                    self.assertStored(kind, target, [1, 2, 3, 4, 5])

    def test_a_record_takes_only_the_servers_uids(self):
        record = os.path.join(self.dir, 'seen.uids')
        cases = [
            # name, how the list is filled, k, what VelkoLastError holds
            ("LIST's lines", "call emit 'list', VelkoSendCommandLines('LIST', 'u.')\n", b'0',
             b"is not the server's UID"),
            ("UIDL's lines", "call emit 'list', VelkoSendCommandLines('UIDL', 'u.')\n", b'5', b''),
        ]
        for name, fill, k, text in cases:
            with self.subTest(name):
                server = self.server(capa=PIPELINING_CAPA)
                target = self.target('mailbox', name[:4])
                run = self.run_retrieve(server, target, mode='DELETE', record=record, entries=fill)
                self.assertEqual(run.value('list'), b'+OK', run.describe())
                self.assertEqual(run.value('k'), k, run.describe())
                self.assertIn(text, run.value('why'))
                retrs, deles = self.sent(server, b'RETR'), self.sent(server, b'DELE')
                if k == b'0':
                    self.assertEqual((retrs, deles), ([], []), 'nothing fetched or deleted')
                    self.assertEqual(server.deleted, set())
                else:
                    self.assertEqual(server.deleted, {1, 2, 3, 4, 5})
                # One UIDL in either case: the script's serves the check, and without
                # one VelkoRetrieve asks for it.
                self.assertEqual(self.sent(server, b'UIDL'), [b'UIDL'])

    def test_two_runs_on_one_record_take_turns(self):
        messages = [b'Subject: %d\r\n\r\nbody %d\r\n' % (n, n) for n in range(1, 41)]
        # The first run is slow, so that the second starts while it holds the record.
        first = self.server(messages=messages, uids=None, capa=PIPELINING_CAPA, settle=0.01)
        second = self.server(messages=messages, uids=None, capa=PIPELINING_CAPA)
        target, record = self.target('mailbox', 'box'), os.path.join(self.dir, 'seen.uids')
        script = """
parse arg port target record
call VelkoOption 'TEXTS', 'READABLE'
call emit 'login', VelkoConnect('127.0.0.1', port, 'alice', 'secret')
call VelkoSendCommandLines 'UIDL', 'u.'
call emit 'k', VelkoRetrieve('u.', target, 'KEEP', record)
call emit 'why', VelkoLastError()
call VelkoDisconnect
"""
        one = start_rexx(script, args=(str(first.port), target, record))
        deadline = time.monotonic() + 10
        while not self.sent(first, b'RETR') and time.monotonic() < deadline:
            time.sleep(0.005)
        two = start_rexx(script, args=(str(second.port), target, record))
        runs = [one.finish(60), two.finish(60)]
        for run in runs:
            self.assertEqual(run.value('k'), b'40', run.describe())
            self.assertEqual(run.value('why'), b'')
        self.assertEqual(len(self.sent(first, b'RETR')), 40)
        self.assertEqual(self.sent(second, b'RETR'), [], 'the second run fetched again')
        self.assertStored('mailbox', target, range(1, 41), messages)
        with open(record, 'rb') as f:
            self.assertEqual(f.read(), b''.join(b'uid-%d\n' % n for n in range(1, 41)))

    def test_ctrl_c_ends_the_call_at_once_and_the_halt_handler_runs(self):
        count = 3000
        messages = [b'Subject: %d\r\n\r\n' % n + b'line of message %d\r\n' % n * 20
                    for n in range(1, count + 1)]
        script = """
parse arg port target record
signal on halt name halted
call VelkoOption 'TEXTS', 'READABLE'
call emit 'login', VelkoConnect('127.0.0.1', port, 'alice', 'secret')
call VelkoSendCommandLines 'UIDL', 'u.'
call emit 'k', VelkoRetrieve('u.', target, 'KEEP', record)
call emit 'not_halted', 1
exit 0
halted:
call emit 'halted', 1
call emit 'why', VelkoLastError()
call VelkoCloseSocket
exit 0
"""
        for kind in ('mailbox', 'maildir'):
            with self.subTest(target=kind):
                # Two milliseconds a reply: the whole list would take six seconds.
                server = self.server(messages=messages, uids=None, capa=PIPELINING_CAPA,
                                     settle=0.002)
                target = self.target(kind, 'halt-' + kind)
                record = os.path.join(self.dir, kind + '.uids')
                fetch = start_rexx(script, args=(str(server.port), target, record))
                deadline = time.monotonic() + 20
                while len(self.sent(server, b'RETR')) == 0 or len(
                        [e for e in server.events if e[0] == 'reply']) < 200:
                    self.assertLess(time.monotonic(), deadline, 'the fetch did not get going')
                    time.sleep(0.005)
                signalled = time.monotonic()
                fetch.process.send_signal(signal.SIGINT)    # this process only, by its handle
                run = fetch.finish(30)
                ended = time.monotonic() - signalled
                self.assertEqual(run.value('halted'), b'1', run.describe())
                self.assertNotIn('not_halted', run.values)
                self.assertIn(b'interrupted by a signal', run.value('why'))
                # Well before the rest of the list could have come.
                self.assertLess(ended, 2.0)
                with open(record, 'rb') as f:
                    recorded = f.read().split(b'\n')[:-1]
                stored = len(recorded)
                self.assertGreater(stored, 0)
                self.assertLess(stored, count)
                # Whole messages only, each recorded: the record matches the store.
                self.assertEqual(recorded, [b'uid-%d' % n for n in range(1, stored + 1)])
                self.assertStored(kind, target, range(1, stored + 1), messages)


class RetrieveUnderMemcheck(RetrieveCase):
    def test_pipelined_retrievals_are_clean(self):
        if not os.path.exists(VALGRIND):
            self.fail('valgrind is missing: scripts/install-packages.sh valgrind')
        whole = self.server(capa=PIPELINING_CAPA)
        refused = self.server(capa=PIPELINING_CAPA, fault=('refuse', 3))
        maildir, mailbox = self.target('maildir', 'md'), self.target('mailbox', 'box')
        record = os.path.join(self.dir, 'seen.uids')
        body = ["call VelkoOption 'TEXTS', 'READABLE'"]
        for name, server, target, rest in (('whole', whole, maildir, ", 'DELETE', " + quote(record)),
                                           ('refused', refused, mailbox, '')):
            body += [
                "call emit '%s.login', VelkoConnect('127.0.0.1', %d, 'alice', 'secret')"
                % (name, server.port),
                "call VelkoSendCommandLines 'UIDL', 'u.'",
                "call emit '%s.k', VelkoRetrieve('u.', %s%s)" % (name, quote(target), rest),
                "call emit '%s.why', VelkoLastError()" % name,
                "v.0 = 1; v.1 = 'not an entry'",
                "call emit '%s.bad', VelkoRetrieve('v.', %s)" % (name, quote(target)),
                "call emit '%s.quit', VelkoDisconnect()" % name,
            ]
        script = os.path.join(self.dir, 'script.rexx')
        with open(script, 'w', encoding='latin-1') as f:
            f.write(PROLOGUE + '\n'.join(body) + '\n' + ROUTINES)
        logs = os.path.join(self.dir, 'logs')
        os.mkdir(logs)
        env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'])
        done = subprocess.run(memcheck_command(logs) + ['/usr/bin/regina', script],
                              capture_output=True, env=env, timeout=300, cwd=self.dir)
        run = RexxRun(done.returncode, done.stdout, done.stderr, '')
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.value('whole.k'), b'5', run.describe())
        self.assertEqual(run.value('refused.k'), b'2', run.describe())
        self.assertIn(b'RETR 3', run.value('refused.why'))
        for name in ('whole', 'refused'):
            self.assertEqual(run.value(name + '.bad'), b'0')
            self.assertEqual(run.value(name + '.quit'), b'1')
        self.assertStored('maildir', maildir, [1, 2, 3, 4, 5])
        self.assertStored('mailbox', mailbox, [1, 2])
        self.assertEqual(whole.deleted, {1, 2, 3, 4, 5})
        found = read_logs(logs)
        self.assertEqual(found.processes, 1)
        self.assertTrue(found.clean(), found.describe())


if __name__ == '__main__':
    unittest.main()
