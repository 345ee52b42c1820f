"""Runs REXX scripts under /usr/bin/regina with the velkox package from the build tree.

    from rexx import run_rexx, start_rexx, rx, try_call

    run = run_rexx('''
        r = VelkoSendCommand('NOOP')
        call emit 'noop', r
        call emit 'bad', try_call_placeholder
    ''')
    run.value('noop')       # the exact bytes of r (NULs, CR, LF survive)
    run.values              # dict tag -> bytes (the last value of each tag)
    run.items               # list of (tag, bytes) in the order emitted
    run.stdout, run.stderr, run.returncode

run_rexx(body, *, args=(), timeout=60, register=True, cwd=None, env=None)
    The script is: a prologue that loads the package (RxFuncAdd of VelkoRegister from
    module 'velkox', then VelkoRegister(); when register=False only the helpers are
    there), the body, 'exit 0', and the helper routines below. It runs with
    REGINA_ADDON_DIR=$VELKOX_BUILD_DIR; `args` are passed on the command line (arg(1)).
    A run that outlives `timeout` seconds is killed and raises subprocess.TimeoutExpired.
    With VELKOX_VALGRIND_LOGS=<folder> in the environment every script runs under
    valgrind memcheck, its log in that folder (memcheck.py).
start_rexx(body, ...) starts the same script without waiting: .finish(timeout) gives
    the RexxRun (for several scripts at once).

Helpers inside the script:
    call emit tag, value      writes one line '@@velkox <tag> <c2x(value)>' on stdout
    vx_try(expression)        evaluates the expression text (interpret) and gives its
                              value, or 'SYNTAX <rc>' when it raised a REXX error, e.g.
                              'SYNTAX 40' for an incorrect call to a routine
Python helpers building REXX source:
    rx(data)                  a hex string literal for bytes/str: rx(b'a\\0') -> "'6100'x"
    try_call(expr)            "vx_try(<expr quoted>)", e.g.
                              "call emit 'x'," + try_call("VelkoLock('a')")
    SYNTAX_40                 b'SYNTAX 40', what vx_try gives for REXX error 40
"""

import os
import subprocess
import tempfile

from memcheck import regina_command

REGINA = '/usr/bin/regina'
MARKER = b'@@velkox '
SYNTAX_40 = b'SYNTAX 40'

PROLOGUE = """\
if RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER') <> 0 then do
  say '@@velkox-load-failed'
  exit 99
end
if VelkoRegister() <> 1 then exit 98
"""

ROUTINES = """
exit 0

emit: procedure
  say '@@velkox' arg(1) c2x(arg(2))
  return

vx_try:
  signal on syntax name vx_try_failed
  interpret 'vx_try_value =' arg(1)
  signal off syntax
  return vx_try_value
vx_try_failed:
  return 'SYNTAX' rc
"""


# A routine for scripts that read a multi-line reply: emits the result as <tag>,
# the stem's count as <tag>.0 and every line as <tag>.<i>.
LINES = """
lines: procedure expose lines.
  parse arg tag, command
  call emit tag, VelkoSendCommandLines(command, 'lines.')
  call emit tag'.0', lines.0
  do i = 1 to lines.0
    call emit tag'.'i, lines.i
  end
  return
"""


def build_dir():
    d = os.environ.get('VELKOX_BUILD_DIR')
    if not d:
        raise RuntimeError('VELKOX_BUILD_DIR is not set (the folder holding libvelkox.so)')
    return d


def rx(data):
    """A REXX hex literal holding exactly these bytes."""
    if isinstance(data, str):
        data = data.encode('latin-1')
    return "''" if not data else "'" + data.hex() + "'x"


def quote(text):
    """A REXX string literal (single quotes doubled) for plain text."""
    return "'" + text.replace("'", "''") + "'"


def try_call(expr):
    return 'vx_try(' + quote(expr) + ')'


class RexxRun:
    def __init__(self, returncode, stdout, stderr, script):
        self.returncode = returncode
        self.stderr = stderr
        self.script = script
        self.items = []
        plain = []
        for line in stdout.split(b'\n'):
            if line.startswith(MARKER):
                parts = line[len(MARKER):].rstrip(b'\r').split(b' ')
                tag = parts[0].decode()
                hexed = parts[1] if len(parts) > 1 else b''
                self.items.append((tag, bytes.fromhex(hexed.decode())))
            else:
                plain.append(line)
        self.stdout = b'\n'.join(plain)
        self.values = dict(self.items)

    def describe(self):
        return (f'exit {self.returncode}\nstdout: {self.stdout!r}\nstderr: {self.stderr!r}\n'
                f'values: {self.items!r}')

    def value(self, tag):
        if tag not in self.values:
            raise AssertionError(f'the script emitted no value {tag!r}\n{self.describe()}')
        return self.values[tag]


class RexxProcess:
    """A script started by start_rexx; finish() waits for it and gives its RexxRun."""

    def __init__(self, body, args, register, cwd, env):
        self.script = (PROLOGUE if register else '') + body + '\n' + ROUTINES
        environment = dict(os.environ)
        environment['REGINA_ADDON_DIR'] = build_dir()
        if env:
            environment.update(env)
        self._tmp = tempfile.TemporaryDirectory(prefix='velkox-rexx-')
        path = os.path.join(self._tmp.name, 'script.rexx')
        with open(path, 'w', encoding='latin-1') as f:
            f.write(self.script)
        self.process = subprocess.Popen([*regina_command(), path, *args], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        cwd=cwd or self._tmp.name, env=environment)

    def finish(self, timeout=60):
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()     # this process only, by its handle
            self.process.communicate()
            self._tmp.cleanup()
            raise
        self._tmp.cleanup()
        run = RexxRun(self.process.returncode, out, err, self.script)
        if b'@@velkox-load-failed' in out:
            raise RuntimeError(f'the package did not load from {build_dir()}\n{run.describe()}')
        return run


def start_rexx(body, *, args=(), register=True, cwd=None, env=None):
    """Starts a script without waiting for it (same script frame as run_rexx)."""
    return RexxProcess(body, args, register, cwd, env)


def run_rexx(body, *, args=(), timeout=60, register=True, cwd=None, env=None):
    return start_rexx(body, args=args, register=register, cwd=cwd, env=env).finish(timeout)
