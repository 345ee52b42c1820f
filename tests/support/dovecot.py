#!/usr/bin/env python3
"""A throwaway Dovecot POP3 server for tests (standard library only, run as root).

Python API
----------
    from dovecot import Dovecot, pop3_view

    with Dovecot() as server:                 # user alice / secret exists by default
        server.add_user('bob', 'pw')          # more users (before or after start)
        server.add_message(b'Subject: a\\r\\n\\r\\nbody\\r\\n')          # alice's maildir
        server.add_message(b'...', user='bob')
        server.add_messages([b'...', b'...'])  # many at once (add_message counts after each)
        server.start()                        # optional: entering the context starts it
        server.host, server.port              # '127.0.0.1', the port it listens on
        server.tls_port                       # with tls=(cert, key): the POP3S port
        server.message(1)                     # bytes the server holds for alice's message 1
        server.messages('bob')                # list of all of bob's messages, in POP3 order
        pop3_view(server.message(1))          # the message as a POP3 client receives it
                                              # (every line end CR LF, dot-stuffing undone)
        server.log()                          # Dovecot's log text, for failure messages

    Dovecot(users=None, lifetime=600, keep=False, auth_failure_delay=None, *, tls=None,
            ipv6=False, auth_mechanisms=None, oauth2=False, fast_failure=False,
            client_ca=None, max_tls=None, external=False)
      users: dict name -> password (default {'alice': 'secret'});
      lifetime: seconds after which a watchdog kills the server even if nobody stops it;
      keep: leave the temporary folder behind (its path is server.dir);
      auth_failure_delay: Dovecot's delay before answering a failed login, e.g. '0' or
        '2 secs' (None keeps Dovecot's default of about two seconds).
      tls: (cert file, key file), the cert file PEM with the leaf first (e.g.
        certs.make_certs(folder).good.pair). Turns on ssl = yes with ssl_min_protocol =
        TLSv1.2 and a second listener, POP3 over TLS from the first byte, on
        server.tls_port; the plain port then offers STLS (CAPA lists it) and still takes
        USER/PASS in clear (disable_plaintext_auth stays no). None: ssl = no, no
        tls_port (server.tls_port is None).
      ipv6: listen on ::1 as well as 127.0.0.1 (same ports); server.hosts lists the
        addresses. IPV6_LOOPBACK (module constant) says whether ::1 can be bound here;
        asking for ipv6 without it raises RuntimeError, so tests skip on it.
      auth_mechanisms: Dovecot's auth_mechanisms text, e.g. 'plain apop' (APOP puts a
        <timestamp> into the greeting; it checks the passwd-file's {PLAIN} passwords).
        None: 'plain', or 'plain xoauth2 oauthbearer' with oauth2.
      oauth2: accept OAuth 2.0 bearer tokens (AUTH XOAUTH2 / OAUTHBEARER) checked
        locally: a passdb oauth2 with introspection_mode = local and a random HS256 key
        under DIR/keys (server.oauth2_secret, bytes). server.token(user, expires_in=600)
        mints a token it accepts; mint_jwt(secret, sub, exp, ...) makes any other (wrong
        key, expired, wrong sub). Password logins keep working beside it.
      client_ca: (with tls) a CA file: the server asks for a client certificate issued
        by it (ssl_verify_client_cert) and logs in only a client that sent one
        (auth_ssl_require_client_cert); its password is still checked.
      external: (with client_ca) AUTH EXTERNAL logs in the user the certificate's CN
        names (auth_ssl_username_from_cert), with no password, through a passdb of its
        own for the mechanism (every user of `users`); add 'external' to
        auth_mechanisms.
      max_tls: (with tls) the newest TLS version the server speaks, e.g. 'TLSv1.2'
        (an OpenSSL configuration with MaxProtocol, handed in through import_environment).
      fast_failure: failed logins answer without a penalty: auth_failure_delay = 0
        (unless given) and no anvil auth penalty (otherwise repeated failures from one
        address are held 4, 8, 15 s). A failure still takes about half a second
        (measured here; Dovecot's auth process sends failures out on a timer).

    With TLS (certs from tests/support/certs.py):

    with Dovecot(tls=certs.good.pair, ipv6=True, fast_failure=True) as server:
        context = ssl.create_default_context(cafile=certs.ca_file)
        poplib.POP3_SSL('::1', server.tls_port, context=context)     # implicit TLS
        client = poplib.POP3('127.0.0.1', server.port); client.stls(context)  # STLS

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
                             [--tls-cert CERT --tls-key KEY [--tls-port-file F2]]
                             [--ipv6] [--auth-mechanisms TEXT] [--fast-failure]
      Starts a server with the files of DIR (sorted by name) as the user's messages,
      prints the port on stdout, writes it to F, and runs until N seconds pass (default
      600) or it receives SIGTERM / SIGINT. --crlf turns lone LF line ends of the files
      into CR LF first. With --tls-cert/--tls-key (the Dovecot(tls=...) setting) a second
      line on stdout gives the POP3S port, also written to F2; F2 is written before F, so
      a script that waits for F finds both. --ipv6, --auth-mechanisms and --fast-failure
      are the Dovecot() options of the same names.
"""

import argparse
import base64
import hashlib
import hmac
import json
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

from service import ProcessService, die_with_parent

HOST = '127.0.0.1'
HOST6 = '::1'
DOVECOT = shutil.which('dovecot') or '/usr/sbin/dovecot'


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


def _free_port(hosts=(HOST,)):
    """A port free on every one of the hosts (at the time of the call)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind((HOST, 0))
            port = s.getsockname()[1]
        if all(_bindable(h, port) for h in hosts if h != HOST):
            return port
    raise RuntimeError('no port free on all of %s' % (hosts,))


def _bindable(host, port):
    try:
        with socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET,
                           socket.SOCK_STREAM) as s:
            s.bind((host, port))
        return True
    except OSError:
        return False


IPV6_LOOPBACK = socket.has_ipv6 and _bindable(HOST6, 0)


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b'=').decode('ascii')


def mint_jwt(secret, sub, exp, iat=None, claims=None, header=None):
    """A JWT signed with HMAC-SHA256 under secret (bytes), as Dovecot's local oauth2
    validation checks it: header {"alg":"HS256","typ":"JWT"} (or the given dict), claims
    sub and exp (Unix seconds), iat when given, plus any extra claims. Returns str."""
    head = header if header is not None else {'alg': 'HS256', 'typ': 'JWT'}
    body = {'sub': sub, 'exp': int(exp)}
    if iat is not None:
        body['iat'] = int(iat)
    body.update(claims or {})
    signed = '%s.%s' % (_b64url(json.dumps(head, separators=(',', ':')).encode()),
                        _b64url(json.dumps(body, separators=(',', ':')).encode()))
    mac = hmac.new(secret, signed.encode('ascii'), hashlib.sha256).digest()
    return signed + '.' + _b64url(mac)


def xoauth2_response(user, token):
    """The XOAUTH2 initial client response, base64 (str): user=U^Aauth=Bearer T^A^A."""
    raw = 'user=%s\x01auth=Bearer %s\x01\x01' % (user, token)
    return base64.b64encode(raw.encode()).decode('ascii')


def oauthbearer_response(user, token, host=HOST, port=110):
    """The OAUTHBEARER initial client response (RFC 7628), base64 (str)."""
    raw = 'n,a=%s,\x01host=%s\x01port=%d\x01auth=Bearer %s\x01\x01' % (user, host, port, token)
    return base64.b64encode(raw.encode()).decode('ascii')


def write_oauth2_files(folder, secret):
    """The files of Dovecot's local oauth2 validation under folder: the HS256 key
    (secret, bytes) in folder/keys/default/HS256/default and folder/oauth2.conf.ext, the
    args of a passdb oauth2 (see oauth2_passdb)."""
    keys = os.path.join(folder, 'keys', 'default', 'HS256')
    os.makedirs(keys, 0o755, exist_ok=True)
    for sub in (os.path.join(folder, 'keys'), os.path.dirname(keys), keys):
        os.chmod(sub, 0o755)
    key_file = os.path.join(keys, 'default')
    with open(key_file, 'w') as f:
        f.write(base64.b64encode(secret).decode('ascii'))
    os.chmod(key_file, 0o644)
    ext = os.path.join(folder, 'oauth2.conf.ext')
    with open(ext, 'w') as f:
        f.write('introspection_mode = local\n'
                'local_validation_key_dict = fs:posix:prefix=%s/keys/\n'
                'username_attribute = sub\n' % folder)
    os.chmod(ext, 0o644)


def oauth2_passdb(folder):
    """The passdb lines of Dovecot's configuration that check bearer tokens with the
    files write_oauth2_files(folder, ...) made."""
    return ['passdb {',
            '  driver = oauth2',
            '  mechanisms = xoauth2 oauthbearer',
            '  args = %s/oauth2.conf.ext' % folder,
            '}']



class Dovecot(ProcessService):
    def __init__(self, users=None, lifetime=600, keep=False, auth_failure_delay=None, *,
                 tls=None, ipv6=False, auth_mechanisms=None, oauth2=False,
                 fast_failure=False, sized_names=False, client_ca=None, max_tls=None,
                 external=False):
        self.users = dict(users) if users is not None else {'alice': 'secret'}
        self.lifetime = lifetime
        self.keep = keep
        if fast_failure and auth_failure_delay is None:
            auth_failure_delay = '0'
        self.auth_failure_delay = auth_failure_delay
        self.fast_failure = fast_failure
        # S= and W= in the message files' names (the size, and the size with CR LF
        # line ends), as Dovecot's own delivery names them: without them each POP3
        # session reads every file for its size before it answers. W= is the size
        # itself, so the messages must have CR LF line ends already.
        self.sized_names = sized_names
        if tls is not None:
            cert, key = tls
            for path in (cert, key):
                if not os.path.isfile(path):
                    raise FileNotFoundError('no TLS file %s' % path)
            tls = (os.path.abspath(cert), os.path.abspath(key))
        self.tls = tls
        self.client_ca = os.path.abspath(client_ca) if client_ca else None
        self.external = external
        self.max_tls = max_tls
        if ipv6 and not IPV6_LOOPBACK:
            raise RuntimeError('::1 cannot be bound on this machine')
        self.hosts = (HOST, HOST6) if ipv6 else (HOST,)
        if auth_mechanisms is None:
            auth_mechanisms = 'plain xoauth2 oauthbearer' if oauth2 else 'plain'
        self.auth_mechanisms = auth_mechanisms
        self.oauth2 = oauth2
        self.oauth2_secret = os.urandom(32) if oauth2 else None
        self.host = HOST
        self.port = None
        self.tls_port = None
        self.process = None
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
        if oauth2:
            self._write_oauth2()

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
        path = os.path.join(self.dir, 'external-users')
        with open(path, 'w') as f:
            for user in self.users:
                f.write('%s:::::::nopassword\n' % user)
        os.chmod(path, 0o644)

    def _write_oauth2(self):
        write_oauth2_files(self.dir, self.oauth2_secret)

    def token(self, user='alice', expires_in=600):
        """A bearer token the server accepts for user (until expires_in seconds from now)."""
        if not self.oauth2:
            raise RuntimeError('the server was made without oauth2=True')
        return mint_jwt(self.oauth2_secret, user, time.time() + expires_in)

    def add_user(self, user, password):
        if ':' in user or '\n' in user or '\n' in password:
            raise ValueError('user name or password unusable in a passwd-file')
        self.users[user] = password
        self._make_maildir(user)
        self._write_users()

    def add_message(self, data, user='alice', count=True):
        """Stores bytes as the user's next message; returns its number in a fresh session.
        count=False returns None instead: counting reads the maildir, which races with
        a session moving or expunging files at the same time."""
        self.add_messages([data], user)
        return len(self.messages(user)) if count else None

    def add_messages(self, messages, user='alice'):
        """Stores each of the messages (bytes) as the user's next one, without counting
        them after each as add_message does (for thousands of messages)."""
        if user not in self.users:
            raise KeyError('unknown user %r' % user)
        for data in messages:
            self._serial += 1
            # Dovecot numbers new mail by the time stamp at the front of the file name.
            name = '%d.M%dP%d.velkox' % (1000000000 + self._serial, self._serial, os.getpid())
            if self.sized_names:
                name += ',S=%d,W=%d' % (len(data), len(data))
            tmp = os.path.join(self._maildir(user), 'tmp', name)
            with open(tmp, 'wb') as f:
                f.write(data)
            os.chown(tmp, self._uid, self._gid)
            os.chmod(tmp, 0o600)
            os.rename(tmp, os.path.join(self._maildir(user), 'new', name))
            self._names[user].append(name)

    def _files(self, user):
        """Paths of the user's messages still on disk, in the order they were added."""
        found = {}
        for sub in ('new', 'cur'):
            folder = os.path.join(self._maildir(user), sub)
            for entry in os.listdir(folder):
                # Dovecot may add ':2,<flags>' or ',S=<size>' to the base name.
                found[entry.split(':', 1)[0].split(',', 1)[0]] = os.path.join(folder, entry)
        # The names added may carry ',S=...' themselves (sized_names): the same key.
        bases = [name.split(',', 1)[0] for name in self._names.get(user, [])]
        return [found[base] for base in bases if base in found]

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
            'listen = %s' % ', '.join(self.hosts),
            'base_dir = %s/run' % d,
            'state_dir = %s/state' % d,
            'log_path = %s/dovecot.log' % d,
        ]
        if self.tls:
            lines += [
                'ssl = yes',
                'ssl_cert = <%s' % self.tls[0],
                'ssl_key = <%s' % self.tls[1],
                'ssl_min_protocol = TLSv1.2',
            ]
            if self.client_ca:
                lines += [
                    'ssl_ca = <%s' % self.client_ca,
                    'ssl_verify_client_cert = yes',
                    'ssl_require_crl = no',
                    'auth_ssl_require_client_cert = yes',
                ]
                if self.external:
                    lines.append('auth_ssl_username_from_cert = yes')
            if self.max_tls:
                lines.append('import_environment = TZ OPENSSL_CONF=%s' % self._openssl_conf())
        else:
            lines.append('ssl = no')
        lines += [
            'disable_plaintext_auth = no',
            'auth_mechanisms = %s' % self.auth_mechanisms,
            'mail_location = maildir:%s/mail/%%u' % d,
            'default_internal_user = dovecot',
            'default_internal_group = dovecot',
            'default_login_user = dovenull',
        ]
        if self.oauth2:
            lines += oauth2_passdb(d)
        if self.external:
            lines += [
                'passdb {',
                '  driver = passwd-file',
                '  mechanisms = external',
                '  args = username_format=%%u %s/external-users' % d,
                '}',
            ]
        lines += [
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
        ]
        if self.tls:
            lines += [
                '  inet_listener pop3s {',
                '    port = %d' % self.tls_port,
                '    ssl = yes',
                '  }',
            ]
        lines.append('}')
        if self.auth_failure_delay is not None:
            lines.append('auth_failure_delay = %s' % self.auth_failure_delay)
        if self.fast_failure:
            lines += [
                'service anvil {',
                '  unix_listener anvil-auth-penalty {',
                '    mode = 0',
                '  }',
                '}',
            ]
        return '\n'.join(lines) + '\n'

    def _openssl_conf(self):
        """An OpenSSL configuration that caps the server's TLS at max_tls."""
        path = os.path.join(self.dir, 'openssl.cnf')
        with open(path, 'w') as f:
            f.write('openssl_conf = velkox_conf\n'
                    '[velkox_conf]\nssl_conf = velkox_ssl\n'
                    '[velkox_ssl]\nsystem_default = velkox_tls\n'
                    '[velkox_tls]\nMaxProtocol = %s\n' % self.max_tls)
        os.chmod(path, 0o644)
        return path

    def _ready(self, deadline):
        """True once the greeting arrives on the plain port of every address and a TCP
        connect to the TLS port succeeds."""
        waiting = [(h, self.port, True) for h in self.hosts]
        if self.tls:
            waiting += [(h, self.tls_port, False) for h in self.hosts]
        while waiting and time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            host, port, greets = waiting[0]
            try:
                with socket.create_connection((host, port), timeout=2) as s:
                    if not greets or s.recv(512).startswith(b'+OK'):
                        waiting.pop(0)
                        continue
            except OSError:
                pass
            time.sleep(0.05)
        return not waiting

    def start(self, timeout=20):
        if self.process is not None:
            return self
        for attempt in range(3):
            self.port = _free_port(self.hosts)
            if self.tls:
                self.tls_port = _free_port(self.hosts)
                while self.tls_port == self.port:
                    self.tls_port = _free_port(self.hosts)
            # A stale anvil socket from an earlier run stalls the first login by seconds.
            shutil.rmtree(os.path.join(self.dir, 'run'), ignore_errors=True)
            conf = os.path.join(self.dir, 'dovecot.conf')
            with open(conf, 'w') as f:
                f.write(self._config())
            with open(os.path.join(self.dir, 'stderr.log'), 'ab') as errors:
                self.process = subprocess.Popen(
                    [DOVECOT, '-F', '-c', conf],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                    preexec_fn=die_with_parent, close_fds=True)
            if self._ready(time.monotonic() + timeout):
                self.arm_watchdog(self.lifetime, self._kill)
                return self
            self._kill()
        raise RuntimeError('Dovecot did not start:\n' + self.log())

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

    def __del__(self):
        try:
            self.stop()
        except Exception:
            pass


# ----- command line ------------------------------------------------------------------
def _write_atomically(path, text):
    tmp = path + '.tmp'
    with open(tmp, 'w') as f:
        f.write(text)
    os.replace(tmp, path)


def _serve(args):
    if (args.tls_cert is None) != (args.tls_key is None):
        sys.stderr.write('dovecot.py serve: --tls-cert and --tls-key go together\n')
        return 2
    tls = (args.tls_cert, args.tls_key) if args.tls_cert else None
    server = Dovecot(users={args.user: args.password}, lifetime=args.seconds + 5, tls=tls,
                     ipv6=args.ipv6, auth_mechanisms=args.auth_mechanisms,
                     fast_failure=args.fast_failure)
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
        if args.tls_port_file and server.tls_port:
            _write_atomically(args.tls_port_file, '%d\n' % server.tls_port)
        if args.mail_dir_file:
            _write_atomically(args.mail_dir_file, os.path.join(server.dir, 'mail') + '\n')
        if args.port_file:
            _write_atomically(args.port_file, '%d\n' % server.port)
        print(server.port, flush=True)
        if server.tls_port:
            print(server.tls_port, flush=True)
        stop.wait(args.seconds)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description='Throwaway Dovecot POP3 server on 127.0.0.1 (and ::1).')
    sub = parser.add_subparsers(dest='command', required=True)
    serve = sub.add_parser('serve', help='run a server until a time limit or SIGTERM')
    serve.add_argument('--maildir-from', metavar='DIR',
                       help="folder whose files (sorted by name) become the user's messages")
    serve.add_argument('--user', default='alice')
    serve.add_argument('--password', default='secret')
    serve.add_argument('--port-file', metavar='F', help='write the port number into F')
    serve.add_argument('--seconds', type=float, default=600, help='stop after N seconds')
    serve.add_argument('--crlf', action='store_true', help='turn LF line ends into CR LF')
    serve.add_argument('--tls-cert', metavar='CERT', help='PEM certificate, leaf first: turns TLS on')
    serve.add_argument('--tls-key', metavar='KEY', help='PEM private key of --tls-cert')
    serve.add_argument('--tls-port-file', metavar='F', help='write the POP3S port number into F')
    serve.add_argument('--mail-dir-file', metavar='F',
                       help="write the folder of the users' Maildirs into F (another server may deliver there)")
    serve.add_argument('--ipv6', action='store_true', help='listen on ::1 as well')
    serve.add_argument('--auth-mechanisms', metavar='TEXT', help="e.g. 'plain apop'")
    serve.add_argument('--fast-failure', action='store_true',
                       help='answer failed logins at once (no delay, no penalty)')
    args = parser.parse_args(argv)
    return _serve(args)


if __name__ == '__main__':
    sys.exit(main())
