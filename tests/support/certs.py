#!/usr/bin/env python3
"""Test certificates made with the `openssl` command, all inside one folder the caller gives.

Python API
----------
    from certs import make_certs

    certs = make_certs(folder)        # folder: a temporary folder; made once per process
    certs.ca_file                     # PEM of the trusted test CA (what a client trusts)
    certs.good                        # server cert for IP:127.0.0.1, IP:::1, DNS:localhost
    certs.other_name                  # server cert for DNS:other.example only (no IPs)
    certs.expired                     # like good, but valid only from 2020-01-01 to 2021-01-01
    certs.untrusted                   # like good, but issued by a second CA nobody trusts
    certs.untrusted_ca_file           # PEM of that second CA (to trust it on purpose)
    certs.cn_only                     # CN=localhost and no subjectAltName at all
    certs.mx                          # server cert for DNS:mx.example.test only (CN the same)
    certs.client                      # client cert CN=alice (extendedKeyUsage clientAuth)
    certs.good.cert, certs.good.key   # cert file (leaf, then its issuing CA) and key file
    certs.good.leaf                   # the leaf alone
    certs.good.pair                   # (cert, key), e.g. for Dovecot(tls=...) or start_tls(*...)
    certs.servers()                   # dict name -> ServerCert of the four above (not cn_only)

make_certs(folder) -> Certs
    Writes CA and server keys (EC P-256), certificates and the `openssl ca` databases into
    `folder` (which must exist) and nothing anywhere else. A second call for the same
    folder in the same process gives back the same object without running openssl again;
    the files stay until the caller removes the folder. The three certs issued by the
    trusted CA are signed with `openssl ca` under explicit start and end dates (the
    valid ones from one hour ago for ten years). Every server cert has CN=localhost
    (except other_name: CN=other.example) and extendedKeyUsage serverAuth.

What a verifying client reports (OpenSSL verify codes, as Python's ssl shows them):
    other_name  connecting to 127.0.0.1 / ::1: 64 "IP address mismatch";
                to localhost: 62 "Hostname mismatch"
    expired     10 "certificate has expired"
    untrusted   19 "self-signed certificate in certificate chain" (cert: leaf and CA);
                20 "unable to get local issuer certificate" (leaf alone)
    cn_only     accepted for localhost by a client that falls back to the CN (Python's
                ssl by default); 62 "Hostname mismatch" by one that checks
                subjectAltName entries only (hostname_checks_common_name = False)

Command line
------------
    python3 certs.py DIR
      Makes the files in DIR (created if missing) and prints one shell assignment per
      file, e.g. CA_FILE=DIR/ca.pem, GOOD_CERT=..., GOOD_KEY=..., GOOD_LEAF=..., and the
      same for OTHER_NAME_, EXPIRED_, UNTRUSTED_, plus UNTRUSTED_CA_FILE; a shell script
      takes them with eval "$(python3 certs.py "$dir")".
"""

import datetime
import os
import shlex
import subprocess
import sys
import tempfile

OPENSSL = 'openssl'

LOOPBACK_NAMES = 'IP:127.0.0.1,IP:::1,DNS:localhost'

_CONFIG = """\
[ req ]
distinguished_name = req_dn
prompt = no
[ req_dn ]
CN = unused

[ ca ]
default_ca = ca_default
[ ca_default ]
dir = {dir}
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir/issued
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
email_in_dn = no
[ any_name ]
commonName = supplied

[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ server_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $ENV::VELKOX_CERT_SAN

[ client_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ server_ext_no_names ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class ServerCert:
    """The files of one server certificate."""

    def __init__(self, name, cert, key, leaf):
        self.name = name
        self.cert = cert    # leaf first, then the CA that issued it
        self.key = key      # unencrypted private key
        self.leaf = leaf    # the leaf certificate alone

    @property
    def pair(self):
        return (self.cert, self.key)

    def __repr__(self):
        return f'ServerCert({self.name!r}, cert={self.cert!r}, key={self.key!r})'


class Certs:
    def __init__(self, folder, ca_file, untrusted_ca_file, good, other_name, expired, untrusted,
                 cn_only, mx=None, client=None):
        self.folder = folder
        self.ca_file = ca_file
        self.untrusted_ca_file = untrusted_ca_file
        self.good = good
        self.other_name = other_name
        self.expired = expired
        self.untrusted = untrusted
        self.cn_only = cn_only
        self.mx = mx
        self.client = client

    def servers(self):
        return {c.name: c for c in (self.good, self.other_name, self.expired, self.untrusted)}


def _run(args, env=None):
    result = subprocess.run([OPENSSL, *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if result.returncode != 0:
        raise RuntimeError('openssl %s failed:\n%s' % (' '.join(args),
                                                       result.stderr.decode(errors='replace')))


def _new_key(path):
    _run(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', path])
    os.chmod(path, 0o644)   # readable by a server that drops root (test keys only)


def _stamp(when):
    return when.strftime('%Y%m%d%H%M%SZ')


class _Authority:
    """One CA with its own `openssl ca` database under folder/name."""

    def __init__(self, folder, name, subject):
        self.dir = os.path.join(folder, name)
        os.makedirs(os.path.join(self.dir, 'issued'), exist_ok=True)
        with open(os.path.join(self.dir, 'index.txt'), 'w'):
            pass
        with open(os.path.join(self.dir, 'serial'), 'w') as f:
            f.write('1000\n')
        self.config = os.path.join(self.dir, 'openssl.cnf')
        with open(self.config, 'w') as f:
            f.write(_CONFIG.format(dir=self.dir))
        self.key = os.path.join(self.dir, 'ca.key')
        self.cert = os.path.join(self.dir, 'ca.pem')
        _new_key(self.key)
        _run(['req', '-config', self.config, '-new', '-x509', '-key', self.key, '-out', self.cert,
              '-subj', subject, '-days', '3650', '-extensions', 'ca_ext', '-sha256'],
             env=self._env(''))

    def _env(self, san):
        env = dict(os.environ)
        env['VELKOX_CERT_SAN'] = san or 'DNS:unused'
        env.pop('OPENSSL_CONF', None)
        return env

    def issue(self, folder, name, common_name, san, not_before, not_after, extensions=None):
        """A server certificate; san None: one without any subjectAltName."""
        if extensions is None:
            extensions = 'server_ext' if san is not None else 'server_ext_no_names'
        key = os.path.join(folder, name + '.key')
        request = os.path.join(self.dir, name + '.csr')
        leaf = os.path.join(folder, name + '.leaf.pem')
        _new_key(key)
        _run(['req', '-config', self.config, '-new', '-key', key, '-out', request,
              '-subj', '/CN=' + common_name], env=self._env(san))
        _run(['ca', '-config', self.config, '-batch', '-notext', '-in', request, '-out', leaf,
              '-extensions', extensions, '-startdate', _stamp(not_before),
              '-enddate', _stamp(not_after)], env=self._env(san))
        cert = os.path.join(folder, name + '.pem')
        with open(cert, 'wb') as out:
            for part in (leaf, self.cert):
                with open(part, 'rb') as f:
                    out.write(f.read())
        return ServerCert(name, cert, key, leaf)


_made = {}


def make_certs(folder):
    """Makes (once per process and folder) the test CAs and server certificates."""
    folder = os.path.realpath(folder)
    if folder in _made:
        return _made[folder]
    if not os.path.isdir(folder):
        raise FileNotFoundError('no folder %s' % folder)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    valid = (now - datetime.timedelta(hours=1), now + datetime.timedelta(days=3650))
    past = (datetime.datetime(2020, 1, 1), datetime.datetime(2021, 1, 1))

    trusted = _Authority(folder, 'ca', '/CN=velkox test CA')
    stranger = _Authority(folder, 'untrusted-ca', '/CN=velkox untrusted CA')
    certs = Certs(
        folder,
        ca_file=trusted.cert,
        untrusted_ca_file=stranger.cert,
        good=trusted.issue(folder, 'good', 'localhost', LOOPBACK_NAMES, *valid),
        other_name=trusted.issue(folder, 'other_name', 'other.example', 'DNS:other.example',
                                 *valid),
        expired=trusted.issue(folder, 'expired', 'localhost', LOOPBACK_NAMES, *past),
        untrusted=stranger.issue(folder, 'untrusted', 'localhost', LOOPBACK_NAMES, *valid),
        cn_only=trusted.issue(folder, 'cn_only', 'localhost', None, *valid),
        mx=trusted.issue(folder, 'mx', 'mx.example.test', 'DNS:mx.example.test', *valid),
        client=trusted.issue(folder, 'client', 'alice', None, *valid, extensions='client_ext'),
    )
    _made[folder] = certs
    return certs


def shell_assignments(certs):
    lines = ['CA_FILE=' + shlex.quote(certs.ca_file),
             'UNTRUSTED_CA_FILE=' + shlex.quote(certs.untrusted_ca_file)]
    for name, server in [*certs.servers().items(), ('cn_only', certs.cn_only)]:
        prefix = name.upper() + '_'
        lines += [prefix + 'CERT=' + shlex.quote(server.cert),
                  prefix + 'KEY=' + shlex.quote(server.key),
                  prefix + 'LEAF=' + shlex.quote(server.leaf)]
    return '\n'.join(lines) + '\n'


class TestCertsMixin:
    """A TestCase mixin: the test certificates (cls.certs, see Certs) made once for
    the class in a temporary folder of its own, removed after its last test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._certs_folder = tempfile.TemporaryDirectory(prefix='velkox-certs-')
        cls.certs = make_certs(cls._certs_folder.name)

    @classmethod
    def tearDownClass(cls):
        cls._certs_folder.cleanup()
        super().tearDownClass()


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1 or argv[0].startswith('-'):
        sys.stderr.write('usage: certs.py DIR  (makes test certificates in DIR, prints their paths)\n')
        return 2
    os.makedirs(argv[0], exist_ok=True)
    sys.stdout.write(shell_assignments(make_certs(argv[0])))
    return 0


if __name__ == '__main__':
    sys.exit(main())
