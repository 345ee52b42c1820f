#!/usr/bin/env python3
"""A throwaway Postfix submission server for tests, with the Dovecot auth service it
logs users in through (standard library only, run as root).

Python API
----------
    from postfix import Postfix, PostfixTestMixin, below_added_headers

    with Postfix() as server:                 # users alice / secret and bob / secret
        server.host                           # '127.0.0.1'
        server.submission_port                # STARTTLS required, then AUTH PLAIN / LOGIN
        server.smtps_port                     # TLS from the first byte, then AUTH
        server.ca_file                        # the CA a client verifies the server with
        data = server.wait_for_message('bob') # bytes of bob's first delivered message
        below_added_headers(data)             # the same without Postfix's trace headers
        server.messages('alice')              # every message delivered to alice so far
        server.queue()                        # what waits in the queue (postqueue -j)
        server.flush()                        # deliver deferred mail now
        server.configure(smtpd_forbid_bare_newline='reject')   # main.cf settings, reload
        server.log()                          # Postfix's and Dovecot's logs, for failures

    Postfix(users=None, *, tls=None, mail_dir=None, domain='example.test', lifetime=600,
            keep=False, settings=None, auth_mechanisms='plain login', state_dir=None)
      users: dict name -> password (default alice and bob, both 'secret'); each logs in
        as its bare name and receives mail as name@domain in the Maildir
        <mail_dir>/<name>/.
      tls: (cert file, key file), the cert file PEM with the leaf first, e.g.
        certs.make_certs(folder).good.pair; ca_file then stays None unless given as
        tls_ca=. None: the fixture makes the test certificates of certs.py under DIR/tls
        (certs.make_certs) and uses their good server pair; server.ca_file is their CA.
      mail_dir: the folder whose <user>/ subfolders are the users' Maildirs, for
        instance Dovecot(...).dir + '/mail' of tests/support/dovecot.py, so that mail
        sent through Postfix is fetched with Dovecot's POP3 (both run the mail as
        nobody). Missing Maildirs are made there (owner nobody). None: DIR/mail.
      settings: extra main.cf settings, dict name -> value (e.g.
        {'smtpd_forbid_bare_newline': 'normalize',
         'smtpd_forbid_bare_newline_exclusions': ''}).
      lifetime: seconds after which a watchdog stops both servers even if nobody does.
      keep: leave the temporary folder (server.dir) behind.
      state_dir: the folder DIR is made in (default: the system's temporary folder);
        the benchmark gives /dev/shm, so that the queue's syncs measure no disk.
      auth_mechanisms: the auth_mechanisms of the Dovecot auth service smtpd asks, e.g.
        'plain login scram-sha-256 scram-sha-1' (SCRAM keys are derived from the plain
        passwords).
      oauth2_secret: bytes; Dovecot's auth then also takes AUTH XOAUTH2 and OAUTHBEARER
        with bearer tokens signed with this HS256 key (the checks of dovecot.py's
        oauth2=True; pass Dovecot(oauth2=True).oauth2_secret to share its tokens).

    The servers start when the context is entered (or start() is called): Dovecot's
    auth service first (its socket must exist before smtpd asks for mechanisms), then
    `postfix -c DIR/etc start`; start() returns once both ports greet. stop() (or
    leaving the context) ends Postfix's master and Dovecot's by the process ids in their
    pid files, SIGTERM first, SIGKILL after a few seconds; nothing stays running.
    Everything Postfix and Dovecot write is under DIR (etc/, spool/, data/, tls/, log/,
    dovecot/, mail/), except the mail when mail_dir points elsewhere.

    PostfixTestMixin: a TestCase mixin that starts one server for the class
    (cls.postfix; class attribute postfix_options = dict of Postfix() arguments) in
    setUpClass and stops it in tearDownClass.

    Delivered messages are the Maildir files Postfix's virtual delivery wrote (names
    <secs>.V<dev>I<ino>M<usec>.<host>), in delivery order; files a test or Dovecot put
    there by other names are not counted. Lines end in LF, dot-stuffing undone (DATA);
    Postfix puts Return-Path, X-Original-To, Delivered-To and one Received field on
    top, and appends Message-Id, Date and From to the header when the mail has none:
    send them to compare the rest byte for byte.

Command line
------------
    python3 postfix.py serve [--seconds N] [--mail-dir DIR]
      Starts a server, prints `SUBMISSION=port SMTPS=port CA_FILE=path DIR=path` and
      runs until N seconds pass (default 600) or SIGTERM / SIGINT; for trying clients by
      hand.
"""

import argparse
import grp
import json
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import certs as test_certs  # noqa: E402
from dovecot import oauth2_passdb, write_oauth2_files  # noqa: E402
from service import ServiceContext  # noqa: E402

HOST = '127.0.0.1'
POSTFIX = shutil.which('postfix') or '/usr/sbin/postfix'
POSTQUEUE = shutil.which('postqueue') or '/usr/sbin/postqueue'
DOVECOT = shutil.which('dovecot') or '/usr/sbin/dovecot'
MAIL_ID = 65534     # nobody:nogroup, as Dovecot's fixture runs its mail

# Postfix's own delivery names: <secs>.V<dev>I<inode>M<usec>.<host>
_DELIVERY_NAME = re.compile(r'^(\d+)\.V[0-9a-fA-F]+I[0-9a-fA-F]+M(\d+)\.')

# Debian's stock internal services, chroot off (the spool is not set up as a chroot).
_STOCK_SERVICES = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
        -o syslog_name=postfix/$service_name
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""

# What both submission services require: TLS, then a login, then only local recipients.
_SUBMISSION_OPTIONS = """\
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
  -o smtpd_relay_restrictions=reject_unauth_destination
"""

_ADDED_FIELDS = (b'return-path', b'x-original-to', b'delivered-to')


def below_added_headers(data):
    """The bytes of a delivered message below the fields Postfix put on top of it:
    Return-Path, X-Original-To and Delivered-To, then its one Received field (with its
    continuation lines). Fields the message itself brought are kept."""
    pos = 0
    received_seen = False
    while pos < len(data):
        end = _field_end(data, pos)
        name = data[pos:end].split(b':', 1)[0].strip().lower()
        if name in _ADDED_FIELDS:
            pos = end
        elif name == b'received' and not received_seen:
            received_seen = True
            pos = end
            break
        else:
            break
    return data[pos:]


def _field_end(data, pos):
    """Where the header field starting at pos ends: after its line end and those of
    its continuation lines (lines starting with a blank)."""
    while True:
        nl = data.find(b'\n', pos)
        if nl < 0:
            return len(data)
        pos = nl + 1
        if pos >= len(data) or data[pos:pos + 1] not in (b' ', b'\t'):
            return pos


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _process_gone(pid):
    """The process has ended (a zombie waiting for its parent counts as ended)."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            state = f.read().rsplit(')', 1)[1].split()[0]
        return state in ('Z', 'X')
    except (OSError, IndexError):
        return True


def _end_process(pid, timeout=5.0):
    """SIGTERM, then SIGKILL when it is still there after timeout seconds."""
    for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, 2.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if _process_gone(pid):
                return
            time.sleep(0.02)


def _read_pid(path):
    try:
        with open(path) as f:
            return int(f.readline().strip())
    except (OSError, ValueError):
        return None


class Postfix(ServiceContext):
    def __init__(self, users=None, *, tls=None, tls_ca=None, mail_dir=None,
                 domain='example.test', lifetime=600, keep=False, settings=None,
                 auth_mechanisms='plain login', oauth2_secret=None, state_dir=None):
        self.users = dict(users) if users is not None else {'alice': 'secret', 'bob': 'secret'}
        for name, password in self.users.items():
            if not re.fullmatch(r'[A-Za-z0-9._-]+', name) or '\n' in password:
                raise ValueError('user name or password unusable here: %r' % name)
        self.domain = domain
        self.lifetime = lifetime
        self.keep = keep
        self.settings = dict(settings or {})
        self.auth_mechanisms = auth_mechanisms
        self.oauth2_secret = oauth2_secret
        self.host = HOST
        self.submission_port = None
        self.smtps_port = None
        self.dir = tempfile.mkdtemp(prefix='velkox-postfix-', dir=state_dir)
        # Postfix's and Dovecot's unprivileged processes walk below it.
        os.chmod(self.dir, 0o755)
        self.mail_dir = os.path.abspath(mail_dir) if mail_dir else self._path('mail')
        self.ca_file = tls_ca
        self.tls = tuple(os.path.abspath(p) for p in tls) if tls is not None else None
        self._running = False
        self._lock = threading.Lock()

    def _path(self, *parts):
        return os.path.join(self.dir, *parts)

    # ----- files ------------------------------------------------------------------------
    def _prepare(self):
        for sub in ('etc', 'spool', 'data', 'tls', 'log', 'dovecot', 'dovecot/run',
                    'dovecot/state'):
            os.makedirs(self._path(sub), 0o755, exist_ok=True)
        postfix_user = pwd.getpwnam('postfix')
        os.chown(self._path('data'), postfix_user.pw_uid, postfix_user.pw_gid)
        if self.tls is None:
            made = test_certs.make_certs(self._path('tls'))
            self.tls = made.good.pair
            self.ca_file = made.ca_file
        os.makedirs(self.mail_dir, 0o755, exist_ok=True)
        for user in self.users:
            self._make_maildir(user)
        self._write_users()
        if self.oauth2_secret is not None:
            write_oauth2_files(self._path('dovecot'), self.oauth2_secret)

    def _make_maildir(self, user):
        top = os.path.join(self.mail_dir, user)
        for path in (top, *(os.path.join(top, sub) for sub in ('new', 'cur', 'tmp'))):
            if not os.path.isdir(path):
                os.makedirs(path, 0o700, exist_ok=True)
                os.chown(path, MAIL_ID, MAIL_ID)

    def _write_users(self):
        path = self._path('dovecot', 'users')
        with open(path, 'w') as f:
            for user, password in self.users.items():
                f.write('%s:{PLAIN}%s\n' % (user, password))
        os.chmod(path, 0o644)

    def _main_cf(self):
        d = self.dir
        mailboxes = ', '.join('%s@%s=%s/' % (u, self.domain, u) for u in self.users)
        settings = [
            ('compatibility_level', '3.6'),
            ('queue_directory', d + '/spool'),
            ('data_directory', d + '/data'),
            ('mail_owner', 'postfix'),
            ('setgid_group', 'postdrop'),
            ('maillog_file', d + '/log/postfix.log'),
            ('maillog_file_prefixes', d + '/log'),
            ('myhostname', 'mx.' + self.domain),
            ('mydomain', self.domain),
            ('myorigin', '$mydomain'),
            ('mydestination', ''),
            ('relay_domains', ''),
            ('inet_interfaces', HOST),
            ('inet_protocols', 'ipv4'),
            ('mynetworks', '127.0.0.0/8'),
            ('alias_maps', ''),
            ('alias_database', ''),
            ('local_recipient_maps', ''),
            ('biff', 'no'),
            ('smtpd_banner', '$myhostname ESMTP'),
            ('default_transport', 'error:outbound mail disabled in this test instance'),
            ('relay_transport', '$default_transport'),
            ('virtual_mailbox_domains', self.domain),
            ('virtual_mailbox_base', self.mail_dir),
            ('virtual_mailbox_maps', 'inline:{%s}' % mailboxes),
            ('virtual_uid_maps', 'static:%d' % MAIL_ID),
            ('virtual_gid_maps', 'static:%d' % MAIL_ID),
            ('smtpd_tls_chain_files', '%s, %s' % (self.tls[1], self.tls[0])),
            ('smtpd_tls_security_level', 'may'),
            ('smtpd_sasl_type', 'dovecot'),
            ('smtpd_sasl_path', d + '/dovecot/run/auth-postfix'),
            ('smtpd_sasl_auth_enable', 'no'),
        ]
        given = dict(settings)
        given.update(self.settings)
        return ''.join('%s = %s\n' % item for item in given.items())

    def _master_cf(self):
        return ('%s:%d inet n - n - - smtpd\n'
                '  -o syslog_name=postfix/submission\n'
                '  -o smtpd_tls_security_level=encrypt\n' % (HOST, self.submission_port)
                + _SUBMISSION_OPTIONS
                + '%s:%d inet n - n - - smtpd\n'
                  '  -o syslog_name=postfix/smtps\n'
                  '  -o smtpd_tls_wrappermode=yes\n' % (HOST, self.smtps_port)
                + _SUBMISSION_OPTIONS
                + _STOCK_SERVICES)

    def _write_postfix_config(self):
        for name, text in (('main.cf', self._main_cf()), ('master.cf', self._master_cf())):
            with open(self._path('etc', name), 'w') as f:
                f.write(text)
        # Postfix waits in 300 ms steps until main.cf is more than a second old.
        for name in ('main.cf', 'master.cf'):
            os.utime(self._path('etc', name), (946684800, 946684800))

    def _dovecot_conf(self):
        d = self.dir
        return '\n'.join([
            'base_dir = %s/dovecot/run' % d,
            'state_dir = %s/dovecot/state' % d,
            'log_path = %s/log/dovecot.log' % d,
            'protocols =',
            'ssl = no',
            'disable_plaintext_auth = no',
            'auth_mechanisms = %s' % self.auth_mechanisms + (' xoauth2 oauthbearer' if self.oauth2_secret else ''),
            'auth_failure_delay = 0',
            'default_internal_user = dovecot',
            'default_login_user = dovenull',
            *(oauth2_passdb(self._path('dovecot')) if self.oauth2_secret else []),
            'passdb {',
            '  driver = passwd-file',
            '  args = scheme=PLAIN username_format=%%u %s/dovecot/users' % d,
            '}',
            'userdb {',
            '  driver = static',
            '  args = uid=%d gid=%d home=%s/%%n' % (MAIL_ID, MAIL_ID, self.mail_dir),
            '}',
            'service anvil {',
            '  unix_listener anvil-auth-penalty {',
            '    mode = 0',
            '  }',
            '}',
            'service auth {',
            '  unix_listener auth-postfix {',
            '    mode = 0660',
            '    user = postfix',
            '    group = postfix',
            '  }',
            '}',
        ]) + '\n'

    # ----- processes ----------------------------------------------------------------------
    def _start_dovecot(self, deadline):
        conf = self._path('dovecot', 'dovecot.conf')
        with open(conf, 'w') as f:
            f.write(self._dovecot_conf())
        # Dovecot keeps the standard streams it was given: none may be a caller's pipe.
        with open(self._path('log', 'dovecot.err'), 'ab') as errors:
            rc = subprocess.call([DOVECOT, '-c', conf], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=errors)
        socket_path = self._path('dovecot', 'run', 'auth-postfix')
        while rc == 0 and time.monotonic() < deadline:
            if os.path.exists(socket_path):
                return
            time.sleep(0.02)
        raise RuntimeError('Dovecot auth did not start (rc %d):\n%s' % (rc, self.log()))

    def _postfix(self, *args):
        return subprocess.run([POSTFIX, '-c', self._path('etc'), *args],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)

    def _greets(self, port, wrapped, deadline):
        while time.monotonic() < deadline:
            try:
                with socket.create_connection((HOST, port), timeout=2) as raw:
                    if wrapped:
                        context = ssl.create_default_context(cafile=self.ca_file) \
                            if self.ca_file else ssl._create_unverified_context()
                        with context.wrap_socket(raw, server_hostname=HOST) as s:
                            if s.recv(512).startswith(b'220'):
                                return True
                    elif raw.recv(512).startswith(b'220'):
                        return True
            except (OSError, ssl.SSLError):
                pass
            time.sleep(0.05)
        return False

    def start(self, timeout=30):
        with self._lock:
            if self._running:
                return self
            deadline = time.monotonic() + timeout
            self._prepare()
            self._running = True
            try:
                self._start_dovecot(deadline)
                self._start_postfix(deadline)
            except BaseException:
                self._stop_processes()
                raise
            self.arm_watchdog(self.lifetime, self.stop)
            return self

    def _start_postfix(self, deadline):
        for _attempt in range(3):
            self.submission_port = _free_port()
            self.smtps_port = _free_port()
            while self.smtps_port == self.submission_port:
                self.smtps_port = _free_port()
            self._write_postfix_config()
            result = self._postfix('start')
            if result.returncode == 0 and \
                    self._greets(self.submission_port, False, deadline) and \
                    self._greets(self.smtps_port, True, deadline):
                return
            self._stop_postfix()
            # A port taken between picking and binding: pick others.
            if 'fatal: bind' not in self.log() or time.monotonic() >= deadline:
                break
        raise RuntimeError('Postfix did not start:\n%s\n%s' % (
            result.stdout.decode(errors='replace'), self.log()))

    def _stop_postfix(self):
        pid = _read_pid(self._path('spool', 'pid', 'master.pid'))
        if pid is not None:
            _end_process(pid)

    def _stop_processes(self):
        self._stop_postfix()
        pid = _read_pid(self._path('dovecot', 'run', 'master.pid'))
        if pid is not None:
            _end_process(pid)
        self._running = False

    def stop(self):
        with self._lock:
            self.disarm_watchdog()
            if self._running:
                self._stop_processes()

    def cleanup(self):
        self.stop()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def configure(self, **settings):
        """Sets main.cf settings (name=value; value None removes one set before) and
        has the running Postfix reload them."""
        for name, value in settings.items():
            if value is None:
                self.settings.pop(name, None)
            else:
                self.settings[name] = value
        self._write_postfix_config()
        if self._running:
            result = self._postfix('reload')
            if result.returncode != 0:
                raise RuntimeError('postfix reload failed:\n' + self.log())

    # ----- mail -------------------------------------------------------------------------
    def _deliveries(self, user):
        """Paths of the messages Postfix delivered to the user, in delivery order."""
        found = []
        for sub in ('new', 'cur'):
            folder = os.path.join(self.mail_dir, user, sub)
            try:
                names = os.listdir(folder)
            except FileNotFoundError:
                continue
            for name in names:
                match = _DELIVERY_NAME.match(name)
                if match:
                    found.append(((int(match.group(1)), int(match.group(2)), name),
                                  os.path.join(folder, name)))
        return [path for _key, path in sorted(found)]

    def messages(self, user='alice'):
        """The bytes of every message delivered to the user so far, oldest first."""
        out = []
        for path in self._deliveries(user):
            try:
                with open(path, 'rb') as f:
                    out.append(f.read())
            except FileNotFoundError:     # moved to cur/ by a POP3 session meanwhile
                pass
        return out

    def wait_for_message(self, user='alice', count=1, timeout=10.0):
        """The bytes of the count-th message delivered to the user (1: the first),
        once it is there; TimeoutError (with the log) when it does not come."""
        deadline = time.monotonic() + timeout
        while True:
            delivered = self.messages(user)
            if len(delivered) >= count:
                return delivered[count - 1]
            if time.monotonic() >= deadline:
                raise TimeoutError('%d message(s) for %s, not %d, after %.1f s; queue: %s\n%s' % (
                    len(delivered), user, count, timeout, self.queue(), self.log()))
            time.sleep(0.02)

    def queue(self):
        """The queue as postqueue -j shows it: a list of dicts (queue_id, recipients...)."""
        result = subprocess.run([POSTQUEUE, '-c', self._path('etc'), '-j'],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        return [json.loads(line) for line in result.stdout.decode().splitlines() if line]

    def flush(self):
        subprocess.run([POSTQUEUE, '-c', self._path('etc'), '-f'], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def log(self):
        text = ''
        for name in ('postfix.log', 'dovecot.log', 'dovecot.err'):
            try:
                with open(self._path('log', name), errors='replace') as f:
                    text += f.read()
            except OSError:
                pass
        return text


class PostfixTestMixin:
    """A TestCase mixin: one Postfix for the class (cls.postfix), made with the class
    attribute postfix_options (a dict of Postfix() arguments), stopped after its last
    test."""

    postfix_options = {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.postfix = Postfix(**cls.postfix_options)
        try:
            cls.postfix.start()
        except BaseException:
            cls.postfix.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.postfix.cleanup()
        super().tearDownClass()


def _serve(args):
    server = Postfix(mail_dir=args.mail_dir, lifetime=args.seconds + 5)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    with server:
        print('SUBMISSION=%d SMTPS=%d CA_FILE=%s DIR=%s' % (
            server.submission_port, server.smtps_port, server.ca_file, server.dir), flush=True)
        stop.wait(args.seconds)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description='Throwaway Postfix submission server on 127.0.0.1.')
    sub = parser.add_subparsers(dest='command', required=True)
    serve = sub.add_parser('serve', help='run a server until a time limit or SIGTERM')
    serve.add_argument('--seconds', type=float, default=600, help='stop after N seconds')
    serve.add_argument('--mail-dir', metavar='DIR', help="folder of the users' Maildirs")
    return _serve(parser.parse_args(argv))


if __name__ == '__main__':
    sys.exit(main())
