#!/usr/bin/env python3
"""A throwaway Dante SOCKS5 proxy (Debian dante-server) for tests, run as root.

    from dante import Dante

    with Dante(hosts={'mx.example.test': '127.0.0.1'}) as proxy:
        proxy.host, proxy.port          # '127.0.0.1', the loopback port it listens on
        proxy.url()                     # 'socks5://127.0.0.1:PORT'
        proxy.log()                     # Dante's log: each connect, disconnect and block

    Dante(hosts=None, users=None, block=False, lifetime=300)
      hosts: dict name -> address that the proxy alone resolves: a hosts file bound over
        /etc/hosts in the proxy's own mount namespace (unshare -m), so a name in it
        reaches the mail server only when the proxy resolves it, never the client.
      users: dict name -> password: the proxy asks for an RFC 1929 login
        (socksmethod: username), checked against a passwd and shadow file of these
        users bound over /etc/passwd and /etc/shadow in the same namespace (the
        system's own files are neither read nor changed); proxy.url(user, password).
      block: `socks block` instead of `socks pass`: every CONNECT is refused by the
        proxy's rules.

    The proxy runs as `danted -f DIR/danted.conf -p DIR/pid` (in the foreground: its pid
    is the one the test started); stop() (or leaving the context) ends it by that pid
    with SIGTERM, then SIGKILL. A watchdog ends it after `lifetime` seconds, and it dies
    with the test process (PR_SET_PDEATHSIG). Everything it writes is in its temporary
    folder (proxy.dir), removed by cleanup().
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse

from service import ProcessService, die_with_parent

HOST = '127.0.0.1'
DANTED = shutil.which('danted') or '/usr/sbin/danted'
UNSHARE = shutil.which('unshare') or '/usr/bin/unshare'

# The system users the proxy itself needs when /etc/passwd is its own.
_BASE_PASSWD = ('root:x:0:0:root:/root:/bin/sh\n'
                'nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n')



def _free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _password_hash(password):
    result = subprocess.run(['openssl', 'passwd', '-6', '-stdin'], input=password.encode(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return result.stdout.decode().strip()


class Dante(ProcessService):
    def __init__(self, hosts=None, users=None, block=False, lifetime=300):
        self.hosts = dict(hosts or {})
        self.users = dict(users or {})
        self.block = block
        self.lifetime = lifetime
        self.host = HOST
        self.port = None
        self.process = None
        self.dir = tempfile.mkdtemp(prefix='velkox-dante-')

    def _path(self, name):
        return os.path.join(self.dir, name)

    def url(self, user=None, password=None):
        login = ''
        if user is not None:
            login = '%s:%s@' % (urllib.parse.quote(user, safe=''), urllib.parse.quote(password, safe=''))
        return 'socks5://%s%s:%d' % (login, self.host, self.port)

    def _config(self):
        rule = 'block' if self.block else 'pass'
        return '\n'.join([
            'logoutput: %s' % self._path('danted.log'),
            'internal: %s port = %d' % (HOST, self.port),
            'external: %s' % HOST,
            'clientmethod: none',
            'socksmethod: %s' % ('username' if self.users else 'none'),
            'user.privileged: root',
            'user.unprivileged: nobody',
            'client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: error connect disconnect }',
            'socks %s { from: 127.0.0.0/8 to: 0.0.0.0/0 log: error connect disconnect }' % rule,
        ]) + '\n'

    def _write_files(self):
        with open(self._path('danted.conf'), 'w') as f:
            f.write(self._config())
        binds = []
        if self.hosts:
            with open(self._path('hosts'), 'w') as f:
                f.write('127.0.0.1 localhost\n')
                for name, address in self.hosts.items():
                    f.write('%s %s\n' % (address, name))
            binds.append(('hosts', '/etc/hosts'))
        if self.users:
            with open(self._path('passwd'), 'w') as f:
                f.write(_BASE_PASSWD)
                for user in self.users:
                    f.write('%s:x:65534:65534::/nonexistent:/usr/sbin/nologin\n' % user)
            with open(self._path('shadow'), 'w') as f:
                f.write('root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n')
                for user, password in self.users.items():
                    f.write('%s:%s:19000:0:99999:7:::\n' % (user, _password_hash(password)))
            os.chmod(self._path('shadow'), 0o600)
            binds += [('passwd', '/etc/passwd'), ('shadow', '/etc/shadow')]
        return binds

    def _command(self, binds):
        danted = [DANTED, '-f', self._path('danted.conf'), '-p', self._path('pid')]
        if not binds:
            return danted
        mounts = ' && '.join('mount --bind %s %s' % (self._path(name), target) for name, target in binds)
        script = '%s && exec "$@"' % mounts
        return [UNSHARE, '-m', '--propagation', 'private', 'sh', '-c', script, 'sh', *danted]

    def _ready(self, deadline):
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection((HOST, self.port), timeout=1) as s:
                    s.sendall(b'\x05\x01\x00')
                    if len(s.recv(2)) == 2:
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def start(self, timeout=15):
        if self.process is not None:
            return self
        for _ in range(3):
            self.port = _free_port()
            binds = self._write_files()
            with open(self._path('stderr.log'), 'ab') as errors:
                self.process = subprocess.Popen(self._command(binds), stdin=subprocess.DEVNULL,
                                                stdout=errors, stderr=errors,
                                                preexec_fn=die_with_parent, close_fds=True)
            if self._ready(time.monotonic() + timeout):
                self.arm_watchdog(self.lifetime, self._kill)
                return self
            self._kill()
        raise RuntimeError('Dante did not start:\n' + self.log())

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        text = ''
        for name in ('stderr.log', 'danted.log'):
            try:
                with open(self._path(name), errors='replace') as f:
                    text += f.read()
            except OSError:
                pass
        return text
