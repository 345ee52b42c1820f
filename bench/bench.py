#!/usr/bin/env python3
"""The velkox benchmark (run it through bench/run.sh, which builds what it needs).

1. Against a throwaway Dovecot holding 1,000 messages of about 4 KB (with lines that
   need dot-stuffing) and one of 20 MiB, times three workloads through velkox (a REXX
   script), Python's poplib and curl: (a) 1,000 NOOPs, (b) the 1,000 small messages
   into one mailbox file, (c) the 20 MiB message into a file. Every run is a fresh
   process; a tool's time for a workload is the median wall time of its runs minus
   the median of the same tool's baseline run (start, log in, one NOOP, log out), so
   that interpreter start and login do not count. All three must write the same bytes.
   (b) and (c) run over TLS as well, on Dovecot's POP3S port with the server verified
   against a test CA: velkox with VelkoOption SECURITY TLS and CAFILE, poplib's
   POP3_SSL, curl's pop3s:// with --cacert; each with its own TLS baseline run, and
   velkox's peak memory over TLS.
2. The limit, system calls, peak memory and scaling: bench/limit.py (the C++ feeder
   bench/feeder.cpp against velkox, the copy loop and a bare reader, plain and TLS;
   strace and perf; 2, 20, 200 MiB and 1,000, 10,000, 100,000 messages).
3. UIDL of 10,000 messages on a Dovecot of its own: velkox's VelkoSendCommandLines
   into a stem against poplib's uidl(), the time of the command that each client
   prints (median of at least 9 runs); both must get the same listing. Then the same
   listing from a peer that sends it at once, which leaves only the clients' cost.

    bench.py --build DIR --copy-loop PROGRAM --feeder PROGRAM [--reps N]
"""

import argparse
import os
import platform as host_platform
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'support'))
import limit  # noqa: E402
import mailgen  # noqa: E402
from certs import make_certs  # noqa: E402
from dovecot import Dovecot, pop3_view  # noqa: E402
from peer import HOST as peer_host, Peer, pop3_login, read_line, send  # noqa: E402

USER, PASSWORD = 'alice', 'secret'
SMALL_COUNT = 1000
NOOPS = 1000
LARGE_MIB = 20
UIDL_COUNT = 10000
REGINA = '/usr/bin/regina'


class Bench:
    def __init__(self, build, copy_loop, reps, work):
        self.build = os.path.abspath(build)
        self.copy_loop = os.path.abspath(copy_loop)
        self.reps = reps
        self.work = work
        self.env = dict(os.environ, REGINA_ADDON_DIR=self.build)

    # ----- running one process ------------------------------------------------------
    def run(self, argv, stdout=None, check_elapsed=False):
        """Runs argv, returns (wall seconds, printed 'elapsed' seconds or None)."""
        out_file = open(stdout, 'wb') if stdout else subprocess.PIPE
        try:
            start = time.perf_counter()
            proc = subprocess.run(argv, stdout=out_file, stderr=subprocess.PIPE, env=self.env,
                                  stdin=subprocess.DEVNULL, timeout=300)
            wall = time.perf_counter() - start
        finally:
            if stdout:
                out_file.close()
        if proc.returncode != 0:
            raise RuntimeError('%s failed (%d): %s %s' % (
                argv[:6], proc.returncode, proc.stdout if not stdout else b'', proc.stderr))
        elapsed = None
        if not stdout:
            for line in proc.stdout.decode(errors='replace').splitlines():
                if line.startswith('elapsed '):
                    elapsed = float(line.split()[1])
        if check_elapsed and elapsed is None:
            raise RuntimeError('%s printed no elapsed time: %r' % (argv[:6], proc.stdout))
        return wall, elapsed

    def velkox(self, host, port, *work, ca_file=None):
        tls = ['tls=' + ca_file] if ca_file else []
        return [REGINA, os.path.join(HERE, 'velkox_client.rexx'), *tls, host, str(port), USER,
                PASSWORD, *map(str, work)]

    def poplib(self, host, port, *work, ca_file=None):
        tls = ['--tls', ca_file] if ca_file else []
        return [sys.executable, os.path.join(HERE, 'poplib_client.py'), *tls, host, str(port),
                USER, PASSWORD, *map(str, work)]

    # ----- 1. the three tools on Dovecot --------------------------------------------
    def tools(self, server, ca_file):
        """The jobs of every workload: plain ones on the POP3 port, '... tls' ones on the
        POP3S port."""
        table = self.jobs(server.host, server.port, None)
        over_tls = self.jobs(server.host, server.tls_port, ca_file)
        for workload in ('baseline', 'small', 'large'):
            table[workload + ' tls'] = over_tls[workload]
        return table

    def jobs(self, host, port, ca_file):
        scheme = 'pop3s' if ca_file else 'pop3'
        url = '%s://%s:%s@%s:%d/' % (scheme, USER, PASSWORD, host, port)
        path = os.path.join(self.work, 'out')
        noop_config = os.path.join(self.work, 'noop.%s.curl' % scheme)
        with open(noop_config, 'w') as f:
            f.write(''.join('url = "%s"\n' % url for _ in range(NOOPS + 1)))
        small_config = os.path.join(self.work, 'small.%s.curl' % scheme)
        with open(small_config, 'w') as f:
            f.write(''.join('url = "%s%d"\n' % (url, n) for n in range(1, SMALL_COUNT + 1)))
        big = SMALL_COUNT + 1
        sep = mailgen.SEPARATOR.decode('latin-1')
        curl = ['curl', '-s', '-S'] + (['--cacert', ca_file] if ca_file else [])
        velkox = lambda *work: self.velkox(host, port, *work, ca_file=ca_file)  # noqa: E731
        poplib = lambda *work: self.poplib(host, port, *work, ca_file=ca_file)  # noqa: E731
        # Each workload: tool -> (argv, file the run writes, stdout target, fix-up of bytes).
        # curl has no append-with-separator; --write-out writes the separator after each
        # message, so its output is the mailbox with the first separator moved to the end.
        moved_separator = lambda data: mailgen.SEPARATOR + data[:-len(mailgen.SEPARATOR)]  # noqa: E731
        return {
            'baseline': {
                'velkox': (velkox('noop', 1), None, None, None),
                'poplib': (poplib('noop', 1), None, None, None),
                'curl': (curl + ['-I', '-X', 'NOOP', url], None, None, None),
            },
            'noop': {
                'velkox': (velkox('noop', NOOPS + 1), None, None, None),
                'poplib': (poplib('noop', NOOPS + 1), None, None, None),
                'curl': (curl + ['-I', '-X', 'NOOP', '-K', noop_config], None, None, None),
            },
            'small': {
                'velkox': (velkox('append', 1, SMALL_COUNT, path), path, None, None),
                'poplib': (poplib('append', 1, SMALL_COUNT, path), path, None, None),
                'curl': (curl + ['-K', small_config, '-w', sep], path, path, moved_separator),
            },
            'large': {
                'velkox': (velkox('get', big, 0, path), path, None, None),
                'poplib': (poplib('get', big, 0, path), path, None, None),
                'curl': (curl + ['-o', path, url + str(big)], path, None, None),
            },
        }

    def measure_tools(self):
        print('== generating %d messages of about 4 KB and one of %d MiB' % (SMALL_COUNT, LARGE_MIB),
              flush=True)
        small = [mailgen.small_message(n) for n in range(1, SMALL_COUNT + 1)]
        large = mailgen.large_message(LARGE_MIB << 20)
        expected = {
            'small': b''.join(mailgen.SEPARATOR + pop3_view(m) for m in small),
            'large': pop3_view(large),
        }
        expected['small tls'], expected['large tls'] = expected['small'], expected['large']
        certs_dir = os.path.join(self.work, 'certs')
        os.mkdir(certs_dir)
        certs = make_certs(certs_dir)
        with Dovecot(users={USER: PASSWORD}, lifetime=1800, tls=certs.good.pair) as server:
            for m in small:
                server.add_message(m)
            server.add_message(large)
            del large
            table = self.tools(server, certs.ca_file)
            print('== Dovecot on %s, POP3 port %d, POP3S port %d; warm-up run of every tool and '
                  'workload, checking bytes' % (server.host, server.port, server.tls_port),
                  flush=True)
            for workload, runs in table.items():
                for tool, job in runs.items():
                    self.run_once(job, expected.get(workload), '%s/%s' % (tool, workload))
            walls = {(w, t): [] for w in table for t in table[w]}
            for rep in range(self.reps):
                print('== repetition %d of %d' % (rep + 1, self.reps), flush=True)
                for workload, runs in table.items():
                    for tool, job in runs.items():
                        walls[(workload, tool)].append(self.run_once(job, None, None))
            memory = self.tls_memory(server, certs.ca_file)
            session = self.tls_session(server, certs.ca_file)
        return walls, memory, session

    def tls_session(self, server, ca_file):
        """What Dovecot's POP3S port negotiates with a verifying client: version, cipher."""
        context = ssl.create_default_context(cafile=ca_file)
        with socket.create_connection((server.host, server.tls_port), timeout=30) as raw:
            with context.wrap_socket(raw, server_hostname=server.host) as tls:
                return '%s, %s' % (tls.version(), tls.cipher()[0])

    def tls_memory(self, server, ca_file):
        """Peak RSS of the regina process over TLS from Dovecot: login only, 20 MiB."""
        path = os.path.join(self.work, 'memory')
        memory = {}
        for label, work in (('login only, TLS', ('noop', 1, 0)),
                            ('%d MiB message into a file over TLS' % LARGE_MIB,
                             ('get', SMALL_COUNT + 1, 0, path))):
            memory[label] = self.peak_rss(self.velkox(server.host, server.tls_port, *work,
                                                      ca_file=ca_file))
        if os.path.exists(path):
            os.unlink(path)
        return memory

    def peak_rss(self, argv):
        """KiB, from /usr/bin/time %M."""
        time_out = os.path.join(self.work, 'time.out')
        self.run(['/usr/bin/time', '-o', time_out, '-f', '%M'] + argv)
        with open(time_out) as f:
            return int(f.read().split()[-1])

    def run_once(self, job, expected, label):
        argv, path, stdout, fix = job
        if path and os.path.exists(path):
            os.unlink(path)
        wall, _ = self.run(argv, stdout=stdout)
        if expected is not None:
            with open(path, 'rb') as f:
                data = f.read()
            if fix:
                data = fix(data)
            if data != expected:
                where = next((i for i, (a, b) in enumerate(zip(data, expected)) if a != b),
                             min(len(data), len(expected)))
                raise SystemExit('%s wrote other bytes than expected (%d vs %d bytes, first '
                                 'difference at %d)' % (label, len(data), len(expected), where))
            print('   %-14s %10d bytes, as expected' % (label, len(data)), flush=True)
        return wall

    # ----- 3. UIDL into a stem ----------------------------------------------------------
    def measure_uidl(self):
        print('== UIDL: Dovecot with %d messages' % UIDL_COUNT, flush=True)
        with Dovecot(users={USER: PASSWORD}, lifetime=900) as server:
            server.add_messages(b'Subject: uidl %d\r\n\r\nbody %d\r\n' % (n, n)
                                for n in range(1, UIDL_COUNT + 1))
            on_dovecot, listing = self.time_uidl(server.host, server.port)
        # The same listing from a peer that sends it at once: the clients' own cost.
        print('== UIDL: the same listing from a peer that holds it in memory', flush=True)
        reply = b'+OK\r\n' + listing.replace(b'\n', b'\r\n') + b'.\r\n'
        script = pop3_login() + [read_line(), send(reply), read_line(), send(b'+OK bye\r\n')]
        peer = Peer(*[script] * (2 * (max(self.reps, 9) + 2)), lifetime=600)
        try:
            from_memory, _ = self.time_uidl(peer_host, peer.port)
        finally:
            peer.stop()
        return on_dovecot, from_memory

    def time_uidl(self, host, port):
        """Both clients' UIDL on host:port: two warm-up rounds (the first checks that
        both got the same UIDL_COUNT lines), then at least nine more (the runs are short
        and the server's time varies), every other round in the other order. Gives the
        times and the listing."""
        paths = {t: os.path.join(self.work, 'uidl.' + t) for t in ('velkox', 'poplib')}
        argv = {'velkox': self.velkox(host, port, 'uidl', 1, 0, paths['velkox']),
                'poplib': self.poplib(host, port, 'uidl', 1, 0, paths['poplib'])}
        times = {'velkox': [], 'poplib': []}
        for round_ in range(max(self.reps, 9) + 2):
            for tool in ('velkox', 'poplib') if round_ % 2 == 0 else ('poplib', 'velkox'):
                if os.path.exists(paths[tool]):
                    os.unlink(paths[tool])     # the REXX client appends its lines
                _, elapsed = self.run(argv[tool], check_elapsed=True)
                if round_ >= 2:
                    times[tool].append(elapsed)
            if round_ == 0:
                listings = {}
                for tool, path in paths.items():
                    with open(path, 'rb') as f:
                        listings[tool] = f.read()
                    if listings[tool].count(b'\n') != UIDL_COUNT:
                        raise SystemExit('uidl: %s got %d lines, not %d'
                                         % (tool, listings[tool].count(b'\n'), UIDL_COUNT))
                if listings['velkox'] != listings['poplib']:
                    raise SystemExit('uidl: velkox and poplib got other listings')
        return times, listings['velkox']


def print_uidl(on_dovecot, from_memory):
    print('UIDL of %d messages: time from sending UIDL to the listing in the client\'s '
          'variables (a stem, a list), median of %d' % (UIDL_COUNT, len(on_dovecot['velkox'])))
    print('| server | velkox (VelkoSendCommandLines) | poplib (uidl()) | velkox / poplib |')
    print('|---|---:|---:|---:|')
    for label, times in (('Dovecot', on_dovecot),
                         ('a peer that sends the listing at once (the clients\' own cost)',
                          from_memory)):
        v, p = statistics.median(times['velkox']), statistics.median(times['poplib'])
        print('| %s | %s | %s | %.2f |' % (label, fmt(v).strip(), fmt(p).strip(), v / p))
    print()


def fmt(seconds):
    return '%9.1f ms' % (seconds * 1000)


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
    started = time.monotonic()
    try:
        bench = Bench(args.build, args.copy_loop, args.reps, work)
        walls, tls_memory, tls_session = bench.measure_tools()
        limits = limit.Limit(args.build, args.copy_loop, args.feeder, args.reps, work)
        try:
            limit_results = limits.measure_all()
        finally:
            limits.cleanup()
        uidl_dovecot, uidl_memory = bench.measure_uidl()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in walls.items()}
    tools = ('velkox', 'poplib', 'curl')
    names = {'noop': '(a) %d NOOPs' % NOOPS,
             'small': '(b) %d messages of ~4 KB, one mailbox' % SMALL_COUNT,
             'large': '(c) one %d MiB message' % LARGE_MIB}
    names['small tls'] = names['small'] + ', TLS'
    names['large tls'] = names['large'] + ', TLS'
    cpu = next((line.split(':', 1)[1].strip() for line in open('/proc/cpuinfo')
                if line.startswith('model name')), host_platform.processor())
    print()
    print('velkox benchmark, %s, %d cores (%s), %s, median of %d runs'
          % (time.strftime('%Y-%m-%d'), os.cpu_count(), cpu, host_platform.release(), args.reps))
    print()
    print('Times: median wall time of a fresh process minus the median of the same tool\'s '
          'baseline run (login, one NOOP, logout).')
    print('| workload | velkox | poplib | curl | velkox / poplib | velkox / curl |')
    print('|---|---:|---:|---:|---:|---:|')
    for w, base in (('noop', 'baseline'), ('small', 'baseline'), ('large', 'baseline'),
                    ('small tls', 'baseline tls'), ('large tls', 'baseline tls')):
        net = {t: med[(w, t)] - med[(base, t)] for t in tools}
        print('| %s | %s | %s | %s | %.2f | %.2f |' % (
            names[w], *(fmt(net[t]).strip() for t in tools),
            net['velkox'] / net['poplib'], net['velkox'] / net['curl']))
    print('| baseline run (not subtracted above) | %s | %s | %s | | |'
          % tuple(fmt(med[('baseline', t)]).strip() for t in tools))
    print('| baseline run over TLS (subtracted from the TLS rows) | %s | %s | %s | | |'
          % tuple(fmt(med[('baseline tls', t)]).strip() for t in tools))
    print()
    print('TLS rows: Dovecot\'s POP3S port (%s), the server verified against a test CA '
          '(velkox CAFILE, poplib POP3_SSL with create_default_context(cafile=...), '
          'curl pop3s:// --cacert). The cost of TLS, each tool against itself:' % tls_session)
    print('| workload | velkox TLS / plain | poplib TLS / plain | curl TLS / plain |')
    print('|---|---:|---:|---:|')
    for w in ('small', 'large'):
        ratio = {t: (med[(w + ' tls', t)] - med[('baseline tls', t)])
                 / (med[(w, t)] - med[('baseline', t)]) for t in tools}
        print('| %s | %.2f | %.2f | %.2f |' % (names[w], *(ratio[t] for t in tools)))
    print()
    print('Peak resident memory of the regina process over TLS from Dovecot (VmHWM, '
          '/usr/bin/time %M)')
    print('| run | peak RSS |')
    print('|---|---:|')
    for label, kib in tls_memory.items():
        print('| %s | %d KiB |' % (label, kib))
    print()
    print('\n'.join(limit.report(limit_results, args.reps)))
    print()
    print_uidl(uidl_dovecot, uidl_memory)
    print('all tools wrote the expected bytes; bench took %.0f s' % (time.monotonic() - started))


if __name__ == '__main__':
    main()
