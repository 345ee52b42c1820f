"""The login methods (VelkoOption AUTH) against a real Dovecot, in plain text, over TLS
(the POP3S port) and with STLS: USER/PASS, AUTH PLAIN and APOP with the passwd-file's
plain-text passwords, AUTH XOAUTH2 and OAUTHBEARER with bearer tokens Dovecot checks
itself (its oauth2 passdb with a local HS256 key), short ones on the AUTH line and long
ones after Dovecot's "+ ". Dovecot's log says which method each login used. Every
refusal (wrong password, expired token, token signed with another key, token of
another user) gives its text at once, with the error exchanges of XOAUTH2 and
OAUTHBEARER carried through to Dovecot's final -ERR; a Dovecot that offers neither
APOP nor OAuth 2.0 is refused at once too."""

import re
import time
import unittest

from dovecot import Dovecot, mint_jwt, oauthbearer_response, xoauth2_response
from rexx import rx, run_rexx
from security_modes import IPV6_OR_4, OverStarttls, OverTls, Plain

MECHANISMS = 'plain apop xoauth2 oauthbearer'
FAILED = '-ERR [AUTH] Authentication failed.'
# Refusals come at once: Dovecot answers failures after about half a second here
# (fast_failure), far from velkox's 30 s reply limit.
AT_ONCE = 5.0
# An AUTH line longer than 255 octets: the token's response goes after the "+ ".
LONGEST_AUTH_LINE = 255


def refused(label, reply=FAILED):
    """A refusal as VelkoConnect hands it back: '-err ' + label + ': ' + reply, every
    space a '-', no NUL."""
    return ('-err %s: %s' % (label, reply)).replace(' ', '-').encode()


def long_token(secret, user='alice', exp_in=600):
    """A token Dovecot accepts (when exp_in > 0) whose XOAUTH2 and OAUTHBEARER
    responses do not fit on the AUTH line."""
    return mint_jwt(secret, user, time.time() + exp_in, claims={'scope': 'pop ' * 60})


class DovecotAuth(Plain, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        options = dict(cls.server_options())
        options.update(auth_mechanisms=MECHANISMS, oauth2=True, fast_failure=True)
        cls.server = Dovecot(users={'alice': 'secret', 'bob': 'pw'}, **options)
        cls.server.add_message(b'Subject: one\r\n\r\nOne.\r\n')
        cls.server.start()
        cls.address = (cls.host_of(cls.server), str(cls.port_of(cls.server)))

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def logins(self, cases, after_login):
        """One script logging in once per case (method, user, secret), with `after_login`
        (REXX, may use n) after each VelkoConnect; values login.n and elapsed.n."""
        body = self.options() + 'parse arg host port\n'
        for n, (method, user, secret) in enumerate(cases):
            body += (f"n = {n}\n"
                     f"call VelkoOption 'AUTH', '{method}'\n"
                     "call time 'R'\n"
                     f"call emit 'login.'n, VelkoConnect(host, port, {rx(user)}, {rx(secret)})\n"
                     "call emit 'elapsed.'n, time('E')\n" + after_login)
        return run_rexx(body, args=self.address)

    def login_methods(self, seen, count):
        """The methods of the next `count` logins in Dovecot's log after offset `seen`,
        each with its connection ('TLS' or 'secured')."""
        deadline = time.monotonic() + 5
        while True:     # Dovecot writes its log on its own time
            found = re.findall(r'Login: user=<(\w+)>, method=(\w+), .*?, (TLS|secured)',
                               self.server.log()[seen:])
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def test_each_method_logs_in(self):
        secret = self.server.oauth2_secret
        token, long = self.server.token(), long_token(secret)
        cases = [
            # (VelkoOption AUTH, user, secret, the method Dovecot logs)
            ('USER', 'alice', 'secret', 'PLAIN'),   # Dovecot logs USER/PASS as PLAIN
            ('PLAIN', 'alice', 'secret', 'PLAIN'),
            ('APOP', 'alice', 'secret', 'APOP'),
            ('XOAUTH2', 'alice', token, 'XOAUTH2'),
            ('OAUTHBEARER', 'alice', token, 'OAUTHBEARER'),
            ('XOAUTH2', 'alice', long, 'XOAUTH2'),
            ('OAUTHBEARER', 'alice', long, 'OAUTHBEARER'),
            ('PLAIN', 'bob', 'pw', 'PLAIN'),
        ]
        # The long token really takes the way after the "+ " (its bytes are checked
        # against the scripted peer).
        for line in ('AUTH XOAUTH2 ' + xoauth2_response('alice', long),
                     'AUTH OAUTHBEARER ' + oauthbearer_response('alice', long)):
            self.assertGreater(len(line) + 2, LONGEST_AUTH_LINE)
        seen = len(self.server.log())
        run = self.logins([c[:3] for c in cases],
                          "call emit 'stat.'n, VelkoSendCommand('STAT')\n"
                          "call emit 'quit.'n, VelkoDisconnect()\n")
        for n, (method, user, _, _) in enumerate(cases):
            with self.subTest(method=method, user=user, n=n):
                self.assertEqual(run.value(f'login.{n}'), b'+OK Logged in.', run.describe())
                stat = b'+OK 1 ' if user == 'alice' else b'+OK 0 0'
                self.assertTrue(run.value(f'stat.{n}').startswith(stat), run.value(f'stat.{n}'))
                self.assertEqual(run.value(f'quit.{n}'), b'1')
        logged = self.login_methods(seen, len(cases))
        connection = 'secured' if self.SECURITY == 'NONE' else 'TLS'
        self.assertEqual(logged, [(user, logs, connection) for _, user, _, logs in cases],
                         self.server.log()[seen:])

    def test_refusals_at_once(self):
        secret, now = self.server.oauth2_secret, time.time()
        expired = mint_jwt(secret, 'alice', now - 60)
        other_key = mint_jwt(b'k' * 32, 'alice', now + 600)
        of_bob = mint_jwt(secret, 'bob', now + 600)
        cases = [
            # (VelkoOption AUTH, user, secret, result)
            ('USER', 'alice', 'Secret', refused('password-not-accepted')),
            ('PLAIN', 'alice', 'Secret', refused('AUTH-PLAIN-not-accepted')),
            ('PLAIN', 'mallory', 'secret', refused('AUTH-PLAIN-not-accepted')),
            ('APOP', 'alice', 'Secret', refused('APOP-not-accepted')),
            ('APOP', 'mallory', 'secret', refused('APOP-not-accepted')),
            ('XOAUTH2', 'alice', expired, refused('AUTH-XOAUTH2-not-accepted')),
            ('XOAUTH2', 'alice', other_key, refused('AUTH-XOAUTH2-not-accepted')),
            ('XOAUTH2', 'alice', of_bob, refused('AUTH-XOAUTH2-not-accepted')),
            ('XOAUTH2', 'alice', long_token(secret, exp_in=-60), refused('AUTH-XOAUTH2-not-accepted')),
            ('OAUTHBEARER', 'alice', expired, refused('AUTH-OAUTHBEARER-not-accepted')),
            ('OAUTHBEARER', 'alice', other_key, refused('AUTH-OAUTHBEARER-not-accepted')),
            ('OAUTHBEARER', 'alice', long_token(b'k' * 32), refused('AUTH-OAUTHBEARER-not-accepted')),
        ]
        seen = len(self.server.log())
        run = self.logins([c[:3] for c in cases], "call emit 'close.'n, VelkoCloseSocket()\n")
        for n, (method, user, _, text) in enumerate(cases):
            with self.subTest(method=method, user=user, n=n):
                self.assertEqual(run.value(f'login.{n}'), text, run.describe())
                self.assertLess(float(run.value(f'elapsed.{n}')), AT_ONCE)
                self.assertEqual(run.value(f'close.{n}'), b'1')
        self.assertNotIn('Login: ', self.server.log()[seen:])


class DovecotAuthOverTls(OverTls, DovecotAuth):
    HOST = 'localhost'


class DovecotAuthOverStarttls(OverStarttls, DovecotAuth):
    HOST = IPV6_OR_4


class MethodsNotOffered(unittest.TestCase):
    """A Dovecot with only PLAIN: its greeting has no APOP timestamp, and XOAUTH2 and
    OAUTHBEARER are unknown to it."""

    def test_refused_at_once(self):
        cases = [
            # (VelkoOption AUTH, result)
            ('APOP', b"-err-APOP-needs-a-timestamp-in-the-server's-greeting\0"),
            ('XOAUTH2', refused('AUTH-XOAUTH2-not-accepted',
                                '-ERR [AUTH] Unsupported authentication mechanism.')),
            ('OAUTHBEARER', refused('AUTH-OAUTHBEARER-not-accepted',
                                    '-ERR [AUTH] Unsupported authentication mechanism.')),
            ('PLAIN', b'+OK Logged in.'),
        ]
        with Dovecot(fast_failure=True) as server:
            body = 'parse arg host port\n'
            for n, (method, _) in enumerate(cases):
                body += (f"call VelkoOption 'AUTH', '{method}'\n"
                         "call time 'R'\n"
                         f"call emit 'login.{n}', VelkoConnect(host, port, 'alice', 'secret')\n"
                         f"call emit 'elapsed.{n}', time('E')\n"
                         "call VelkoCloseSocket\n")
            run = run_rexx(body, args=(server.host, str(server.port)))
        for n, (method, text) in enumerate(cases):
            with self.subTest(method):
                self.assertEqual(run.value(f'login.{n}'), text, run.describe())
                self.assertLess(float(run.value(f'elapsed.{n}')), AT_ONCE)


if __name__ == '__main__':
    unittest.main()
