"""The ways the Dovecot tests connect: in plain text, over TLS from the first byte
(the POP3S port) and with STLS on the plain port.

A test class takes the connection details from its mode, so one set of cases runs
in every mode and must give the same bytes in each:

    class DovecotThing(Plain, unittest.TestCase):      # the plain runs
        @classmethod
        def setUpClass(cls):
            cls.server = Dovecot(**cls.server_options())
            cls.server.start()
            cls.args = (cls.host_of(cls.server), str(cls.port_of(cls.server)))
        def test_x(self):
            run_rexx(self.options() + "parse arg host port ...", args=self.args)

    class DovecotThingOverTls(OverTls, DovecotThing):
        HOST = 'localhost'

options() is REXX text that goes before the script's VelkoConnect: nothing in plain
text, so those scripts stay what they were; SECURITY and CAFILE (the test CA)
otherwise. The test certificates are made once per process in a temporary folder.
"""

import re
import tempfile
import time

from certs import make_certs
from dovecot import IPV6_LOOPBACK
from rexx import rx, run_rexx

# '::1' where the machine has an IPv6 loopback, else the IPv4 one.
IPV6_OR_4 = '::1' if IPV6_LOOPBACK else '127.0.0.1'

_certs = None
_folder = None


def tls_certs():
    """The test CA and server certificates (certs.make_certs), made on first use."""
    global _certs, _folder
    if _certs is None:
        _folder = tempfile.TemporaryDirectory(prefix='velkox-certs-')
        _certs = make_certs(_folder.name)
    return _certs


def secure_options(security, ca_file):
    """REXX lines choosing the security mode and the CA file for the next VelkoConnect."""
    return (f"call VelkoOption 'SECURITY', '{security}'\n"
            f"call VelkoOption 'CAFILE', {rx(ca_file)}\n")


class Plain:
    """Plain text, exactly as before TLS existed."""
    SECURITY = 'NONE'

    @classmethod
    def server_options(cls):
        return {}

    @classmethod
    def host_of(cls, server):
        return server.host

    @classmethod
    def port_of(cls, server):
        return server.port

    @classmethod
    def options(cls):
        return ''


class OverTls(Plain):
    """POP3 inside TLS from the first byte, on the POP3S port, connecting by HOST."""
    SECURITY = 'TLS'
    HOST = '127.0.0.1'

    @classmethod
    def server_options(cls):
        # Failed logins answer without Dovecot's two-second delay; their text is the same.
        return {'tls': tls_certs().good.pair, 'ipv6': cls.HOST == '::1',
                'fast_failure': True}

    @classmethod
    def host_of(cls, server):
        return cls.HOST

    @classmethod
    def port_of(cls, server):
        return server.tls_port

    @classmethod
    def options(cls):
        return secure_options(cls.SECURITY, tls_certs().ca_file)

    def test_login_goes_over_tls(self):
        # Dovecot logs how each login came: "TLS" inside TLS, "secured" for plain
        # text from loopback. Every case of the class connects the same way as this.
        seen = len(self.server.log())
        run = run_rexx(self.options() + """
parse arg host port
call emit 'login', VelkoConnect(host, port, 'alice', 'secret')
call emit 'quit', VelkoDisconnect()
""", args=(self.host_of(self.server), str(self.port_of(self.server))))
        self.assertTrue(run.value('login').startswith(b'+OK'), run.describe())
        self.assertEqual(run.value('quit'), b'1')
        deadline = time.monotonic() + 5
        while True:     # Dovecot writes its log on its own time
            logins = re.findall(r'Login: user=<alice>.*', self.server.log()[seen:])
            if logins or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(logins), 1, self.server.log()[seen:])
        self.assertIn(', TLS, ', logins[0])


class OverStarttls(OverTls):
    """Greeting in clear on the plain port, STLS, then TLS before USER and PASS."""
    SECURITY = 'STARTTLS'

    @classmethod
    def port_of(cls, server):
        return server.port
