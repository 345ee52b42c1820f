#!/usr/bin/env python3
"""The figures of scripts/reliability.sh: reads what a stage left and writes its JSON,
and writes docs/reliability.md from the JSON of every stage.

    reliability_report.py fuzz LOG_FOLDER CORPUS_FOLDER SECONDS PARALLEL OUT.json
    reliability_report.py valgrind LOG_FOLDER CTEST_LOG OUT.json
    reliability_report.py page RESULTS_FOLDER PAGE.md

fuzz and valgrind exit 1 when the stage failed (a crash, a memcheck finding, a
failed test); the JSON is written either way.
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests',
                                'support'))
from figures import machine, now, write_figures  # noqa: E402
import memcheck  # noqa: E402

STAGES = ('fuzz', 'valgrind', 'soak', 'concurrency')


def fuzz(logs, corpus_root, seconds, parallel, out):
    targets = []
    failed = False
    crashes = sorted(os.listdir(os.path.join(logs, 'crashes')))
    for name in sorted(os.listdir(logs)):
        if not name.endswith('.log'):
            continue
        target = name[:-4]
        with open(os.path.join(logs, name), errors='replace') as f:
            text = f.read()
        stats = dict(re.findall(r'^stat::(\w+):\s*(\d+)', text, re.M))
        done = re.findall(r'^#(\d+)\s+DONE\s+cov: (\d+) ft: (\d+) corp: (\d+)/(\S+)', text, re.M)
        started = re.search(r'INITED cov: (\d+) ft: (\d+) corp: (\d+)', text)
        own_crashes = [c for c in crashes if c.startswith(target + '-')]
        corpus = os.path.join(corpus_root, target)
        entry = {
            'target': target,
            'seconds': int(seconds),
            'executions': int(stats.get('number_of_executed_units', 0)),
            'executions_per_second': int(stats.get('average_exec_per_sec', 0)),
            'new_units': int(stats.get('new_units_added', 0)),
            'peak_rss_mb': int(stats.get('peak_rss_mb', 0)),
            'coverage_start': int(started.group(1)) if started else None,
            'features_start': int(started.group(2)) if started else None,
            'coverage': int(done[-1][1]) if done else None,
            'features': int(done[-1][2]) if done else None,
            'corpus': len(os.listdir(corpus)) if os.path.isdir(corpus) else 0,
            'crashes': own_crashes,
            'passed': bool(done) and not own_crashes,
        }
        if not entry['passed']:
            failed = True
            print(f'{target}: FAILED (see {os.path.join(logs, name)})', file=sys.stderr)
        else:
            print(f"{target}: {entry['executions']:,} executions in {seconds} s, "
                  f"cov {entry['coverage']} ft {entry['features']}, corpus {entry['corpus']}")
        targets.append(entry)
    if not targets:
        failed = True
    write_figures(out, {'stage': 'fuzz', 'seconds': int(seconds), 'parallel': int(parallel),
                        'targets': targets, 'passed': not failed})
    return 1 if failed else 0


def valgrind(logs, ctest_log, out):
    found = memcheck.read_logs(logs)
    with open(ctest_log, errors='replace') as f:
        ctest = f.read()
    m = re.search(r'(\d+)% tests passed, (\d+) tests? failed out of (\d+)', ctest)
    tests, failed_tests = (int(m.group(3)), int(m.group(2))) if m else (0, None)
    passed = found.clean() and failed_tests == 0
    print(found.describe())
    write_figures(out, {
        'stage': 'valgrind', 'tests': tests, 'failed_tests': failed_tests,
        'processes': found.processes, 'incomplete': found.incomplete,
        'errors': found.error_count + len(found.errors),
        'error_texts': [t for _, t in found.errors[:10]],
        'lost': found.lost, 'lost_elsewhere': found.lost_elsewhere,
        'reachable': found.reachable, 'reachable_elsewhere': found.reachable_elsewhere,
        'suppressed': found.suppressed, 'passed': passed,
    })
    return 0 if passed else 1


def _memory(text):
    m = re.match(r'(\d+) kB', text or '')
    return f'{int(m.group(1)) / (1 << 20):.0f} GiB' if m else (text or '?')


def _machine_line(data):
    m = data.get('machine', {})
    return (f"{data.get('date', '?')}; {m.get('cpu', '?')}, {m.get('cores', '?')} CPUs visible, "
            f"{_memory(m.get('memory'))} memory, Debian {m.get('debian', '?')}, kernel "
            f"{m.get('kernel', '?')}; load average {m.get('load', '?')} when the stage ended")


def _n(value):
    return '?' if value is None else f'{value:,}'


def _kib(value):
    return f'{value / 1024:,.0f} KiB'


def page_fuzz(d):
    lines = [f"{len(d['targets'])} libFuzzer targets (AddressSanitizer and "
             f"UndefinedBehaviorSanitizer on), {d['seconds'] / 60:g} minutes each, "
             f"{d['parallel']} at a time. Result: "
             + ('no failure.' if d['passed'] else '**FAILED**.'), '',
             '| Target | Executions | Executions/s | Coverage (edges) at start → end | '
             'Features at end | Corpus | Peak RSS | Result |',
             '|---|---:|---:|---|---:|---:|---:|---|']
    for t in d['targets']:
        lines.append(f"| `{t['target']}` | {_n(t['executions'])} | {_n(t['executions_per_second'])} "
                     f"| {_n(t['coverage_start'])} → {_n(t['coverage'])} | {_n(t['features'])} "
                     f"| {_n(t['corpus'])} | {t['peak_rss_mb']} MB | "
                     + ('no failure' if t['passed'] else 'FAILED: ' + ', '.join(t['crashes']))
                     + ' |')
    return lines


def page_valgrind(d):
    lost = d['lost']
    elsewhere = d['lost_elsewhere']
    result = 'no error, nothing lost in velkox\'s frames.' if d['passed'] else '**FAILED**.'
    return [
        f"The end-to-end suite (`ctest -L e2e`: {d['tests']} test files, "
        f"{d['failed_tests']} failed) with each of its {_n(d['processes'])} Regina processes "
        f"under memcheck (full leak check; a frame is velkox's when it is in libvelkox.so). "
        f"memcheck errors (invalid reads and writes, uninitialised values, bad frees, "
        f"definite leaks), in any frame: {d['errors']}. Result: {result}", '',
        '| | In velkox\'s frames | Elsewhere (Regina, libc, loader) |',
        '|---|---:|---:|',
        f"| definitely lost | {_n(lost['definitely lost'][0])} bytes | "
        f"{_n(elsewhere['definitely lost'][0])} bytes |",
        f"| indirectly lost | {_n(lost['indirectly lost'][0])} bytes | "
        f"{_n(elsewhere['indirectly lost'][0])} bytes |",
        f"| possibly lost | {_n(lost['possibly lost'][0])} bytes | "
        f"{_n(elsewhere['possibly lost'][0])} bytes |",
        f"| still reachable at exit | {_n(d['reachable'][0])} bytes in {_n(d['reachable'][1])} "
        f"blocks | {_n(d['reachable_elsewhere'][0])} bytes not suppressed; Regina's own "
        f"blocks (tests/support/regina.supp): {_n(d['suppressed'][0])} bytes in "
        f"{_n(d['suppressed'][1])} blocks over all processes |",
    ] + ([f"Logs without a summary (killed): {', '.join(d['incomplete'])}."]
         if d['incomplete'] else [])


def page_soak(d):
    lines = ['One Regina process per loop; descriptors (`/proc/<pid>/fd`) and resident '
             'memory (`VmRSS`) sampled by the test before the first cycle, after it, in the '
             'middle and at the end. Result: ' + ('flat.' if d['passed'] else '**FAILED**.'),
             '', '| Loop | Cycles | Time | Descriptors at cycle 0 / 1 / middle / end | '
             'Resident memory at cycle 0 / 1 / middle / end |', '|---|---:|---:|---|---|']
    for loop in d['loops']:
        fds = ' / '.join(str(s['fds']) for s in loop['samples'])
        rss = ' / '.join(_kib(s['rss_kb'] * 1024) for s in loop['samples'])
        lines.append(f"| {loop['name']} | {_n(loop['cycles'])} | {loop['seconds']:.1f} s | "
                     f"{fds} | {rss} |")
    return lines


def page_concurrency(d):
    return [
        f"{d['fetchers']} processes, each running `examples/fetchmail.rexx ... delete` "
        f"again and again into one mailbox while {_n(d['arrived'])} messages arrived in "
        f"Dovecot's maildir ({d['seconds']:.1f} s). Result: "
        + ('every message stored exactly once, none left on the server, no lock file left.'
           if d['passed'] else '**FAILED**.'), '',
        '| Fetch runs | Waited for the lock | Gave up waiting (exit 3, ran again) | '
        'Messages stored | Stored twice | Missing | Left on the server | Lock file left |',
        '|---:|---:|---:|---:|---:|---:|---:|---|',
        f"| {_n(d['runs'])} | {_n(d['waited'])} | {_n(d['locked_out'])} | {_n(d['stored'])} | "
        f"{_n(d['duplicates'])} | {_n(d['missing'])} | {_n(d['left'])} | "
        f"{'yes' if d['stale_lock'] else 'no'} |",
    ]


TITLES = {
    'fuzz': ('Fuzzing', page_fuzz),
    'valgrind': ('Memory: the end-to-end suite under valgrind', page_valgrind),
    'soak': ('Soak: one process, many sessions', page_soak),
    'concurrency': ('Concurrency: eight fetchers, one mailbox', page_concurrency),
}


def page(results, out):
    lines = [
        '# Reliability figures', '',
        'Written by `bash scripts/reliability.sh` (the long run: fuzzing, valgrind, soak '
        'and concurrency; run with `JOBS=2` on a shared machine). Each stage carries the date '
        'it ended and the machine it ran on. The machines these figures come from are shared with '
        'other work and were busy during the runs: times and executions per second are '
        'lower than on an idle machine; counts, coverage and the results are not affected.',
        '', 'The test command (`bash scripts/test.sh`) runs short versions of the same '
        'checks, which can fail just as well: a few hundred cycles with descriptors back at '
        'their start (`dovecot.test_soak`), the hostile-server table '
        '(`e2e.test_hostile_servers`), the concurrent fetch (`dovecot.test_concurrent_fetch`) '
        'and one memcheck pass over a representative script (`e2e.test_memcheck`).', '',
        'A single stage runs with `bash scripts/reliability.sh fuzz` (or `valgrind`, `soak`, '
        '`concurrency`); `FUZZ_SECONDS`, `FUZZ_PARALLEL`, `SOAK_CYCLES`, '
        '`CONCURRENCY_FETCHERS` and `CONCURRENCY_MESSAGES` change the sizes. The logs stay in '
        '`build-reliability/`; a fuzz crash input in `build-reliability/fuzz/crashes/`.', '']
    for stage in STAGES:
        path = os.path.join(results, stage + '.json')
        title, render = TITLES[stage]
        lines += [f'## {title}', '']
        if not os.path.exists(path):
            lines += ['Not run yet.', '']
            continue
        with open(path) as f:
            data = json.load(f)
        lines += render(data) + ['', 'Ended ' + _machine_line(data) + '.', '']
    with open(out, 'w') as f:
        f.write('\n'.join(lines))
    return 0


def main(argv):
    command = argv[1] if len(argv) > 1 else ''
    if command == 'fuzz' and len(argv) == 7:
        return fuzz(*argv[2:])
    if command == 'valgrind' and len(argv) == 5:
        return valgrind(*argv[2:])
    if command == 'page' and len(argv) == 4:
        return page(*argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
