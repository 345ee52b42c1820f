"""VelkoSmtpConnect and VelkoSmtpSend through a real SOCKS5 proxy (Dante) to the test
Postfix, by a name only the proxy can resolve, with STARTTLS checking the name the
certificate is made out to (TLSNAME) rather than the host."""

import os
import tempfile
import unittest

from dante import Dante
from postfix import PostfixTestMixin, below_added_headers
from rexx import rx, run_rexx

MAIL_HOST = 'mx.example.test'     # known to the proxy's hosts file alone


def option(name, value):
    return f"call VelkoOption '{name}', {rx(value)}\n"


def secure_options(security, ca_file):
    return option('SECURITY', security) + option('CAFILE', ca_file)


class SmtpThroughDante(PostfixTestMixin, unittest.TestCase):
    """VelkoSmtpConnect and VelkoSmtpSend through Dante to the test Postfix, by a name
    only the proxy knows, STARTTLS checking the certificate's own name (TLSNAME)."""

    def test_a_mail_through_the_tunnel(self):
        mail = (b'From: alice@example.test\nTo: bob@example.test\nDate: Sun, 3 Jan 2027 05:00:00 +0000\n'
                b'Message-Id: <tunnelled@example.test>\nSubject: tunnelled\n\nthrough SOCKS5\n')
        with Dante(hosts={MAIL_HOST: '127.0.0.1'}) as proxy, \
                tempfile.TemporaryDirectory(prefix='velkox-reach-smtp-') as folder:
            path = os.path.join(folder, 'mail.txt')
            with open(path, 'wb') as f:
                f.write(mail)
            trace = os.path.join(folder, 'trace')
            before = len(self.postfix.messages('bob'))
            run = run_rexx(secure_options('STARTTLS', self.postfix.ca_file) + option('TLSNAME', 'localhost') +
                           option('PROXY', proxy.url()) + option('TRACE', trace) +
                           f"call emit 'connect', VelkoSmtpConnect({rx(MAIL_HOST)}, "
                           f"{self.postfix.submission_port}, 'alice', 'secret')\n"
                           f"call emit 'send', VelkoSmtpSend('alice@example.test', 'bob@example.test', {rx(path)})\n"
                           "call emit 'quit', VelkoSmtpDisconnect()\n")
            self.assertEqual(run.returncode, 0, run.describe())
            with open(trace, errors='replace') as f:
                traced = f.read()
            self.assertEqual(run.value('connect'), b'235 2.7.0 Authentication successful', traced)
            self.assertTrue(run.value('send').startswith(b'250 '), run.value('send'))
            self.assertIn('connected to %s port %d, the name resolved by the proxy'
                          % (MAIL_HOST, self.postfix.submission_port), traced)
            self.assertIn('127.0.0.1.%d' % self.postfix.submission_port, proxy.log())
        self.assertEqual(below_added_headers(self.postfix.wait_for_message('bob', before + 1)), mail)


if __name__ == '__main__':
    unittest.main()
