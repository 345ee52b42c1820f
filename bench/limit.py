#!/usr/bin/env python3
"""The limit and scaling parts of the velkox benchmark. bench/bench.py runs them after
the comparison with poplib and curl; `bash bench/run.sh limit` runs only these.

1. The limit. bench/feeder (C++) serves messages of 2, 20 and 200 MiB, built once by
   mailgen.large_message, dot-stuffed, from memory-mapped files in /dev/shm: in plain
   POP3 with 8 MiB sends, over TLS through OpenSSL (certificate from a test CA made
   with tests/support/certs.py). For the 200 MiB reply, plain and over TLS, three readers:
     feeder alone  copy_loop with 1 MiB reads into /dev/null: what the feeder gives a
                   reader that does nothing else (over TLS that reader still decrypts);
     copy loop     copy_loop: what each 64 KiB recv gives written to a file in /dev/shm
                   (over TLS: each recv into a memory BIO, the records in it
                   decrypted with SSL_read_ex, then one write; the server verified
                   against the CA as velkox verifies it);
     velkox        velkox_client.rexx: VelkoSendCommandNoWait('RETR 3') + VelkoGetFile
                   into a file in /dev/shm (over TLS: SECURITY TLS, CAFILE).
   Each prints its time from RETR to the file closed. One warm-up round, then at least
   seven rounds with the readers interleaved (2 MiB and 20 MiB runs among them); every
   output is checked against the expected bytes (velkox: the message with dot-stuffing
   undone; the copy loop: the reply as sent, status line included). The feeder's CPU
   time is read from /proc around every run, so the table shows which side is the
   limit, and the reader's own CPU time from the kernel's accounting of the finished
   process (per MiB: 200 MiB runs minus 2 MiB runs).
2. System calls per MiB, velkox against the copy loop, plain and TLS: `strace -f -c` of
   one run retrieving 200 MiB and one retrieving 2 MiB, the difference divided by 198
   (so that start-up and login drop out). Where perf works here, the same with
   `perf stat` (syscall tracepoints, CPU time, context switches; strace's own
   slowness changes how often a reader finds the socket empty, perf's counting does
   not), and `perf record` (cpu-clock) of one 200 MiB run of each, top symbols.
3. Peak resident memory of the regina process (login only, 20 MiB, 200 MiB, 200 MiB
   over TLS), from the feeder.
4. Scaling: velkox (and the copy loop) retrieving 2, 20 and 200 MiB from the feeder, in
   the rounds of the limit; velkox appending every message of Dovecot mailboxes of
   1,000, 10,000 and 100,000 messages of about 4 KB (each its own user) into one
   mailbox file in /dev/shm (the time velkox_client.rexx prints, from after login to
   the last message written). Medians; 10,000 messages three runs, 100,000 one, after
   a first session of each mailbox in which Dovecot builds its index.

    limit.py --build DIR --copy-loop PROGRAM --feeder PROGRAM [--reps N]
"""

import argparse
import hashlib
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'support'))
import mailgen  # noqa: E402
from certs import make_certs  # noqa: E402
from dovecot import Dovecot, pop3_view  # noqa: E402

REGINA = '/usr/bin/regina'
HOST = '127.0.0.1'
FEEDER_MIB = (2, 20, 200)        # messages 1, 2, 3 of the feeder
LIMIT_MESSAGE = 3                 # the 200 MiB one
SMALL_COUNTS = (1000, 10000, 100000)
MIN_ROUNDS = 7
BARE_READ = 1 << 20
TICKS = os.sysconf('SC_CLK_TCK')


def run(argv, env, check_elapsed=True, timeout=900):
    """Runs argv; returns the 'elapsed SECONDS' it printed."""
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          stdin=subprocess.DEVNULL, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError('%s failed (%d): %s %s' % (argv[:8], proc.returncode, proc.stdout,
                                                      proc.stderr))
    for line in proc.stdout.decode(errors='replace').splitlines():
        if line.startswith('elapsed '):
            return float(line.split()[1])
    if check_elapsed:
        raise RuntimeError('%s printed no elapsed time: %r' % (argv[:8], proc.stdout))
    return None


def run_with_cpu(argv, env):
    """Runs argv; returns the 'elapsed SECONDS' it printed and the CPU time (user +
    system) the process used, from the kernel's accounting of finished children."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    elapsed = run(argv, env)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return elapsed, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def digest(path):
    with open(path, 'rb') as f:
        return hashlib.file_digest(f, 'sha256').hexdigest()


def cpu_seconds(pid):
    """User + system CPU time of a running process, from /proc (clock-tick resolution)."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def ms(seconds):
    return '%.1f ms' % (seconds * 1000)


class Feeder:
    """One bench/feeder process (plain or TLS) on a free loopback port."""

    def __init__(self, program, files, folder, name, tls=None):
        port_file = os.path.join(folder, name + '.port')
        argv = [program, '--connections', '100000', '--seconds', '3600',
                '--port-file', port_file]
        if tls:
            argv[1:1] = ['--tls', *tls]
        self.process = subprocess.Popen(argv + files, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise SystemExit('feeder %s did not start' % name)
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()


class Limit:
    def __init__(self, build, copy_loop, feeder, reps, work):
        self.build = os.path.abspath(build)
        self.copy_loop = os.path.abspath(copy_loop)
        self.feeder_program = os.path.abspath(feeder)
        self.rounds = max(reps, MIN_ROUNDS)
        self.work = work
        self.env = dict(os.environ, REGINA_ADDON_DIR=self.build)
        # Outputs into memory-backed files, so that the disk's write-back throttling
        # does not blur the comparison of the readers.
        self.shm = tempfile.mkdtemp(prefix='velkox-bench-', dir='/dev/shm') \
            if os.path.isdir('/dev/shm') else work
        self.out = {'velkox': os.path.join(self.shm, 'out.velkox'),
                    'copy': os.path.join(self.shm, 'out.copy')}
        self.results = {}

    def cleanup(self):
        if self.shm != self.work:
            shutil.rmtree(self.shm, ignore_errors=True)

    # ----- the readers' command lines --------------------------------------------------
    def velkox(self, port, mode, first, last=0, path='', ca_file=None):
        tls = ['tls=' + ca_file] if ca_file else []
        return [REGINA, os.path.join(HERE, 'velkox_client.rexx'), *tls, HOST, str(port),
                'bench', 'bench', mode, str(first), str(last), path]

    def reader(self, tool, tls, message):
        """argv of a reader of the feeder's message n (plain or TLS), and its output, which
        is removed here if an earlier run left it: truncating a large file would count."""
        for path in self.out.values():
            if os.path.exists(path):
                os.unlink(path)
        feeder = self.tls_feeder if tls else self.plain_feeder
        ca = ['--tls', self.certs.ca_file] if tls else []
        if tool == 'feeder':
            return [self.copy_loop, *ca, '--read-size', str(BARE_READ), HOST, str(feeder.port),
                    str(message), '/dev/null'], None
        if tool == 'copy':
            return [self.copy_loop, *ca, HOST, str(feeder.port), str(message),
                    self.out['copy']], self.out['copy']
        return self.velkox(feeder.port, 'get', message, 0, self.out['velkox'],
                           self.certs.ca_file if tls else None), self.out['velkox']

    # ----- setting up --------------------------------------------------------------------
    def start_feeders(self):
        print('== feeder: building messages of %s MiB in /dev/shm' % ', '.join(map(str, FEEDER_MIB)),
              flush=True)
        self.expected = {}
        files = []
        for n, mib in enumerate(FEEDER_MIB, 1):
            message = mailgen.large_message(mib << 20, seed=n)
            stuffed = mailgen.stuffed(message)
            path = os.path.join(self.shm, 'message%d' % n)
            with open(path, 'wb') as f:
                f.write(stuffed)
            files.append(path)
            status = b'+OK %d octets\r\n' % len(stuffed)
            self.expected[n] = {
                'velkox': hashlib.sha256(pop3_view(message)).hexdigest(),
                'copy': hashlib.sha256(status + stuffed).hexdigest(),
                'size': len(status) + len(stuffed),
            }
            del message, stuffed
        certs_dir = os.path.join(self.work, 'limit-certs')
        os.mkdir(certs_dir)
        self.certs = make_certs(certs_dir)
        self.plain_feeder = Feeder(self.feeder_program, files, self.work, 'plain')
        self.tls_feeder = Feeder(self.feeder_program, files, self.work, 'tls',
                                 tls=self.certs.good.pair)

    def stop_feeders(self):
        for f in (getattr(self, 'plain_feeder', None), getattr(self, 'tls_feeder', None)):
            if f:
                f.stop()

    def timed(self, tool, tls, message):
        """One run: (elapsed, the feeder's CPU seconds during it, the reader's CPU
        seconds); checks the output."""
        argv, path = self.reader(tool, tls, message)
        feeder = self.tls_feeder if tls else self.plain_feeder
        before = feeder.cpu()
        elapsed, reader_cpu = run_with_cpu(argv, self.env)
        used = feeder.cpu() - before
        if path:
            if digest(path) != self.expected[message][tool]:
                raise SystemExit('limit: %s (%s) wrote other bytes than expected for message %d'
                                 % (tool, 'TLS' if tls else 'plain', message))
            os.unlink(path)
        return elapsed, used, reader_cpu

    # ----- 1. the limit -----------------------------------------------------------------
    def measure_limit(self):
        """The 200 MiB runs of the limit, and in the same rounds the smaller messages: 2 MiB
        plain and TLS (so that start-up and login can be taken off the CPU time per MiB)
        and 20 MiB plain, for the scaling with the size of a message."""
        jobs = [(tool, tls, LIMIT_MESSAGE) for tls in (False, True)
                for tool in ('feeder', 'copy', 'velkox')]
        jobs += [(tool, tls, 1) for tls in (False, True) for tool in ('copy', 'velkox')]
        jobs += [(tool, False, m) for m in range(2, LIMIT_MESSAGE) for tool in ('copy', 'velkox')]
        print('== limit: %s MiB replies, plain and TLS; warm-up round, then %d rounds, every '
              'output checked' % (', '.join(map(str, FEEDER_MIB)), self.rounds), flush=True)
        times = {job: [] for job in jobs}
        feeder_cpu = {job: [] for job in jobs}
        reader_cpu = {job: [] for job in jobs}
        for rnd in range(self.rounds + 1):
            for job in jobs:
                elapsed, used, cpu = self.timed(*job)
                if rnd:
                    times[job].append(elapsed)
                    feeder_cpu[job].append(used)
                    reader_cpu[job].append(cpu)
        self.results['limit'] = (times, feeder_cpu, reader_cpu)
        self.results['reply size'] = self.expected[LIMIT_MESSAGE]['size']

    # ----- 2. system calls, perf -------------------------------------------------------------
    def strace_counts(self, argv):
        out = os.path.join(self.work, 'strace.out')
        run(['strace', '-f', '-c', '-o', out, '--', *argv], self.env, check_elapsed=False)
        counts = {}
        with open(out) as f:
            for line in f:
                parts = line.split()
                # % time, seconds, usecs/call, calls, [errors,] syscall
                if len(parts) >= 5 and parts[3].isdigit() and parts[-1] != 'total':
                    counts[parts[-1]] = int(parts[3])
        return counts

    def measure_syscalls(self):
        if not shutil.which('strace'):
            self.results['strace'] = None
            return
        print('== system calls: strace -f -c of 200 MiB and 2 MiB runs', flush=True)
        small, large = 1, LIMIT_MESSAGE
        span = FEEDER_MIB[large - 1] - FEEDER_MIB[small - 1]
        table = {}
        for tls in (False, True):
            for tool in ('copy', 'velkox'):
                got = {}
                for message in (small, large):
                    argv, path = self.reader(tool, tls, message)
                    got[message] = self.strace_counts(argv)
                    if path and digest(path) != self.expected[message][tool]:
                        raise SystemExit('strace run of %s wrote other bytes' % tool)
                names = set(got[small]) | set(got[large])
                table[(tool, tls)] = {n: (got[large].get(n, 0) - got[small].get(n, 0)) / span
                                      for n in names}
        self.results['strace'] = table

    def perf_state(self):
        """'full', 'software' (no hardware counters, e.g. in a VM), or None."""
        if not shutil.which('perf'):
            return None
        probe = subprocess.run(['perf', 'stat', '-e', 'instructions', 'true'],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if probe.returncode == 0 and '<not supported>' not in probe.stdout and \
                'instructions' in probe.stdout:
            return 'full'
        probe = subprocess.run(['perf', 'stat', '-e', 'task-clock', 'true'],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return 'software' if probe.returncode == 0 else None

    def perf_stat(self, argv, events):
        out = os.path.join(self.work, 'perf-stat.out')
        run(['perf', 'stat', '-x', ';', '-o', out, '-e', ','.join(events), '--', *argv],
            self.env, check_elapsed=False)
        values = {}
        with open(out) as f:
            for line in f:
                parts = line.strip().split(';')
                if len(parts) > 3 and parts[2] in events:
                    try:
                        values[parts[2]] = float(parts[0])
                    except ValueError:
                        values[parts[2]] = None
        return values

    def measure_perf(self):
        state = self.perf_state()
        self.results['perf'] = state
        if not state:
            return
        names = set()
        for counts in (self.results.get('strace') or {}).values():
            names |= {n for n, v in counts.items() if v >= 0.05}
        names.add('poll')
        listed = subprocess.run(['perf', 'list', 'tracepoint'], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True).stdout
        syscalls = sorted(n for n in names if 'syscalls:sys_enter_%s ' % n in listed)
        events = ['task-clock', 'duration_time', 'context-switches', 'page-faults',
                  'raw_syscalls:sys_enter'] + \
            ['syscalls:sys_enter_' + n for n in syscalls]
        if state == 'full':
            events += ['instructions', 'cycles']
        print('== perf stat (%s counters) of 200 MiB and 2 MiB runs; perf record of 200 MiB'
              % state, flush=True)
        small, large = 1, LIMIT_MESSAGE
        span = FEEDER_MIB[large - 1] - FEEDER_MIB[small - 1]
        stats, profiles, busy = {}, {}, {}
        for tls in (False, True):
            for tool in ('copy', 'velkox'):
                got = {m: self.perf_stat(self.reader(tool, tls, m)[0], events) for m in (small, large)}
                stats[(tool, tls)] = {e: (got[large][e] - got[small][e]) / span
                                      for e in got[large] if got[large][e] is not None
                                      and got[small].get(e) is not None}
                busy[(tool, tls)] = got[large]['task-clock'] / (got[large]['duration_time'] / 1e6)
                profiles[(tool, tls)] = self.perf_record(self.reader(tool, tls, large)[0])
        self.results['perf stat'] = (events, stats, busy)
        self.results['perf record'] = profiles

    def perf_record(self, argv, top=12):
        """The run's CPU samples: shares per program or library, then the top symbols."""
        data = os.path.join(self.work, 'perf.data')
        run(['perf', 'record', '-q', '-e', 'cpu-clock', '-F', '4000', '-o', data, '--', *argv],
            self.env, check_elapsed=False)
        lines = {}
        for sort, count in (('dso', 6), ('dso,symbol', top)):
            report = subprocess.run(['perf', 'report', '-i', data, '--no-children', '--sort', sort,
                                     '--stdio'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True).stdout
            found = [re.sub(r'\s+', ' ', line.strip()) for line in report.splitlines()
                     if re.match(r'\s*\d+\.\d+%', line)]
            lines[sort] = [re.sub(r'( -)+$', '', line) for line in found[:count]]
        os.unlink(data)
        return lines

    # ----- 3. memory --------------------------------------------------------------------------
    def peak_rss(self, argv):
        """KiB, from /usr/bin/time %M."""
        time_out = os.path.join(self.work, 'time.out')
        proc = subprocess.run(['/usr/bin/time', '-o', time_out, '-f', '%M'] + argv, env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=300)
        if proc.returncode != 0:
            raise RuntimeError('%s failed: %s' % (argv[:8], proc.stderr))
        with open(time_out) as f:
            return int(f.read().split()[-1])

    def measure_memory(self):
        print('== peak memory of regina, from the feeder', flush=True)
        path = self.out['velkox']
        plain, tls = self.plain_feeder.port, self.tls_feeder.port
        ca = self.certs.ca_file
        rows = [('login only', self.velkox(plain, 'noop', 1)),
                ('%d MiB message into a file' % FEEDER_MIB[1], self.velkox(plain, 'get', 2, 0, path)),
                ('%d MiB message into a file' % FEEDER_MIB[2], self.velkox(plain, 'get', 3, 0, path)),
                ('%d MiB message into a file over TLS' % FEEDER_MIB[2],
                 self.velkox(tls, 'get', 3, 0, path, ca))]
        self.results['memory'] = [(label, self.peak_rss(argv)) for label, argv in rows]
        if os.path.exists(path):
            os.unlink(path)

    # ----- 4. scaling ----------------------------------------------------------------------------
    def measure_small_scaling(self):
        most = SMALL_COUNTS[-1]
        users = {count: ('box%d' % count, 'secret') for count in SMALL_COUNTS}
        print('== scaling: mailboxes of %s messages of about 4 KB in a throwaway Dovecot'
              % ', '.join(map(str, SMALL_COUNTS)), flush=True)
        hasher = hashlib.sha256()
        expected = {}
        path = os.path.join(self.shm, 'mailbox')
        # sized names: otherwise each session reads every file for its size first
        # (1.3 s for 20,000 messages here), which would weigh on every run
        server = Dovecot(users=dict(users.values()), lifetime=3600, sized_names=True)
        try:
            for n, message in enumerate(mailgen.small_messages(most), 1):
                for count, (user, _) in users.items():
                    if n <= count:
                        server.add_messages([message], user)
                hasher.update(mailgen.SEPARATOR + pop3_view(message))
                if n in SMALL_COUNTS:
                    expected[n] = hasher.copy().hexdigest()
        except BaseException:
            server.cleanup()
            raise
        repeats = {SMALL_COUNTS[0]: self.rounds, SMALL_COUNTS[1]: 3, SMALL_COUNTS[2]: 1}
        times = {count: [] for count in SMALL_COUNTS}
        with server:
            argv = lambda count, *work: [  # noqa: E731
                REGINA, os.path.join(HERE, 'velkox_client.rexx'), server.host, str(server.port),
                *users[count], *map(str, work)]
            print('== scaling: Dovecot on port %d; a first session of each mailbox (Dovecot '
                  'builds its index), then %s runs' % (server.port, ', '.join(
                      '%d of %d messages' % (r, c) for c, r in repeats.items())), flush=True)
            for count in SMALL_COUNTS:
                run(argv(count, 'noop', 1), self.env)
            for count in SMALL_COUNTS:
                for _ in range(repeats[count]):
                    if os.path.exists(path):
                        os.unlink(path)
                    times[count].append(run(argv(count, 'append', 1, count, path), self.env))
                    if digest(path) != expected[count]:
                        raise SystemExit('scaling: velkox wrote another mailbox for %d messages'
                                         % count)
            os.unlink(path)
        self.results['small scaling'] = times

    def measure_all(self):
        started = time.monotonic()
        self.results['load'] = [os.getloadavg()[0]]
        try:
            self.start_feeders()
            self.measure_limit()
            self.measure_syscalls()
            self.measure_perf()
            self.measure_memory()
        finally:
            self.stop_feeders()
        self.measure_small_scaling()
        self.results['seconds'] = time.monotonic() - started
        self.results['load'].append(os.getloadavg()[0])
        return self.results


# ----- the report -----------------------------------------------------------------------------
def growth(points, unit, scale, unit_name, digits):
    """A sentence on how time grows over (work, seconds) points, smallest work first:
    linear when the time per unit stays within 25 % (single figures on a busy machine
    move by 10 to 20 %), no worse than linear when at the most work it is within 10 % of
    its lowest (a fixed cost per run spread over more work), faster than linear
    otherwise."""
    per = [t / x for x, t in points]
    span = points[-1][0] / points[0][0]
    (x1, t1), (x2, t2) = points[-2], points[-1]
    detail = 'per %s: %s; from the middle to the most work, %.*f %s per added %s' % (
        unit, ', '.join('%.*f %s' % (digits, p * scale, unit_name) for p in per), digits,
        (t2 - t1) / (x2 - x1) * scale, unit_name, unit)
    if max(per) <= 1.25 * min(per):
        verdict = 'linear: the time per %s stays within %.0f %% over %.0f times the work' % (
            unit, (max(per) / min(per) - 1) * 100, span)
    elif per[-1] <= 1.1 * min(per):
        verdict = 'no worse than linear: at the most work the time per %s is within %.0f %% ' \
                  'of its lowest' % (unit, (per[-1] / min(per) - 1) * 100)
    else:
        verdict = 'FASTER THAN LINEAR: the time per %s at the most work is %.2f times its ' \
                  'lowest' % (unit, per[-1] / min(per))
    return '%s (%s)' % (verdict, detail)


def report(results, reps):
    out = []
    say = out.append
    all_times, all_feeder_cpu, all_reader_cpu = results['limit']
    mib = FEEDER_MIB[LIMIT_MESSAGE - 1]
    times = {job[:2]: v for job, v in all_times.items() if job[2] == LIMIT_MESSAGE}
    feeder_cpu = {job[:2]: v for job, v in all_feeder_cpu.items() if job[2] == LIMIT_MESSAGE}
    rounds = len(next(iter(times.values())))
    say('Limit: one %d MiB message (a reply of %.1f MiB) from bench/feeder, into a file in '
        '/dev/shm (feeder alone: into /dev/null); time from RETR to the file closed, median of '
        '%d rounds, every output checked; MiB/s counts the %d MiB' % (
            mib, results['reply size'] / 2**20, rounds, mib))
    say('')
    say('| reader | plain, median | best | MiB/s | TLS, median | best | MiB/s | feeder CPU per run, '
        'plain / TLS |')
    say('|---|---:|---:|---:|---:|---:|---:|---:|')
    labels = {'feeder': 'feeder alone (bare reader, 1 MiB reads, /dev/null)',
              'copy': 'copy loop (64 KiB reads + write)',
              'velkox': 'velkox (VelkoSendCommandNoWait + VelkoGetFile)'}
    med = {job: statistics.median(v) for job, v in times.items()}
    best = {job: min(v) for job, v in times.items()}
    for tool in ('feeder', 'copy', 'velkox'):
        p, t = (tool, False), (tool, True)
        say('| %s | %s | %s | %.0f | %s | %s | %.0f | %s / %s |' % (
            labels[tool], ms(med[p]), ms(best[p]), mib / med[p], ms(med[t]), ms(best[t]),
            mib / med[t], ms(statistics.mean(feeder_cpu[p])), ms(statistics.mean(feeder_cpu[t]))))
    for a, b, label in (('velkox', 'copy', 'velkox / copy loop'),
                        ('copy', 'feeder', 'copy loop / feeder alone')):
        say('| %s | %.2f | %.2f | | %.2f | %.2f | | |' % (
            label, med[(a, False)] / med[(b, False)], best[(a, False)] / best[(b, False)],
            med[(a, True)] / med[(b, True)], best[(a, True)] / best[(b, True)]))
    # Runs next to each other share the machine's state: the median of each round's own
    # ratio moves less than the ratio of the medians when the machine's load changes.
    paired = {tls: statistics.median(v / c for v, c in zip(times[('velkox', tls)],
                                                           times[('copy', tls)]))
              for tls in (False, True)}
    say('| velkox / copy loop, median of the rounds\' own ratios | %.2f | | | %.2f | | | |'
        % (paired[False], paired[True]))
    say('')
    cpu = {job: statistics.median(v) for job, v in all_reader_cpu.items()}
    span = FEEDER_MIB[LIMIT_MESSAGE - 1] - FEEDER_MIB[0]
    say('CPU time of the reader process (user + system, as the kernel accounts it for the '
        'finished process), median of the same rounds; per MiB: the %d MiB runs minus the '
        '%d MiB runs (start-up and login drop out), divided by %d' % (mib, FEEDER_MIB[0], span))
    say('')
    say('| reader | plain, CPU per %d MiB run | CPU per MiB | TLS, CPU per %d MiB run | '
        'CPU per MiB |' % (mib, mib))
    say('|---|---:|---:|---:|---:|')
    per_mib = {}
    for tool in ('feeder', 'copy', 'velkox'):
        cells = []
        for tls in (False, True):
            cells.append(ms(cpu[(tool, tls, LIMIT_MESSAGE)]))
            if (tool, tls, 1) in cpu:
                per_mib[(tool, tls)] = (cpu[(tool, tls, LIMIT_MESSAGE)] - cpu[(tool, tls, 1)]) / span
                cells.append('%.2f ms' % (per_mib[(tool, tls)] * 1000))
            else:
                cells.append('')
        say('| %s | %s |' % (labels[tool], ' | '.join(cells)))
    say('| velkox / copy loop | %.2f | %.2f | %.2f | %.2f |' % (
        cpu[('velkox', False, LIMIT_MESSAGE)] / cpu[('copy', False, LIMIT_MESSAGE)],
        per_mib[('velkox', False)] / per_mib[('copy', False)],
        cpu[('velkox', True, LIMIT_MESSAGE)] / cpu[('copy', True, LIMIT_MESSAGE)],
        per_mib[('velkox', True)] / per_mib[('copy', True)]))
    say('')
    say('All runs (ms): ' + '; '.join('%s %s: %s' % (tool, 'TLS' if tls else 'plain',
                                                     ' '.join('%.0f' % (t * 1000) for t in v))
                                      for (tool, tls), v in times.items()))
    say('')

    strace = results.get('strace')
    if strace:
        say('System calls per MiB (strace -f -c; a 200 MiB run minus a 2 MiB run, divided by 198):')
        say('')
        names = sorted({n for counts in strace.values() for n, v in counts.items() if v >= 0.05}
                       | {'poll'},
                       key=lambda n: -max(c.get(n, 0) for c in strace.values()))
        cols = [('copy', False), ('velkox', False), ('copy', True), ('velkox', True)]
        say('| system call | copy loop, plain | velkox, plain | copy loop, TLS | velkox, TLS |')
        say('|---|---:|---:|---:|---:|')
        for n in names:
            say('| %s | %s |' % (n, ' | '.join('%.1f' % strace[c].get(n, 0) for c in cols)))
        say('| all | %s |' % ' | '.join('%.1f' % sum(strace[c].values()) for c in cols))
        say('')
    else:
        say('System calls: strace is not installed, not counted.')
        say('')

    state = results.get('perf')
    if not state:
        say('perf: not available here (perf stat -e task-clock fails), not measured.')
    else:
        events, stats, busy = results['perf stat']
        if state == 'software':
            say('perf stat per MiB (200 MiB run minus 2 MiB run, divided by 198). Hardware '
                'counters are not available on this machine (`perf stat -e instructions` says '
                '<not supported>: a virtual machine), so only software counters and syscall '
                'tracepoints:')
        else:
            say('perf stat per MiB (200 MiB run minus 2 MiB run, divided by 198):')
        say('')
        cols = [('copy', False), ('velkox', False), ('copy', True), ('velkox', True)]
        say('| event per MiB | copy loop, plain | velkox, plain | copy loop, TLS | velkox, TLS |')
        say('|---|---:|---:|---:|---:|')
        for e in events:
            if e == 'duration_time' or not all(e in stats[c] for c in cols):
                continue
            label = e.replace('syscalls:sys_enter_', '').replace('raw_syscalls:sys_enter',
                                                                  'all system calls')
            if e == 'task-clock':
                label = 'CPU time (task-clock, ms)'
            say('| %s | %s |' % (label, ' | '.join('%.2f' % stats[c][e] for c in cols)))
        say('| CPUs busy during the whole 200 MiB run (task-clock / wall time) | %s |'
            % ' | '.join('%.2f' % busy[c] for c in cols))
        say('')
        say('perf record -e cpu-clock, one 200 MiB run each: the shares of the programs and '
            'libraries, then the top symbols (samples land where interrupts are enabled '
            'again, so _raw_spin_unlock_irq* stand for work done with interrupts off):')
        say('')
        for (tool, tls), lines in results['perf record'].items():
            say('%s, %s: %s' % ('velkox' if tool == 'velkox' else 'copy loop',
                                'TLS' if tls else 'plain', '; '.join(lines['dso'])))
            say('```')
            out.extend(lines['dso,symbol'])
            say('```')
    say('')

    say('Peak resident memory of the regina process (VmHWM, /usr/bin/time %M), from the feeder')
    say('')
    say('| run | peak RSS |')
    say('|---|---:|')
    for label, kib in results['memory']:
        say('| %s | %d KiB |' % (label, kib))
    say('')

    say('Scaling with the size of one message (plain, from the feeder, into /dev/shm; median of '
        '%d, the same rounds as the limit)' % rounds)
    say('')
    say('| message | velkox | per MiB | x previous | copy loop | per MiB | velkox / copy |')
    say('|---|---:|---:|---:|---:|---:|---:|')
    prev = None
    points = {'velkox': [], 'copy': []}
    for m, size in enumerate(FEEDER_MIB, 1):
        v = statistics.median(all_times[('velkox', False, m)])
        c = statistics.median(all_times[('copy', False, m)])
        points['velkox'].append((size, v))
        points['copy'].append((size, c))
        say('| %d MiB | %s | %.2f ms | %s | %s | %.2f ms | %.2f |' % (
            size, ms(v), v * 1000 / size, 'x %.1f' % (v / prev) if prev else '', ms(c),
            c * 1000 / size, v / c))
        prev = v
    say('')
    for tool in ('velkox', 'copy'):
        say('- %s: %s' % ('velkox' if tool == 'velkox' else 'copy loop',
                          growth(points[tool], 'MiB', 1000, 'ms', 2)))
    say('')

    small = results['small scaling']
    say('Scaling with the number of messages (velkox retrieving every message of a Dovecot '
        'mailbox of N messages of about 4 KB, each mailbox its own user, appended into one '
        'mailbox file in /dev/shm; the time velkox_client.rexx prints, from after login to the '
        'last message written; median of %s runs)' % ', '.join('%d' % len(small[c])
                                                              for c in SMALL_COUNTS))
    say('')
    say('| messages | velkox | per message | x previous |')
    say('|---|---:|---:|---:|')
    prev = None
    pts = []
    for count in SMALL_COUNTS:
        t = statistics.median(small[count])
        pts.append((count, t))
        say('| %d | %s | %.1f µs | %s |' % (count, ms(t), t * 1e6 / count,
                                            'x %.1f' % (t / prev) if prev else ''))
        prev = t
    say('')
    say('- velkox: ' + growth(pts, 'message', 1e6, 'µs', 1))
    say('')
    say('limit and scaling took %.0f s; load average (1 minute) %.1f when they began, %.1f at '
        'the end' % (results['seconds'], *results['load']))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True, help='folder holding libvelkox.so')
    parser.add_argument('--copy-loop', required=True, help='the built copy_loop program')
    parser.add_argument('--feeder', required=True, help='the built feeder program')
    parser.add_argument('--reps', type=int, default=5)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.build, 'libvelkox.so')):
        raise SystemExit('no libvelkox.so in ' + args.build)
    work = tempfile.mkdtemp(prefix='velkox-bench-')
    limit = Limit(args.build, args.copy_loop, args.feeder, args.reps, work)
    try:
        results = limit.measure_all()
    finally:
        limit.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    print()
    cpu = next((line.split(':', 1)[1].strip() for line in open('/proc/cpuinfo')
                if line.startswith('model name')), '?')
    print('velkox benchmark, limit and scaling, %s, %d cores (%s), %s' % (
        time.strftime('%Y-%m-%d'), os.cpu_count(), cpu, os.uname().release))
    print()
    print('\n'.join(report(results, args.reps)))


if __name__ == '__main__':
    main()
