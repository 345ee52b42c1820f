#!/usr/bin/env python3
"""A throwaway Dovecot POP3 server for tests (standard library only, run as root).

Python API
----------
    from dovecot import Dovecot, pop3_view

    with Dovecot() as server:                 # user alice / secret exists by default
        server.add_user('bob', 'pw')          # more users (before or after start)
        server.add_message(b'Subject: a\\r\\n\\r\\nbody\\r\\n')          # alice's maildir
        server.add_message(b'...', user='bob')
        server.start()                        # optional: entering the context starts it
        server.host, server.port              # '127.0.0.1', the port it listens on
        server.message(1)                     # bytes the server holds for alice's message 1
        server.messages('bob')                # list of all of bob's messages, in POP3 order
        pop3_view(server.message(1))          # the message as a POP3 client receives it
                                              # (every line end CR LF, dot-stuffing undone)
        server.log()                          # Dovecot's log text, for failure messages

    Dovecot(users=None, lifetime=600, keep=False, auth_failure_delay=None)
      users: dict name -> password (default {'alice': 'secret'});
      lifetime: seconds after which a watchdog kills the server even if nobody stops it;
      keep: leave the temporary folder behind (its path is server.dir);
      auth_failure_delay: Dovecot's delay before answering a failed login, e.g. '0' or
        '2 secs' (None keeps Dovecot's default of about two seconds).

    Messages may be added before or while the server runs (a new POP3 session sees them).
    Message n is the n-th of the user's messages in the order they were added, among those
    still in the maildir (deleted ones are gone). Dovecot sends the file's bytes with
    dot-stuffing; store messages with CR LF line ends.

    The server runs as `dovecot -F -c DIR/dovecot.conf` with its standard streams redirected;
    stop() (or leaving the context) ends it by its pid with SIGTERM, then SIGKILL after a few
    seconds. It also dies with the process that started it (PR_SET_PDEATHSIG, tied to the
    starting thread) and when the lifetime watchdog fires.

Command line
------------
    python3 dovecot.py serve [--maildir-from DIR] [--user NAME] [--password PW]
                             [--port-file F] [--seconds N] [--crlf]
      Starts a server with the files of DIR (sorted by name) as the user's messages,
      prints the port on stdout, writes it to F, and runs until N seconds pass (default
      600) or it receives SIGTERM / SIGINT. --crlf turns lone LF line ends of the files
      into CR LF first.
"""

import argparse
import ctypes
import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = '127.0.0.1'
DOVECOT = shutil.which('dovecot') or '/usr/sbin/dovecot'
_PR_SET_PDEATHSIG = 1


def pop3_view(data):
    """What a POP3 client receives for a stored message after undoing the dot-stuffing:
    every line end (LF, with or without a CR before it) as CR LF, and a CR LF after the
    last line when the message does not end with one."""
    lines = data.split(b'\n')
    if lines and lines[-1] == b'':
        lines.pop()
    out = bytearray()
    for line in lines:
        if line.endswith(b'\r'):
            line = line[:-1]
        out += line + b'\r\n'
    return bytes(out)


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() == 1:       # the parent already went away
        os._exit(1)


class Dovecot:
    def __init__(self, users=None, lifetime=600, keep=False, auth_failure_delay=None):
        self.users = dict(users) if users is not None else {'alice': 'secret'}
        self.lifetime = lifetime
        self.keep = keep
        self.auth_failure_delay = auth_failure_delay
        self.host = HOST
        self.port = None
        self.process = None
        self._watchdog = None
        self._serial = 0
        self._names = {}        # user -> list of file base names, in the order added
        self.dir = tempfile.mkdtemp(prefix='velkox-dovecot-')
        os.chmod(self.dir, 0o755)
        self._uid = pwd.getpwnam('nobody').pw_uid
        self._gid = grp.getgrnam('nogroup').gr_gid
        os.mkdir(os.path.join(self.dir, 'mail'), 0o755)
        for user in self.users:
            self._make_maildir(user)
        self._write_users()

    # ----- users and messages -------------------------------------------------------
    def _maildir(self, user):
        return os.path.join(self.dir, 'mail', user)

    def _make_maildir(self, user):
        top = self._maildir(user)
        for path in (top, *(os.path.join(top, sub) for sub in ('new', 'cur', 'tmp'))):
            os.makedirs(path, 0o700, exist_ok=True)
            os.chown(path, self._uid, self._gid)
        self._names.setdefault(user, [])

    def _write_users(self):
        path = os.path.join(self.dir, 'users')
        with open(path, 'w') as f:
            for user, password in self.users.items():
                f.write('%s:{PLAIN}%s\n' % (user, password))
        os.chmod(path, 0o644)

    def add_user(self, user, password):
        if ':' in user or '\n' in user or '\n' in password:
            raise ValueError('user name or password unusable in a passwd-file')
        self.users[user] = password
        self._make_maildir(user)
        self._write_users()

    def add_message(self, data, user='alice'):
        """Stores bytes as the user's next message; returns its number in a fresh session."""
        if user not in self.users:
            raise KeyError('unknown user %r' % user)
        self._serial += 1
        # Dovecot numbers new mail by the time stamp at the front of the file name.
        name = '%d.M%dP%d.velkox' % (1000000000 + self._serial, self._serial, os.getpid())
        tmp = os.path.join(self._maildir(user), 'tmp', name)
        with open(tmp, 'wb') as f:
            f.write(data)
        os.chown(tmp, self._uid, self._gid)
        os.chmod(tmp, 0o600)
        os.rename(tmp, os.path.join(self._maildir(user), 'new', name))
        self._names[user].append(name)
        return len(self.messages(user))

    def _files(self, user):
        """Paths of the user's messages still on disk, in the order they were added."""
        found = {}
        for sub in ('new', 'cur'):
            folder = os.path.join(self._maildir(user), sub)
            for entry in os.listdir(folder):
                # Dovecot may add ':2,<flags>' or ',S=<size>' to the base name.
                found[entry.split(':', 1)[0].split(',', 1)[0]] = os.path.join(folder, entry)
        return [found[name] for name in self._names.get(user, []) if name in found]

    def messages(self, user='alice'):
        """The bytes of every message the server holds for the user, in POP3 order."""
        out = []
        for path in self._files(user):
            with open(path, 'rb') as f:
                out.append(f.read())
        return out

    def message(self, n, user='alice'):
        """The bytes the server holds for message n (1-based) of the user."""
        msgs = self.messages(user)
        if not 1 <= n <= len(msgs):
            raise IndexError('user %s has %d messages, not %d' % (user, len(msgs), n))
        return msgs[n - 1]

    # ----- configuration and process ------------------------------------------------
    def _config(self):
        d = self.dir
        lines = [
            'protocols = pop3',
            'listen = 127.0.0.1',
            'base_dir = %s/run' % d,
            'state_dir = %s/state' % d,
            'log_path = %s/dovecot.log' % d,
            'ssl = no',
            'disable_plaintext_auth = no',
            'auth_mechanisms = plain',
            'mail_location = maildir:%s/mail/%%u' % d,
            'default_internal_user = dovecot',
            'default_internal_group = dovecot',
            'default_login_user = dovenull',
            'passdb {',
            '  driver = passwd-file',
            '  args = scheme=PLAIN username_format=%%u %s/users' % d,
            '}',
            'userdb {',
            '  driver = static',
            '  args = uid=nobody gid=nogroup home=%s/mail/%%u' % d,
            '}',
            'service pop3-login {',
            '  inet_listener pop3 {',
            '    port = %d' % self.port,
            '  }',
            '}',
        ]
        if self.auth_failure_delay is not None:
            lines.append('auth_failure_delay = %s' % self.auth_failure_delay)
        return '\n'.join(lines) + '\n'

    def _ready(self, deadline):
        """True once a TCP connect succeeds and the greeting arrives."""
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection((self.host, self.port), timeout=2) as s:
                    if s.recv(512).startswith(b'+OK'):
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def start(self, timeout=20):
        if self.process is not None:
            return self
        for attempt in range(3):
            self.port = _free_port()
            conf = os.path.join(self.dir, 'dovecot.conf')
            with open(conf, 'w') as f:
                f.write(self._config())
            with open(os.path.join(self.dir, 'stderr.log'), 'ab') as errors:
                self.process = subprocess.Popen(
                    [DOVECOT, '-F', '-c', conf],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                    preexec_fn=_die_with_parent, close_fds=True)
            if self._ready(time.monotonic() + timeout):
                self._watchdog = threading.Timer(self.lifetime, self._kill)
                self._watchdog.daemon = True
                self._watchdog.start()
                return self
            self._kill()
        raise RuntimeError('Dovecot did not start:\n' + self.log())

    def _kill(self):
        proc = self.process
        if proc is None or proc.poll() is not None:
            return
        try:
            os.kill(proc.pid, signal.SIGTERM)
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        except ProcessLookupError:
            pass

    def stop(self):
        if self._watchdog is not None:
            self._watchdog.cancel()
            self._watchdog = None
        self._kill()
        self.process = None

    def cleanup(self):
        self.stop()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        text = ''
        for name in ('stderr.log', 'dovecot.log'):
            try:
                with open(os.path.join(self.dir, name), errors='replace') as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.cleanup()
            raise

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def __del__(self):
        try:
            self.stop()
        except Exception:
            pass


# ----- command line ------------------------------------------------------------------
def _serve(args):
    server = Dovecot(users={args.user: args.password}, lifetime=args.seconds + 5)
    if args.maildir_from:
        for name in sorted(os.listdir(args.maildir_from)):
            path = os.path.join(args.maildir_from, name)
            if os.path.isfile(path):
                with open(path, 'rb') as f:
                    data = f.read()
                if args.crlf:
                    data = data.replace(b'\r\n', b'\n').replace(b'\n', b'\r\n')
                server.add_message(data, args.user)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    with server:
        if args.port_file:
            tmp = args.port_file + '.tmp'
            with open(tmp, 'w') as f:
                f.write('%d\n' % server.port)
            os.replace(tmp, args.port_file)
        print(server.port, flush=True)
        stop.wait(args.seconds)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description='Throwaway Dovecot POP3 server on 127.0.0.1.')
    sub = parser.add_subparsers(dest='command', required=True)
    serve = sub.add_parser('serve', help='run a server until a time limit or SIGTERM')
    serve.add_argument('--maildir-from', metavar='DIR',
                       help="folder whose files (sorted by name) become the user's messages")
    serve.add_argument('--user', default='alice')
    serve.add_argument('--password', default='secret')
    serve.add_argument('--port-file', metavar='F', help='write the port number into F')
    serve.add_argument('--seconds', type=float, default=600, help='stop after N seconds')
    serve.add_argument('--crlf', action='store_true', help='turn LF line ends into CR LF')
    args = parser.parse_args(argv)
    return _serve(args)


if __name__ == '__main__':
    sys.exit(main())
