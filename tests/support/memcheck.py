"""Regina under valgrind memcheck, and what memcheck found in velkox's frames.

    from memcheck import regina_command, memcheck_command, read_logs

    regina_command()          # ['/usr/bin/regina'], or memcheck_command(folder) + that
                              # when the environment names VELKOX_VALGRIND_LOGS=folder
                              # (tests start Regina through this, so a whole suite can
                              # run under memcheck: scripts/reliability.sh valgrind)
    memcheck_command(folder)  # the valgrind command line: full leak check, Regina's
                              # own still-reachable blocks suppressed (regina.supp),
                              # one log per process: folder/memcheck.<pid>.log
    found = read_logs(folder) # Findings of every log in the folder
    found.processes           # logs read; found.incomplete: logs without a summary
                              # (a process killed before it could write one)
    found.errors              # memcheck errors (invalid reads, uninitialised jumps,
                              # bad frees...) as (log, text); definite leaks count
                              # here too (--errors-for-leak-kinds=definite)
    found.lost                # {'definitely lost': (bytes, blocks), 'indirectly lost':
                              #  ..., 'possibly lost': ...} in records with a velkox frame
    found.lost_elsewhere      # the same for records without one (Regina, libc)
    found.reachable           # (bytes, blocks) still reachable at exit in velkox's
                              # frames, found.reachable_elsewhere in others' frames
                              # that regina.supp did not take
    found.suppressed          # (bytes, blocks) suppressed: Regina's own blocks
    found.records             # [(kind, bytes, blocks, ours, text)] every loss record
    found.clean()             # no error, nothing lost in velkox's frames, no
                              # incomplete log, at least one process

A frame is velkox's when it names libvelkox.so, a function of namespace velkox,
an exported Velko function or a source file of the library's folders.
"""

import os
import re

REGINA = '/usr/bin/regina'
VALGRIND = '/usr/bin/valgrind'
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'regina.supp')
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
LIBRARY_FOLDERS = ('package', 'connection', 'mailfiles', 'platform', 'lockfiles')
LOSS_KINDS = ('definitely lost', 'indirectly lost', 'possibly lost', 'still reachable')


def memcheck_command(log_folder):
    return [VALGRIND, '--tool=memcheck', '--leak-check=full', '--show-leak-kinds=all',
            '--errors-for-leak-kinds=definite', '--keep-debuginfo=yes', '--num-callers=40',
            '--suppressions=' + SUPPRESSIONS,
            '--log-file=' + os.path.join(log_folder, 'memcheck.%p.log')]


def regina_command():
    folder = os.environ.get('VELKOX_VALGRIND_LOGS')
    return (memcheck_command(folder) if folder else []) + [REGINA]


def _library_sources():
    names = set()
    for folder in LIBRARY_FOLDERS:
        path = os.path.join(REPO, folder)
        if os.path.isdir(path):
            names.update(n for n in os.listdir(path) if n.endswith(('.cpp', '.h')))
    return names


_SOURCES = _library_sources()
_FRAME_FILE = re.compile(r'\(([\w.+-]+\.(?:cpp|h)):\d+\)')
_OURS = re.compile(r'libvelkox|velkox::|\bVelko\w*|\bVELKO\w*')
_RECORD = re.compile(r'^([\d,]+) (?:\(([\d,]+) direct, ([\d,]+) indirect\) )?bytes in '
                     r'([\d,]+) blocks are (' + '|'.join(LOSS_KINDS) + r') in loss record')
_SUPPRESSED = re.compile(r'suppressed: ([\d,]+) bytes in ([\d,]+) blocks')
_ERROR_SUMMARY = re.compile(r'ERROR SUMMARY: ([\d,]+) errors')
_PREFIX = re.compile(r'^==\d+== ?')


def _number(text):
    return int(text.replace(',', ''))


def is_ours(text):
    if _OURS.search(text):
        return True
    return any(m.group(1) in _SOURCES for m in _FRAME_FILE.finditer(text))


class Findings:
    def __init__(self):
        self.processes = 0
        self.incomplete = []
        self.errors = []
        self.error_count = 0
        self.records = []
        self.suppressed = (0, 0)

    def _sum(self, kind, ours):
        total = [0, 0]
        for k, size, blocks, mine, _ in self.records:
            if k == kind and mine == ours:
                total[0] += size
                total[1] += blocks
        return tuple(total)

    @property
    def lost(self):
        return {k: self._sum(k, True) for k in LOSS_KINDS[:3]}

    @property
    def lost_elsewhere(self):
        return {k: self._sum(k, False) for k in LOSS_KINDS[:3]}

    @property
    def reachable(self):
        return self._sum('still reachable', True)

    @property
    def reachable_elsewhere(self):
        return self._sum('still reachable', False)

    def clean(self):
        return (self.processes > 0 and not self.incomplete and self.error_count == 0
                and not self.errors and all(b == 0 for b, _ in self.lost.values()))

    def describe(self, limit=5):
        lines = [f'{self.processes} processes, {self.error_count} errors, '
                 f'lost in velkox frames {self.lost}, elsewhere {self.lost_elsewhere}, '
                 f'still reachable in velkox frames {self.reachable}, elsewhere '
                 f'{self.reachable_elsewhere}, suppressed {self.suppressed}']
        lines += [f'incomplete log: {p}' for p in self.incomplete[:limit]]
        lines += [f'{log}:\n{text}' for log, text in self.errors[:limit]]
        lines += [f'{kind} {size} bytes:\n{text}' for kind, size, _, ours, text in self.records
                  if ours and kind != 'still reachable'][:limit]
        return '\n'.join(lines)


def read_log(path, found):
    with open(path, encoding='utf-8', errors='replace') as f:
        lines = [_PREFIX.sub('', line.rstrip('\n')) for line in f]
    blocks, current = [], []
    for line in lines:
        if line.strip():
            current.append(line)
        elif current:
            blocks.append(current)
            current = []
    if current:
        blocks.append(current)
    summary = None
    in_heap = False
    for block in blocks:
        first = block[0].strip()
        text = '\n'.join(block)
        for line in block:
            m = _ERROR_SUMMARY.search(line)
            if m:
                summary = _number(m.group(1))
        if first.startswith('HEAP SUMMARY'):
            in_heap = True
            continue
        if first.startswith('LEAK SUMMARY'):
            for line in block:
                m = _SUPPRESSED.search(line)
                if m:
                    found.suppressed = (found.suppressed[0] + _number(m.group(1)),
                                        found.suppressed[1] + _number(m.group(2)))
            continue
        m = _RECORD.match(first)
        if m:
            found.records.append((m.group(5), _number(m.group(1)), _number(m.group(4)),
                                  is_ours(text), text))
            continue
        if in_heap or first.startswith(('Memcheck,', 'Copyright', 'Using Valgrind',
                                        'Command:', 'Parent PID:', 'ERROR SUMMARY',
                                        'For lists of', 'For counts of', 'Rerun with',
                                        'All heap blocks were freed', 'To see them')):
            continue
        if any('at 0x' in line or 'by 0x' in line for line in block):
            found.errors.append((os.path.basename(path), text))
    found.processes += 1
    if summary is None:
        found.incomplete.append(os.path.basename(path))
    else:
        found.error_count += summary


def read_logs(folder):
    found = Findings()
    for name in sorted(os.listdir(folder)):
        if name.startswith('memcheck.') and name.endswith('.log'):
            read_log(os.path.join(folder, name), found)
    return found
