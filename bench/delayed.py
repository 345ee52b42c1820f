#!/usr/bin/env python3
"""The benchmark over a delayed link: mail from a provider a continent away, 26 ms each
way (52 ms a round trip), made on loopback by the proxy of bench/delay_proxy.cpp;
every figure beside its loopback one.

1. The proxy itself: 1,000 lock-step NOOPs to Dovecot through it (should take about
   1,000 x 52 ms) and a 20 MiB stream through it against the same stream direct (the
   proxy must not limit the throughput).
2. POP3: a throwaway Dovecot with 1,000 messages of about 4 KB, the proxy in front.
   Clients, each fetching (keep) and fetching + deleting (the maildir re-filled
   before each delete run): velkox's lock-step loop (bench/velkox_client.rexx),
   Python poplib, curl (one process and one connection: a config of URLs joined by
   `next`, RETR and for deleting DELE), mpop (pipelining on, mbox delivery), and
   VelkoRetrieve (bench/velkox_retrieve.rexx; skipped with a note when the library
   does not register it). Each output is checked against what Dovecot holds: the
   count of messages and every message's body (mpop's mbox adds a From_ line and a
   Received: header and turns CR LF into LF), the separator mailboxes byte for byte;
   after a delete run the maildir must be empty. At 52 ms the three lock-step
   clients' fetch and delete runs go at the same time, each as its own user through
   its own proxy (they wait on the link, not on the processors: one round trip a
   command whatever runs beside them); mpop and VelkoRetrieve run alone. On loopback
   everything runs alone.
3. The 20 MiB message through the proxy: velkox (VelkoGetFile) against the copy loop
   (bench/copy_loop.cpp), both checked byte for byte.
4. SMTP (when tests/support/postfix.py exists): 200 messages of about 2 KB to
   Postfix's submission port (STARTTLS, AUTH), through the proxy and on loopback:
   smtplib in one session, msmtp and curl one run per message, and velkox
   (bench/velkox_smtp.rexx, skipped when the library lacks VelkoSmtpSend); every
   message checked delivered into the recipient's maildir.
5. The pipelined retrieval against its floor: VelkoRetrieve beside a bare pipelined
   reader (bench/pipelined_reader.cpp: USER, PASS, UIDL and every RETR in one flight,
   the DELEs with QUIT), 1,000 x 4 KB keeping and deleting and 10,000 x 1 KB keeping at
   52 ms, and a Maildir beside a mailbox on loopback; every run alone, reps times, the
   goals as ratios of the medians.

    delayed.py --build DIR --copy-loop PROGRAM --proxy PROGRAM [--pipelined-reader PROGRAM]
               [--reps N] [--delayed-reps M] [--parts proxy,pop3,large,smtp,retrieve]
reps: repetitions on loopback (default 5); delayed-reps: at 52 ms (default 1).
"""

import argparse
import glob
import os
import platform as host_platform
import re
import shutil
import socket
import smtplib
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SUPPORT = os.path.join(ROOT, 'tests', 'support')
sys.path.insert(0, HERE)
sys.path.insert(0, SUPPORT)
import mailgen  # noqa: E402
import delay_proxy  # noqa: E402
from dovecot import Dovecot, pop3_view  # noqa: E402

REGINA = '/usr/bin/regina'
PASSWORD = 'secret'
SMALL_COUNT = 1000
NOOPS = 1000
LARGE_MIB = 20
SMTP_COUNT = 200
DELAY_MS = 26
# Where the benchmark's Postfix keeps its queue: in memory unless told, so that
# its sync of every queued mail (about 1 ms on a virtual disk) does not set the
# pace for every client alike; --postfix-state '' puts it on the disk.
POSTFIX_STATE = None
LOCK_STEP = ('velkox lock-step', 'poplib', 'curl')
PIPELINED = ('mpop', 'VelkoRetrieve')
MODES = (False, True)     # delete: fetch, fetch + delete


def user_of(client, delete):
    """The Dovecot user a client fetches as in one mode: every client and mode has a
    maildir of its own, so that the lock-step runs can go side by side at 52 ms."""
    return client.split()[0].lower() + ('-del' if delete else '')


LANES = [(c, d) for c in LOCK_STEP + PIPELINED for d in MODES]
PROXY_PROGRAM = None   # the built bench/delay_proxy.cpp, set by main()


def DelayProxy(target_port, delay_ms):
    return delay_proxy.DelayProxy(PROXY_PROGRAM, target_port, delay_ms)


def fmt(seconds):
    return '%.2f s' % seconds if seconds >= 1 else '%.0f ms' % (seconds * 1000)


class Runner:
    def __init__(self, build, work):
        self.build = os.path.abspath(build)
        self.work = work
        self.env = dict(os.environ, REGINA_ADDON_DIR=self.build)

    def run(self, argv, stdout=None, timeout=600):
        """Runs argv to the end; gives its wall time in seconds and its stdout bytes
        (None when stdout went into a file). A failure stops the benchmark."""
        out = open(stdout, 'wb') if stdout else subprocess.PIPE
        try:
            start = time.perf_counter()
            proc = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, env=self.env,
                                  stdin=subprocess.DEVNULL, timeout=timeout)
            wall = time.perf_counter() - start
        finally:
            if stdout:
                out.close()
        if proc.returncode != 0:
            raise SystemExit('%s failed (%d): %r %r' % (' '.join(argv[:4]), proc.returncode,
                                                        proc.stdout, proc.stderr[-2000:]))
        return wall, proc.stdout

    def has_function(self, name):
        """Whether VelkoRegister registers name in the built library."""
        script = os.path.join(self.work, 'probe.rexx')
        with open(script, 'w') as f:
            f.write("call RxFuncAdd 'VelkoRegister', 'velkox', 'VELKOREGISTER'\n"
                    "call VelkoRegister\n"
                    "say 'registered' (RxFuncQuery('%s') = 0)\n" % name)
        proc = subprocess.run([REGINA, script], capture_output=True, env=self.env, timeout=60)
        return proc.stdout.strip().endswith(b'registered 1')


# ----- checking what a client wrote ---------------------------------------------------
def split_mailbox(data):
    """The messages of a mailbox file: velkox's (CR LF, twenty 0x01, CR LF before each
    message) or an mbox (From_ lines; mboxrd quoting undone). Bytes with LF line ends."""
    if data.startswith(mailgen.SEPARATOR):
        parts = data.split(mailgen.SEPARATOR)[1:]
        return [p.replace(b'\r\n', b'\n') for p in parts]
    if not data.startswith(b'From '):
        raise ValueError('neither a separator mailbox nor an mbox: %r' % data[:40])
    text = data.replace(b'\r\n', b'\n')
    messages = []
    for chunk in (b'\n\n' + text).split(b'\n\nFrom '):
        if not chunk.strip():
            continue
        body = chunk.split(b'\n', 1)[1] if b'\n' in chunk else b''
        lines = [line[1:] if line.startswith(b'>') and line.lstrip(b'>').startswith(b'From ')
                 else line for line in body.split(b'\n')]
        messages.append(b'\n'.join(lines))
    return messages


def body_of(message):
    """The body after the header's blank line, LF line ends, trailing blank lines off."""
    text = message.replace(b'\r\n', b'\n')
    cut = text.find(b'\n\n')
    return text[cut + 2:].rstrip(b'\n') if cut >= 0 else b''


def check_mailbox(label, path, held):
    """Raises SystemExit unless the file at path holds the messages held (the server's
    bytes), in order. Gives a line for the log."""
    with open(path, 'rb') as f:
        data = f.read()
    exact = b''.join(mailgen.SEPARATOR + pop3_view(m) for m in held)
    if data == exact:
        return '%-26s %4d messages, %8d bytes, byte for byte' % (label, len(held), len(data))
    try:
        got = split_mailbox(data)
    except ValueError as e:
        raise SystemExit('%s: %s' % (label, e))
    if len(got) != len(held):
        raise SystemExit('%s: %d messages in %s, the server holds %d'
                         % (label, len(got), path, len(held)))
    for n, (mine, theirs) in enumerate(zip(got, held), 1):
        if body_of(mine) != body_of(pop3_view(theirs)):
            raise SystemExit('%s: message %d has another body than the server holds' % (label, n))
    body_bytes = sum(len(body_of(m)) for m in got)
    return '%-26s %4d messages, %8d bytes, every body as held (%d body bytes)' % (
        label, len(got), len(data), body_bytes)


# ----- 1. the proxy -----------------------------------------------------------------
def lock_step_noops(port, count, user='alice'):
    """Seconds for count NOOPs, each sent after the previous reply."""
    with socket.create_connection(('127.0.0.1', port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = s.makefile('rb')
        f.readline()
        for line in (b'USER %s\r\n' % user.encode(), b'PASS %s\r\n' % PASSWORD.encode()):
            s.sendall(line)
            if not f.readline().startswith(b'+OK'):
                raise SystemExit('login for the NOOP check failed')
        start = time.perf_counter()
        for _ in range(count):
            s.sendall(b'NOOP\r\n')
            if not f.readline().startswith(b'+OK'):
                raise SystemExit('NOOP failed')
        elapsed = time.perf_counter() - start
        s.sendall(b'QUIT\r\n')
        f.readline()
    return elapsed


STREAM_SENDER = r'''
import socket, sys
size = int(sys.argv[1])
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
block = bytes(range(256)) * 1024
while True:
    conn, _ = server.accept()
    if conn.recv(1) != b'g':
        break
    left = size
    while left:
        left -= conn.send(block[:min(left, len(block))])
    conn.close()
'''


def stream_once(port, size):
    """Asks the sender on port for its stream and reads it to the end: gives (seconds
    from the request to the last byte, seconds from the first byte to the last)."""
    with socket.create_connection(('127.0.0.1', port), timeout=30) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        start = time.perf_counter()
        s.sendall(b'g')
        got, first = 0, None
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            if first is None:
                first = time.perf_counter()
            got += len(chunk)
        end = time.perf_counter()
    if got != size:
        raise SystemExit('stream: %d bytes arrived, not %d' % (got, size))
    return end - start, end - first


def measure_proxy(reps, delayed_reps):
    results = {}
    with Dovecot(users={'alice': PASSWORD}, lifetime=900) as server:
        results['noop direct'] = statistics.median(
            lock_step_noops(server.port, NOOPS) for _ in range(reps))
        with DelayProxy(server.port, DELAY_MS) as proxy:
            print('== proxy: %d lock-step NOOPs through %d ms each way' % (NOOPS, DELAY_MS),
                  flush=True)
            results['noop delayed'] = lock_step_noops(proxy.port, NOOPS)
    size = LARGE_MIB << 20
    sender = subprocess.Popen([sys.executable, '-c', STREAM_SENDER, str(size)],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = int(sender.stdout.readline())
        print('== proxy: a %d MiB stream direct and through the proxy' % LARGE_MIB, flush=True)
        results['stream direct'] = min(stream_once(port, size) for _ in range(reps))
        with DelayProxy(port, 0) as proxy:
            results['stream proxy 0 ms'] = min(stream_once(proxy.port, size) for _ in range(reps))
        with DelayProxy(port, DELAY_MS) as proxy:
            results['stream proxy'] = min(stream_once(proxy.port, size)
                                          for _ in range(max(delayed_reps, 3)))
    finally:
        with socket.create_connection(('127.0.0.1', port)) as s:
            s.sendall(b'q')
        sender.wait(timeout=10)
    return results


def report_proxy(r):
    mib = LARGE_MIB
    lines = ['Proxy checks (bench/delay_proxy.cpp, %d ms each way):' % DELAY_MS,
             '| check | direct | through the proxy | per command / rate |',
             '|---|---:|---:|---:|',
             '| %d lock-step NOOPs (Dovecot) | %s | %s | %.2f ms a command (floor %d ms) |' % (
                 NOOPS, fmt(r['noop direct']), fmt(r['noop delayed']),
                 r['noop delayed'] * 1000 / NOOPS, 2 * DELAY_MS)]
    for label, key in (('proxy at 0 ms', 'stream proxy 0 ms'),
                       ('proxy at %d ms' % DELAY_MS, 'stream proxy')):
        total, body = r[key]
        lines.append('| %d MiB stream, %s: request to last byte / first to last byte | '
                     '%s / %s | %s / %s | %.0f MiB/s (direct %.0f MiB/s) |' % (
                         mib, label, fmt(r['stream direct'][0]), fmt(r['stream direct'][1]),
                         fmt(total), fmt(body), mib / body, mib / r['stream direct'][1]))
    return lines


# ----- 2. POP3 ----------------------------------------------------------------------
class Pop3Bench:
    def __init__(self, runner, server, messages):
        self.runner = runner
        self.server = server
        self.messages = messages
        self.work = runner.work
        self.has_retrieve = runner.has_function('VelkoRetrieve')
        self.before = {}

    def clients(self):
        return LOCK_STEP + PIPELINED if self.has_retrieve else LOCK_STEP + ('mpop',)

    def held(self, user):
        """The messages in the user's maildir, in the server's order (the fixture names
        each file by a rising time stamp, which Dovecot numbers by)."""
        maildir = os.path.join(self.server.dir, 'mail', user)
        paths = [os.path.join(maildir, sub, entry) for sub in ('new', 'cur')
                 for entry in os.listdir(os.path.join(maildir, sub))]
        out = []
        for path in sorted(paths, key=lambda p: int(os.path.basename(p).split('.', 1)[0])):
            with open(path, 'rb') as f:
                out.append(f.read())
        return out

    def refill(self, user):
        """Gives the user exactly the benchmark's messages again; keeps what the server
        then holds for the check."""
        maildir = os.path.join(self.server.dir, 'mail', user)
        for sub in ('new', 'cur'):
            for entry in os.listdir(os.path.join(maildir, sub)):
                os.unlink(os.path.join(maildir, sub, entry))
        self.server.add_messages(self.messages, user=user)
        self.before[user] = self.held(user)
        if len(self.before[user]) != SMALL_COUNT:
            raise SystemExit('the maildir of %s holds %d messages after filling'
                             % (user, len(self.before[user])))

    def job(self, client, port, delete):
        """(argv, file the client writes, file its stdout goes to) for one run."""
        user = user_of(client, delete)
        out = os.path.join(self.work, 'pop3.%s.out' % user)
        if os.path.exists(out):
            os.unlink(out)
        host = '127.0.0.1'
        if client == 'velkox lock-step':
            argv = [REGINA, os.path.join(HERE, 'velkox_client.rexx'), host, str(port), user,
                    PASSWORD, 'appenddele' if delete else 'append', 1, SMALL_COUNT, out]
        elif client == 'poplib':
            argv = [sys.executable, os.path.join(HERE, 'poplib_client.py'), host, str(port),
                    user, PASSWORD, 'appenddele' if delete else 'append', 1, SMALL_COUNT, out]
        elif client == 'curl':
            return self.curl_job(port, user, out, delete)
        elif client == 'mpop':
            argv = ['mpop', '-C', self.mpop_config(port, user, out, delete), '-q', 'bench']
        else:
            argv = [REGINA, os.path.join(HERE, 'velkox_retrieve.rexx'), host, str(port), user,
                    PASSWORD, 'DELETE' if delete else 'KEEP', out]
        return [str(a) for a in argv], out, None

    def curl_job(self, port, user, out, delete):
        # One curl process, one connection: URL groups joined by `next` share it. The
        # separator goes out after each message (--write-out), so the mailbox comes
        # out with the first separator moved to the end.
        url = 'pop3://%s:%s@127.0.0.1:%d/' % (user, PASSWORD, port)
        config = os.path.join(self.work, 'curl.%s.config' % user)
        groups = []
        for n in range(1, SMALL_COUNT + 1):
            groups.append('url = "%s%d"\nwrite-out = "%s"\n' % (
                url, n, mailgen.SEPARATOR.decode('latin-1').replace('\r', '\\r')
                .replace('\n', '\\n')))
            if delete:
                groups.append('url = "%s%d"\nrequest = "DELE"\nhead\n' % (url, n))
        with open(config, 'w', encoding='latin-1') as f:
            f.write('next\n'.join(groups))
        return ['curl', '-s', '-S', '-K', config], out, out

    def mpop_config(self, port, user, out, delete):
        uidls = os.path.join(self.work, 'mpop.%s.uidls' % user)
        if os.path.exists(uidls):
            os.unlink(uidls)          # otherwise mpop counts every message as seen
        config = os.path.join(self.work, 'mpop.%s.conf' % user)
        with open(config, 'w') as f:
            f.write('account bench\nhost 127.0.0.1\nport %d\ntls off\nauth user\nuser %s\n'
                    'password %s\nuidls_file %s\ndelivery mbox %s\nkeep %s\npipelining on\n'
                    % (port, user, PASSWORD, uidls, out, 'off' if delete else 'on'))
        os.chmod(config, 0o600)       # mpop refuses a configuration others can read
        return config

    def check(self, client, out, delete, from_curl):
        user = user_of(client, delete)
        if from_curl:
            with open(out, 'rb') as f:
                data = f.read()
            sep = mailgen.SEPARATOR
            if data.endswith(sep):
                with open(out, 'wb') as f:
                    f.write(sep + data[:-len(sep)])
        line = check_mailbox('%s %s' % (client, 'fetch+delete' if delete else 'fetch'), out,
                             self.before[user])
        left = len(self.held(user))
        if delete and left:
            raise SystemExit('%s left %d messages on the server' % (client, left))
        if not delete and left != SMALL_COUNT:
            raise SystemExit('%s fetching kept %d messages, not %d' % (client, left, SMALL_COUNT))
        return line

    def run_side_by_side(self, lanes, ports):
        """Runs the (client, delete) lanes at the same time; gives lane -> wall seconds."""
        results, errors = {}, []

        def one(lane):
            client, delete = lane
            try:
                argv, out, stdout = self.job(client, ports[lane], delete)
                results[lane] = self.runner.run(argv, stdout=stdout)[0]
                print('   ' + self.check(client, out, delete, stdout is not None), flush=True)
            except BaseException as e:      # noqa: B902 - reported in the main thread
                errors.append('%s: %s' % (client, e))

        threads = [threading.Thread(target=one, args=(lane,)) for lane in lanes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise SystemExit('; '.join(errors))
        return results

    def measure(self, label, ports, reps, side_by_side):
        """{(client, 'fetch'|'fetch+delete'): [seconds]} over reps rounds. side_by_side:
        the lock-step clients' fetch and delete runs all at once, then each pipelined
        run alone; otherwise every run alone."""
        lanes = [(c, d) for c in self.clients() for d in MODES]
        lock_step = [lane for lane in lanes if lane[0] in LOCK_STEP]
        groups = [lock_step] if side_by_side else [[lane] for lane in lock_step]
        groups += [[lane] for lane in lanes if lane[0] not in LOCK_STEP]
        times = {}
        for rep in range(reps):
            print('== POP3 %s, repetition %d of %d' % (label, rep + 1, reps), flush=True)
            for group in groups:
                for client, delete in group:
                    self.refill(user_of(client, delete))
                for (client, delete), seconds in self.run_side_by_side(group, ports).items():
                    times.setdefault((client, 'fetch+delete' if delete else 'fetch'),
                                     []).append(seconds)
        return times


def measure_pop3(runner, reps, delayed_reps):
    messages = [mailgen.small_message(n) for n in range(1, SMALL_COUNT + 1)]
    users = {user_of(c, d): PASSWORD for c, d in LANES}
    with Dovecot(users=users, lifetime=1800, sized_names=True) as server:
        bench = Pop3Bench(runner, server, messages)
        if not bench.has_retrieve:
            print('== note: the built library does not register VelkoRetrieve: its runs are '
                  'skipped', flush=True)
        proxies = [DelayProxy(server.port, DELAY_MS).start() for _ in LANES]
        try:
            ports = {lane: p.port for lane, p in zip(LANES, proxies)}
            delayed = bench.measure('at %d ms a round trip' % (2 * DELAY_MS), ports,
                                    delayed_reps, True)
        finally:
            for p in proxies:
                p.stop()
        loopback = bench.measure('on loopback', {lane: server.port for lane in LANES}, reps,
                                 False)
    return delayed, loopback, bench.has_retrieve


def report_pop3(delayed, loopback, has_retrieve, reps, delayed_reps):
    lines = ['POP3, %d messages of about 4 KB from Dovecot; wall time of the whole client run '
             '(connect, login, the work, QUIT), median of %d at %d ms a round trip (the three '
             'lock-step clients\' fetch and delete runs side by side, each on its own user and '
             'proxy), of %d on '
             'loopback (one at a time):' % (SMALL_COUNT, delayed_reps, 2 * DELAY_MS, reps),
             '| client | fetch, %d ms | fetch + delete, %d ms | fetch, loopback | '
             'fetch + delete, loopback |' % (2 * DELAY_MS, 2 * DELAY_MS),
             '|---|---:|---:|---:|---:|']
    names = {'velkox lock-step': 'velkox lock-step (VelkoSendCommandNoWait RETR + VelkoAppendFile'
                                 '; DELE by VelkoSendCommand)',
             'poplib': 'Python poplib (retr, dele)',
             'curl': 'curl, one process and connection (URL list joined by `next`; DELE '
                     'by `-X DELE -I`)',
             'mpop': 'mpop 1.4 (pipelining on, mbox)',
             'VelkoRetrieve': 'velkox VelkoRetrieve'}
    for client in LOCK_STEP + PIPELINED:
        if client == 'VelkoRetrieve' and not has_retrieve:
            lines.append('| %s | not in this build | | | |' % names[client])
            continue
        cells = [fmt(statistics.median(t[(client, m)]))
                 for t in (delayed, loopback) for m in ('fetch', 'fetch+delete')]
        lines.append('| %s | %s |' % (names[client], ' | '.join(cells)))
    return lines


# ----- 2b. the pipelined retrieval against its floor ----------------------------------
# (label, message count, message size, delay ms, client, mode, target kind)
RETRIEVE_RUNS = [
    ('1,000 x 4 KB, 52 ms', 1000, 4096, DELAY_MS, 'bare reader', 'keep', 'mailbox'),
    ('1,000 x 4 KB, 52 ms', 1000, 4096, DELAY_MS, 'VelkoRetrieve', 'keep', 'mailbox'),
    ('1,000 x 4 KB, 52 ms', 1000, 4096, DELAY_MS, 'VelkoRetrieve, PIPELINING ON', 'keep', 'mailbox'),
    ('1,000 x 4 KB, 52 ms', 1000, 4096, DELAY_MS, 'bare reader', 'delete', 'mailbox'),
    ('1,000 x 4 KB, 52 ms', 1000, 4096, DELAY_MS, 'VelkoRetrieve', 'delete', 'mailbox'),
    ('10,000 x 1 KB, 52 ms', 10000, 1024, DELAY_MS, 'bare reader', 'keep', 'mailbox'),
    ('10,000 x 1 KB, 52 ms', 10000, 1024, DELAY_MS, 'VelkoRetrieve', 'keep', 'mailbox'),
    ('1,000 x 4 KB, loopback', 1000, 4096, 0, 'bare reader', 'keep', 'mailbox'),
    ('1,000 x 4 KB, loopback', 1000, 4096, 0, 'VelkoRetrieve', 'keep', 'mailbox'),
    ('1,000 x 4 KB, loopback', 1000, 4096, 0, 'VelkoRetrieve, PIPELINING ON', 'keep', 'mailbox'),
    ('1,000 x 4 KB, loopback', 1000, 4096, 0, 'bare reader', 'delete', 'mailbox'),
    ('1,000 x 4 KB, loopback', 1000, 4096, 0, 'VelkoRetrieve', 'delete', 'mailbox'),
    ('1,000 x 4 KB, loopback', 1000, 4096, 0, 'VelkoRetrieve', 'keep', 'maildir'),
    ('1,000 x 4 KB, loopback', 1000, 4096, 0, 'VelkoRetrieve', 'delete', 'maildir'),
]
# The goals, as ratios of medians of the same run: (what, numerator, denominator, most).
RETRIEVE_GOALS = [
    ('KEEP into a mailbox, 1,000 x 4 KB at 52 ms',
     ('1,000 x 4 KB, 52 ms', 'VelkoRetrieve', 'keep', 'mailbox'),
     ('1,000 x 4 KB, 52 ms', 'bare reader', 'keep', 'mailbox'), 1.5),
    ('KEEP with PIPELINING ON, 1,000 x 4 KB at 52 ms',
     ('1,000 x 4 KB, 52 ms', 'VelkoRetrieve, PIPELINING ON', 'keep', 'mailbox'),
     ('1,000 x 4 KB, 52 ms', 'bare reader', 'keep', 'mailbox'), 1.3),
    ('DELETE into a mailbox, 1,000 x 4 KB at 52 ms',
     ('1,000 x 4 KB, 52 ms', 'VelkoRetrieve', 'delete', 'mailbox'),
     ('1,000 x 4 KB, 52 ms', 'bare reader', 'delete', 'mailbox'), 1.7),
    ('KEEP into a mailbox, 10,000 x 1 KB at 52 ms',
     ('10,000 x 1 KB, 52 ms', 'VelkoRetrieve', 'keep', 'mailbox'),
     ('10,000 x 1 KB, 52 ms', 'bare reader', 'keep', 'mailbox'), 1.4),
    ('a Maildir against a mailbox, 1,000 x 4 KB on loopback',
     ('1,000 x 4 KB, loopback', 'VelkoRetrieve', 'keep', 'maildir'),
     ('1,000 x 4 KB, loopback', 'VelkoRetrieve', 'keep', 'mailbox'), 2.5),
]
# Round trips from the slope between loopback and 52 ms: (client, mode, most).
RETRIEVE_ROUND_TRIPS = [
    ('bare reader', 'keep', None), ('bare reader', 'delete', None),
    ('VelkoRetrieve', 'keep', 5.5), ('VelkoRetrieve, PIPELINING ON', 'keep', 4.5),
    ('VelkoRetrieve', 'delete', 6.5),
]


def measure_retrieve(runner, reader, reps):
    """Runs each of RETRIEVE_RUNS reps times, one at a time, each from a full maildir;
    gives {run key: [seconds]}."""
    sets = {}
    for _, count, size, _, _, _, _ in RETRIEVE_RUNS:
        if (count, size) not in sets:
            sets[(count, size)] = [mailgen.small_message(n, size) for n in range(1, count + 1)]
    users = {'r%d' % i: PASSWORD for i in range(len(RETRIEVE_RUNS))}
    times = {}
    with Dovecot(users=users, lifetime=3600, sized_names=True) as server:
        bench = Pop3Bench(runner, server, [])
        for rep in range(reps):
            print('== the pipelined retrieval, repetition %d of %d' % (rep + 1, reps), flush=True)
            for i, (label, count, size, delay, client, mode, kind) in enumerate(RETRIEVE_RUNS):
                user = 'r%d' % i
                bench.messages = sets[(count, size)]
                maildir = os.path.join(server.dir, 'mail', user)
                for sub in ('new', 'cur'):
                    for entry in os.listdir(os.path.join(maildir, sub)):
                        os.unlink(os.path.join(maildir, sub, entry))
                server.add_messages(bench.messages, user=user)
                out = os.path.join(runner.work, 'retrieve.%s' % user) + ('/' if kind == 'maildir' else '')
                shutil.rmtree(out, ignore_errors=True) if kind == 'maildir' else (
                    os.path.exists(out) and os.unlink(out))
                proxy = DelayProxy(server.port, delay).start() if delay else None
                port = proxy.port if proxy else server.port
                try:
                    if client == 'bare reader':
                        argv = [reader, '127.0.0.1', str(port), user, PASSWORD, str(count), mode, out]
                    else:
                        argv = [REGINA, os.path.join(HERE, 'velkox_retrieve.rexx'), '127.0.0.1',
                                str(port), user, PASSWORD, mode.upper(), out,
                                'ON' if client.endswith('PIPELINING ON') else 'AUTO']
                    seconds = runner.run(argv)[0]
                finally:
                    if proxy:
                        proxy.stop()
                left = len(os.listdir(os.path.join(maildir, 'new'))) + len(
                    os.listdir(os.path.join(maildir, 'cur')))
                if left != (0 if mode == 'delete' else count):
                    raise SystemExit('%s %s %s left %d messages on the server' % (label, client, mode, left))
                if client.startswith('VelkoRetrieve'):
                    if kind == 'mailbox':
                        check_mailbox(label, out, bench.messages)
                    elif len(os.listdir(os.path.join(out, 'new'))) != count:
                        raise SystemExit('%s: the Maildir holds %d messages' % (label, count))
                times.setdefault((label, client, mode, kind), []).append(seconds)
    return times


def report_retrieve(times, reps):
    lines = ['The pipelined retrieval against its floor (Dovecot, every run alone, median of %d; '
             'the bare reader sends USER, PASS and UIDL in one flight, every RETR the listing '
             'names in the next, and the DELEs with QUIT):' % reps,
             '| run | client | mode | target | median | runs |', '|---|---|---|---|---:|---|']
    median = {key: statistics.median(t) for key, t in times.items()}
    for label, _, _, _, client, mode, kind in RETRIEVE_RUNS:
        key = (label, client, mode, kind)
        lines.append('| %s | %s | %s | %s | %s | %s |' % (
            label, client, mode.upper(), kind, fmt(median[key]),
            ', '.join(fmt(t) for t in times[key])))
    lines += ['', '| goal | ratio | at most | met |', '|---|---:|---:|---|']
    for what, top, bottom, most in RETRIEVE_GOALS:
        ratio = median[top] / median[bottom]
        lines.append('| %s | %.2f | %.1f | %s |' % (what, ratio, most, 'yes' if ratio <= most else 'no'))
    lines += ['', 'Round trips of 1,000 x 4 KB, (52 ms run - loopback run) / 52 ms:', '',
              '| client | mode | round trips | at most |', '|---|---|---:|---:|']
    for client, mode, most in RETRIEVE_ROUND_TRIPS:
        slow = median[('1,000 x 4 KB, 52 ms', client, mode, 'mailbox')]
        fast = median[('1,000 x 4 KB, loopback', client, mode, 'mailbox')]
        lines.append('| %s | %s | %.1f | %s |' % (client, mode.upper(), (slow - fast) / (2 * DELAY_MS / 1000.0),
                                                  '%.1f' % most if most else ''))
    return lines


# ----- 3. one 20 MiB message --------------------------------------------------------
def measure_large(runner, copy_loop, reps, delayed_reps):
    large = mailgen.large_message(LARGE_MIB << 20)
    # velkox writes the message with the dot-stuffing undone; the copy loop writes the
    # reply as it came, status line and terminating line included.
    expected = {'velkox (VelkoGetFile)': pop3_view(large), 'copy loop': mailgen.stuffed(large)}
    out = os.path.join(runner.work, 'large.out')
    # The copy loop logs in as bench / bench.
    with Dovecot(users={'bench': 'bench'}, lifetime=900, sized_names=True) as server:
        server.add_message(large, user='bench', count=False)
        del large

        def jobs(port):
            return {'velkox (VelkoGetFile)': [REGINA, os.path.join(HERE, 'velkox_client.rexx'),
                                              '127.0.0.1', str(port), 'bench', 'bench', 'get',
                                              '1', '0', out],
                    'copy loop': [copy_loop, '127.0.0.1', str(port), '1', out]}

        def timed(port, count):
            times = {}
            for rep in range(count + 1):        # the first run of each only checks
                for tool, argv in jobs(port).items():
                    if os.path.exists(out):
                        os.unlink(out)
                    wall, _ = runner.run(argv)
                    with open(out, 'rb') as f:
                        data = f.read()
                    if tool == 'copy loop' and data.startswith(b'+OK'):
                        data = data[data.index(b'\r\n') + 2:]
                    if data != expected[tool]:
                        raise SystemExit('%s wrote other bytes than the message' % tool)
                    del data
                    if rep:
                        times.setdefault(tool, []).append(wall)
            return {t: statistics.median(v) for t, v in times.items()}

        print('== %d MiB message through the proxy and on loopback' % LARGE_MIB, flush=True)
        with DelayProxy(server.port, DELAY_MS) as proxy:
            delayed = timed(proxy.port, max(delayed_reps, 3))
        loopback = timed(server.port, reps)
    return delayed, loopback


def report_large(delayed, loopback, reps, delayed_reps):
    lines = ['One %d MiB message, wall time of the whole run (login included), every run '
             'checked byte for byte; median of %d at %d ms, of %d on loopback:'
             % (LARGE_MIB, max(delayed_reps, 3), 2 * DELAY_MS, reps),
             '| client | %d ms round trip | loopback |' % (2 * DELAY_MS), '|---|---:|---:|']
    for tool in delayed:
        lines.append('| %s | %s | %s |' % (tool, fmt(delayed[tool]), fmt(loopback[tool])))
    lines.append('| velkox / copy loop | %.2f | %.2f |' % (
        delayed['velkox (VelkoGetFile)'] / delayed['copy loop'],
        loopback['velkox (VelkoGetFile)'] / loopback['copy loop']))
    return lines


# ----- 4. SMTP ------------------------------------------------------------------------
def smtp_message(client, n, size=2048):
    """Message n of a client's set: a body of its own (the clients may send side by
    side to one recipient, and each delivery is matched back by its body)."""
    head = (b'From: alice@example.test\r\nTo: bob@example.test\r\n'
            b'Subject: %s submission %d\r\nMessage-ID: <%d.%s@bench.example.test>\r\n\r\n'
            % (client.encode(), n, n, client.encode()))
    body = mailgen.small_message(100000 * (SMTP_CLIENTS.index(client) + 1) + n, size)
    return head + b'%s message %d\r\n' % (client.encode(), n) + body[body.index(b'\r\n\r\n') + 4:]


SMTP_CLIENTS = ('smtplib', 'msmtp', 'curl', 'velkox', 'velkox-each')


class SmtpBench:
    SENDER, RECIPIENT, USER = 'alice@example.test', 'bob@example.test', 'alice'

    def __init__(self, runner, postfix):
        self.runner = runner
        self.postfix = postfix
        self.work = runner.work
        self.messages, self.files = {}, {}
        for client in SMTP_CLIENTS:
            self.messages[client] = [smtp_message(client, n) for n in range(1, SMTP_COUNT + 1)]
            self.files[client] = []
            for n, m in enumerate(self.messages[client], 1):
                path = os.path.join(self.work, 'smtp.%s.%d.eml' % (client, n))
                with open(path, 'wb') as f:
                    f.write(m)
                self.files[client].append(path)
        self.has_velkox = runner.has_function('VelkoSmtpSend')

    def clients(self):
        return SMTP_CLIENTS if self.has_velkox else SMTP_CLIENTS[:3]

    def delivered(self):
        folder = self.postfix.maildir('bob')
        return sorted(glob.glob(os.path.join(folder, 'new', '*')) +
                      glob.glob(os.path.join(folder, 'cur', '*')))

    def clear(self):
        for path in self.delivered():
            os.unlink(path)

    def wait_delivered(self, clients, timeout=120):
        """Every message of the clients in bob's maildir, each body as sent and nothing
        else; then empties it. Gives a line for the log."""
        want = len(clients) * SMTP_COUNT
        deadline = time.monotonic() + timeout
        while len(self.delivered()) < want and time.monotonic() < deadline:
            time.sleep(0.2)
        paths = self.delivered()
        bodies = set()
        for path in paths:
            with open(path, 'rb') as f:
                bodies.add(body_of(f.read()))
        for client in clients:
            missing = [n for n, m in enumerate(self.messages[client], 1)
                       if body_of(m) not in bodies]
            if missing:
                raise SystemExit('%s: %d of its %d messages not delivered (first: %d)'
                                 % (client, len(missing), SMTP_COUNT, missing[0]))
        if len(paths) != want:
            raise SystemExit('%s: %d deliveries, not %d' % ('+'.join(clients), len(paths), want))
        self.clear()
        return '%-22s %d messages each delivered, every body as sent' % (
            ', '.join(clients), SMTP_COUNT)

    def smtplib_run(self, port):
        # The same work as velkox's session: the TLS context with its CA file,
        # and each mail read from its file as it goes.
        start = time.perf_counter()
        context = ssl.create_default_context(cafile=self.postfix.ca_file)
        with smtplib.SMTP('127.0.0.1', port, timeout=60) as s:
            s.starttls(context=context)
            s.login(self.USER, PASSWORD)
            for path in self.files['smtplib']:
                with open(path, 'rb') as f:
                    s.sendmail(self.SENDER, [self.RECIPIENT], f.read())
        return time.perf_counter() - start

    def msmtp_config(self, port):
        config = os.path.join(self.work, 'msmtp.conf')
        with open(config, 'w') as f:
            f.write('account bench\nhost 127.0.0.1\nport %d\ntls on\ntls_starttls on\n'
                    'tls_trust_file %s\nauth plain\nuser %s\npassword %s\nfrom %s\n'
                    'logfile -\n' % (port, self.postfix.ca_file, self.USER, PASSWORD,
                                     self.SENDER))
        os.chmod(config, 0o600)
        return config

    def per_message_run(self, client, argv_of):
        start = time.perf_counter()
        for path in self.files[client]:
            argv, stdin = argv_of(path)
            with open(stdin, 'rb') if stdin else open(os.devnull, 'rb') as f:
                proc = subprocess.run(argv, stdin=f, capture_output=True, timeout=120)
            if proc.returncode != 0:
                raise SystemExit('%s failed: %r' % (argv[0], proc.stderr[-1000:]))
        return time.perf_counter() - start

    def run(self, client, port):
        if client == 'smtplib':
            return self.smtplib_run(port)
        if client == 'msmtp':
            config = self.msmtp_config(port)
            return self.per_message_run(client, lambda path: (
                ['msmtp', '-C', config, '-a', 'bench', self.RECIPIENT], path))
        if client == 'curl':
            return self.per_message_run(client, lambda path: (
                ['curl', '-s', '-S', '--ssl-reqd', '--cacert', self.postfix.ca_file,
                 'smtp://127.0.0.1:%d' % port, '--mail-from', self.SENDER, '--mail-rcpt',
                 self.RECIPIENT, '-T', path, '-u', '%s:%s' % (self.USER, PASSWORD)], None))
        listing = os.path.join(self.work, 'smtp.files')
        with open(listing, 'w') as f:
            f.write(''.join(p + '\n' for p in self.files[client]))
        # velkox: a stem of files in one call; velkox-each: one call a message.
        mode = 'each' if client == 'velkox-each' else 'stem'
        out = self.runner.run([REGINA, os.path.join(HERE, 'velkox_smtp.rexx'),
                               self.postfix.ca_file, '127.0.0.1', str(port), self.USER,
                               PASSWORD, self.SENDER, self.RECIPIENT, listing, mode])[1]
        # The script's own span, connect to QUIT, as smtplib's is timed.
        return float(re.search(rb'^elapsed ([0-9.]+)$', out, re.M).group(1))

    def measure(self, label, port, reps, side_by_side, only=None):
        """client -> median seconds. side_by_side: smtplib, msmtp and curl at the same
        time (they wait on the link, one round trip a step whatever runs beside them),
        velkox alone. Otherwise each alone, and msmtp and curl only in the first round:
        one of their runs costs a process and a handshake a message, a minute in all,
        and no goal is set on their loopback time."""
        times = {}
        clients = [c for c in self.clients() if only is None or c in only]
        plain = [c for c in clients if not c.startswith('velkox')]
        groups = [plain] if side_by_side else [[c] for c in plain]
        groups += [[c] for c in clients if c.startswith('velkox')]
        for rep in range(reps):
            print('== SMTP %s, repetition %d of %d' % (label, rep + 1, reps), flush=True)
            for group in groups:
                if rep and not side_by_side and group[0] in ('msmtp', 'curl'):
                    continue
                self.clear()
                results, errors = {}, []

                def one(client):
                    try:
                        results[client] = self.run(client, port)
                    except BaseException as e:      # noqa: B902 - reported below
                        errors.append('%s: %s' % (client, e))

                threads = [threading.Thread(target=one, args=(c,)) for c in group]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                if errors:
                    raise SystemExit('; '.join(errors))
                print('   ' + self.wait_delivered(group), flush=True)
                for client, seconds in results.items():
                    times.setdefault(client, []).append(seconds)
        return {c: statistics.median(t) for c, t in times.items()}


class _FixtureServer:
    """A started Postfix fixture object seen through start_postfix's interface."""

    def __init__(self, server, mail_dir):
        self.server = server
        self.mail_dir = mail_dir
        self.submission_port = server.submission_port
        self.smtps_port = server.smtps_port
        self.ca_file = server.ca_file

    def maildir(self, user):
        return os.path.join(self.mail_dir, user)

    def stop(self):
        self.server.cleanup()


def load_postfix():
    """The Postfix fixture as start_postfix(tmpdir) -> an object with .submission_port,
    .smtps_port, .ca_file, .maildir(user); None when tests/support/postfix.py is not in
    this checkout. A fixture that offers only its Postfix class is started as
    Postfix(mail_dir=tmpdir/mail), which delivers into tmpdir/mail/<user>/."""
    if not os.path.exists(os.path.join(SUPPORT, 'postfix.py')):
        return None
    import postfix  # noqa: E402
    if hasattr(postfix, 'start_postfix'):
        return postfix.start_postfix

    def start(tmpdir):
        mail_dir = os.path.join(tmpdir, 'mail')
        os.makedirs(mail_dir, exist_ok=True)
        os.chmod(mail_dir, 0o755)
        server = postfix.Postfix(mail_dir=mail_dir, lifetime=1800, state_dir=POSTFIX_STATE)
        server.start()
        return _FixtureServer(server, mail_dir)
    return start


def measure_smtp(runner, reps, delayed_reps):
    start_postfix = load_postfix()
    if start_postfix is None:
        print('== note: tests/support/postfix.py is not in this checkout: the SMTP part is '
              'skipped', flush=True)
        return None
    folder = tempfile.mkdtemp(prefix='postfix-', dir=runner.work)
    os.chmod(folder, 0o755)
    postfix = start_postfix(folder)
    try:
        bench = SmtpBench(runner, postfix)
        if not bench.has_velkox:
            print('== note: the built library does not register VelkoSmtpSend: velkox\'s SMTP '
                  'runs are skipped', flush=True)
        with DelayProxy(postfix.submission_port, DELAY_MS) as proxy:
            delayed = bench.measure('at %d ms' % (2 * DELAY_MS), proxy.port, delayed_reps, True)
        loopback = bench.measure('on loopback', postfix.submission_port, reps, False)
    finally:
        stop = getattr(postfix, 'stop', None) or getattr(postfix, 'cleanup', None)
        if stop:
            stop()
    return delayed, loopback, bench.has_velkox


def measure_smtp_loopback(runner, reps):
    """smtplib and velkox (a stem in one call, one call a message) on loopback only,
    each alone: the quick check after a change to the send path."""
    start_postfix = load_postfix()
    if start_postfix is None:
        raise SystemExit('tests/support/postfix.py is not in this checkout')
    folder = tempfile.mkdtemp(prefix='postfix-', dir=runner.work)
    os.chmod(folder, 0o755)
    postfix = start_postfix(folder)
    try:
        bench = SmtpBench(runner, postfix)
        return bench.measure('on loopback', postfix.submission_port, reps, False,
                             only=('smtplib', 'velkox', 'velkox-each'))
    finally:
        stop = getattr(postfix, 'stop', None) or getattr(postfix, 'cleanup', None)
        if stop:
            stop()


def report_smtp_loopback(times, reps):
    lines = ['SMTP on loopback, %d messages of about 2 KB (STARTTLS, AUTH), median of %d, '
             'each client alone, each timed from its TLS context and connect to the end of QUIT; Postfix\'s '
             'state in %s:' % (SMTP_COUNT, reps, POSTFIX_STATE or tempfile.gettempdir()),
             '| client | loopback | × smtplib |',
             '|---|---:|---:|']
    for client in ('smtplib', 'velkox', 'velkox-each'):
        if client in times:
            lines.append('| %s | %s | %.2f |' % (client, fmt(times[client]),
                                                 times[client] / times['smtplib']))
    return lines


def report_smtp(result, reps, delayed_reps):
    if result is None:
        return ['SMTP: skipped (no tests/support/postfix.py in this checkout).']
    delayed, loopback, has_velkox = result
    names = {'smtplib': 'Python smtplib, one session', 'msmtp': 'msmtp, one run a message',
             'curl': 'curl, one run a message', 'velkox': 'velkox, one session',
             'velkox-each': 'velkox, one VelkoSmtpSend a message'}
    lines = ['SMTP, %d messages of about 2 KB to Postfix\'s submission port (STARTTLS, AUTH), '
             'every one checked delivered; median of %d at %d ms (smtplib, msmtp and curl side '
             'by side, velkox alone), of %d on loopback (one at a time; msmtp and curl once); '
             'smtplib and velkox timed from the TLS context and connect to the end of QUIT, msmtp and curl with '
             'their processes; Postfix\'s state in %s:'
             % (SMTP_COUNT, delayed_reps, 2 * DELAY_MS, reps, POSTFIX_STATE or tempfile.gettempdir()),
             '| client | %d ms round trip | loopback |' % (2 * DELAY_MS), '|---|---:|---:|']
    for client in names:
        if client not in delayed:
            lines.append('| %s | not in this build | |' % names[client])
            continue
        lines.append('| %s | %s | %s |' % (names[client], fmt(delayed[client]),
                                           fmt(loopback[client])))
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True, help='folder holding libvelkox.so')
    parser.add_argument('--copy-loop', required=True, help='the built copy_loop program')
    parser.add_argument('--proxy', required=True, help='the built delay_proxy program')
    parser.add_argument('--reps', type=int, default=5, help='repetitions on loopback')
    parser.add_argument('--delayed-reps', type=int, default=1, help='repetitions at 52 ms')
    parser.add_argument('--pipelined-reader', help='the built pipelined_reader program (part retrieve)')
    parser.add_argument('--parts', default='proxy,pop3,large,smtp,retrieve')
    parser.add_argument('--postfix-state', default='/dev/shm' if os.path.isdir('/dev/shm') else '',
                        help="the folder the SMTP parts' Postfix keeps its state in ('' for the "
                             "system's temporary folder)")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.build, 'libvelkox.so')):
        raise SystemExit('no libvelkox.so in ' + args.build)
    parts = set(args.parts.split(','))
    global PROXY_PROGRAM, POSTFIX_STATE
    PROXY_PROGRAM = os.path.abspath(args.proxy)
    POSTFIX_STATE = args.postfix_state or None
    work = tempfile.mkdtemp(prefix='velkox-delayed-')
    os.chmod(work, 0o755)
    started = time.monotonic()
    report = []
    try:
        runner = Runner(args.build, work)
        if 'proxy' in parts:
            report += report_proxy(measure_proxy(args.reps, args.delayed_reps)) + ['']
        if 'pop3' in parts:
            report += report_pop3(*measure_pop3(runner, args.reps, args.delayed_reps),
                                  args.reps, args.delayed_reps) + ['']
        if 'retrieve' in parts:
            if not args.pipelined_reader:
                raise SystemExit('the part retrieve needs --pipelined-reader')
            report += report_retrieve(measure_retrieve(runner, os.path.abspath(args.pipelined_reader),
                                                       args.reps), args.reps) + ['']
        if 'large' in parts:
            report += report_large(*measure_large(runner, os.path.abspath(args.copy_loop),
                                                  args.reps, args.delayed_reps),
                                   args.reps, args.delayed_reps) + ['']
        if 'smtp-loopback' in parts:
            report += report_smtp_loopback(measure_smtp_loopback(runner, args.reps), args.reps) + ['']
        if 'smtp' in parts:
            report += report_smtp(measure_smtp(runner, args.reps, args.delayed_reps),
                                  args.reps, args.delayed_reps) + ['']
    finally:
        shutil.rmtree(work, ignore_errors=True)
    cpu = next((line.split(':', 1)[1].strip() for line in open('/proc/cpuinfo')
                if line.startswith('model name')), host_platform.processor())
    print()
    print('velkox over a delayed link, %s, %d cores (%s), %s' % (
        time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime()), os.cpu_count(), cpu,
        host_platform.release()))
    print()
    print('\n'.join(report))
    print('every output checked; the delayed-link part took %.0f s' % (time.monotonic() - started))


if __name__ == '__main__':
    main()
