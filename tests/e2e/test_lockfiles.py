"""VelkoLock, VelkoUnlock and VelkoDelay from REXX: create-exclusive lock files named
prefix || name || '.lck', the path length rule, a race between processes, the pause."""

import os
import shutil
import stat
import tempfile
import time
import unittest

from e2e_case import E2ECase, NOT_CONNECTED
from rexx import SYNTAX_40, rx, start_rexx, try_call


class LockFiles(E2ECase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='velkox-lock-') + '/'
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_lock_unlock_cycle(self):
        d = rx(self.dir)
        run = self.rexx(f"""
            call emit 'lock', VelkoLock({d}, 'inbox')
            call emit 'exists', stream({d} || 'inbox.lck', 'c', 'query exists') <> ''
            call emit 'again', VelkoLock({d}, 'inbox')
            call emit 'other', VelkoLock({d}, 'outbox')
            call emit 'unlock', VelkoUnlock({d}, 'inbox')
            call emit 'unlock_again', VelkoUnlock({d}, 'inbox')
            call emit 'relock', VelkoLock({d}, 'inbox')
            call emit 'no_dir', VelkoLock({d} || 'missing/', 'inbox')
            call emit 'unlock_no_dir', VelkoUnlock({d} || 'missing/', 'inbox')
            call emit 'empty_name', VelkoLock({rx(self.dir + 'just')}, '')
            call emit 'conn', VelkoSendCommand('NOOP')
        """)
        expected = {'lock': b'1', 'exists': b'1', 'again': b'0', 'other': b'1', 'unlock': b'1',
                    'unlock_again': b'0', 'relock': b'1', 'no_dir': b'0', 'unlock_no_dir': b'0',
                    'empty_name': b'1', 'conn': NOT_CONNECTED}
        self.assertEqual({k: run.value(k) for k in expected}, expected)
        self.assertEqual(sorted(os.listdir(self.dir)), ['inbox.lck', 'just.lck', 'outbox.lck'])
        for name in os.listdir(self.dir):
            self.assertEqual(os.path.getsize(self.dir + name), 0)

    def test_lock_left_behind_blocks_until_deleted(self):
        open(self.dir + 'box.lck', 'w').close()
        os.utime(self.dir + 'box.lck', (0, 0))     # however old: no age test
        d = rx(self.dir)
        run = self.rexx(f"""
            call emit 'stale', VelkoLock({d}, 'box')
            call emit 'unlock', VelkoUnlock({d}, 'box')
            call emit 'lock', VelkoLock({d}, 'box')
        """)
        self.assertEqual([run.value(k) for k in ('stale', 'unlock', 'lock')], [b'0', b'1', b'1'])

    def test_lock_path_that_is_no_regular_file_gives_0_at_once(self):
        os.mkfifo(self.dir + 'fifo.lck')
        os.mkdir(self.dir + 'folder.lck')
        d = rx(self.dir)
        for name in ('fifo', 'folder'):
            with self.subTest(name):
                run = self.rexx(f"""
                    call time 'R'
                    call emit 'lock', VelkoLock({d}, '{name}')
                    call emit 'seconds', time('E')
                """, timeout=20)
                self.assertEqual(run.value('lock'), b'0')
                self.assertLess(float(run.value('seconds')), 5.0)
        self.assertTrue(stat.S_ISFIFO(os.stat(self.dir + 'fifo.lck').st_mode))
        self.assertTrue(os.path.isdir(self.dir + 'folder.lck'))

    def test_path_length_rule(self):
        # A real folder chain so that prefix || name is exactly 1,019 characters.
        prefix = self.dir
        while len(prefix) < 1019 - 300:
            prefix += 'd' * 200 + '/'
            os.mkdir(prefix)
        name = 'n' * (1019 - len(prefix))
        self.assertEqual(len(prefix + name), 1019)
        p, n, n1 = rx(prefix), rx(name), rx(name + 'x')
        run = self.rexx(f"""
            call emit 'lock', VelkoLock({p}, {n})
            call emit 'unlock', VelkoUnlock({p}, {n})
            call emit 'lock_long', {try_call(f'VelkoLock({p}, {n1})')}
            call emit 'unlock_long', {try_call(f'VelkoUnlock({p}, {n1})')}
            call emit 'prefix_only', {try_call(f"VelkoLock(copies('p', 1020), '')")}
            call emit 'name_only', {try_call(f"VelkoUnlock('', copies('n', 1020))")}
            call emit 'name_1019', VelkoLock('', copies('n', 1019))
        """)
        self.assertEqual(run.value('lock'), b'1')
        self.assertEqual(run.value('unlock'), b'1')
        for tag in ('lock_long', 'unlock_long', 'prefix_only', 'name_only'):
            with self.subTest(tag):
                self.assertEqual(run.value(tag), SYNTAX_40)
        # Passes the length rule; the file system refuses a 1,023-character file name.
        self.assertEqual(run.value('name_1019'), b'0')
        self.assertFalse(os.path.exists(prefix + name + 'x.lck'))

    def test_race_between_processes_has_one_winner(self):
        racers = 8
        go = self.dir + 'go'
        d = rx(self.dir)
        body = f"""
            parse arg me
            call VelkoLock {d}, 'ready-' || me
            do 400 while stream({rx(go)}, 'c', 'query exists') = ''
              call VelkoDelay
            end
            call emit 'won', VelkoLock({d}, 'mailbox')
        """
        procs = [start_rexx(body, args=(str(i),)) for i in range(racers)]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and \
                sum(f.startswith('ready-') for f in os.listdir(self.dir)) < racers:
            time.sleep(0.02)
        open(go, 'w').close()
        runs = [p.finish(60) for p in procs]
        for run in runs:
            self.assertEqual(run.returncode, 0, run.describe())
        results = sorted(run.value('won') for run in runs)
        self.assertEqual(results, [b'0'] * (racers - 1) + [b'1'])
        self.assertTrue(os.path.exists(self.dir + 'mailbox.lck'))


class Delay(E2ECase):
    def test_delay_pauses_and_gives_1(self):
        run = self.rexx("""
            call time 'R'
            r = ''
            do 5
              r = r || VelkoDelay('any', , 'arguments')
            end
            call emit 'r', r
            call emit 'elapsed', time('E') >= 0.45
        """)
        self.assertEqual(run.value('r'), b'11111')
        self.assertEqual(run.value('elapsed'), b'1')


if __name__ == '__main__':
    unittest.main()
