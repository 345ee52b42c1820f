"""Runs a REXX script under /usr/bin/regina with the built velkox module loaded.

The script body runs after the package is registered. It reports values with
`call report 'tag', value`, which prints the tag and the value in hexadecimal, so
results holding NUL, CR or LF come back to Python byte for byte:

    result = run_rexx("call report 'r', VelkoSendCommand('NOOP')", 'host port')
    result.values('r')  ->  [b'+OK']
"""

import os
import subprocess
import tempfile

REGINA = '/usr/bin/regina'

PROLOGUE = """\
if RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER') <> 0 then do
  say 'FATAL RxFuncAdd'
  exit 90
end
if VelkoRegister() <> 1 then do
  say 'FATAL VelkoRegister'
  exit 91
end
call main arg(1)
exit 0

report: procedure
  parse arg tag, value
  say 'R' tag c2x(value)
  return
"""


class RexxResult:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.records = []
        for line in completed.stdout.splitlines():
            parts = line.split(b' ')
            if len(parts) in (2, 3) and parts[0] == b'R':
                hexed = parts[2] if len(parts) == 3 else b''
                self.records.append((parts[1].decode(), bytes.fromhex(hexed.decode())))

    def values(self, tag):
        return [value for name, value in self.records if name == tag]

    def value(self, tag):
        found = self.values(tag)
        if len(found) != 1:
            raise AssertionError('expected one %r report, got %d\nstdout:\n%s\nstderr:\n%s'
                                 % (tag, len(found), self.stdout.decode(errors='replace'),
                                    self.stderr.decode(errors='replace')))
        return found[0]


def run_rexx(body, arguments='', timeout=300, workdir=None):
    """Runs `main: procedure` made of body (a REXX routine body reading arg(1) as arguments)."""
    build_dir = os.environ.get('VELKOX_BUILD_DIR')
    if not build_dir:
        raise RuntimeError('VELKOX_BUILD_DIR must name the folder holding libvelkox.so')
    env = dict(os.environ, REGINA_ADDON_DIR=build_dir)
    source = PROLOGUE + '\nmain:\n' + body + '\nreturn\n'
    with tempfile.TemporaryDirectory(prefix='velkox-rexx-') as tmp:
        path = os.path.join(tmp, 'script.rexx')
        with open(path, 'w') as f:
            f.write(source)
        completed = subprocess.run([REGINA, path, arguments], cwd=workdir or tmp, env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=timeout)
    result = RexxResult(completed)
    if completed.returncode != 0:
        raise AssertionError('regina exited with %d\nstdout:\n%s\nstderr:\n%s'
                             % (completed.returncode, completed.stdout.decode(errors='replace'),
                                completed.stderr.decode(errors='replace')))
    return result
