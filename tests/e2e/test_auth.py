"""The login methods chosen with VelkoOption AUTH (USER, PLAIN, XOAUTH2, OAUTHBEARER,
APOP) against the scripted peer: the exact bytes of each exchange (worked out here
from the RFCs, with the RFCs' own examples where they have one), a response too long
for the AUTH line sent after the server's "+ ", the error exchanges of XOAUTH2 and
OAUTHBEARER, refusals and their texts (each at once), a greeting without an APOP
timestamp, a "+ " where no challenge is due, a challenge that is not base64, line
breaks in the user name, password or token refused before connecting, and the logins
inside TLS. One open fault is marked as an expected failure: ^A in a token or user name
of XOAUTH2 or OAUTHBEARER goes on the wire."""

import base64
import hashlib
import json
import unittest

from certs import TestCertsMixin
from e2e_case import HOST, E2ECase
from peer import CAPA_REFUSED, close, pop3_stls, read_line, send, start_tls
from rexx import rx

# RFC 1939's APOP example: this greeting, user mrose, password tanstaaf.
TIMESTAMP = b'<1896.697170952@dbc.mtview.ca.us>'
GREETING = b'+OK POP3 server ready ' + TIMESTAMP
# Each refusal comes at once: well inside this, far from the 30 s reply limit.
AT_ONCE = 5.0
# A bearer token of 405 characters: real access tokens often run to hundreds.
LONG_TOKEN = 'ya29.' + 'a0AfB_byC-' * 40
# The servers' errors: Google's XOAUTH2 example and RFC 7628's OAUTHBEARER example.
XOAUTH2_ERROR = {'status': '401', 'schemes': 'bearer', 'scope': 'https://mail.google.com/'}
OAUTHBEARER_ERROR = {'status': 'invalid_token', 'scope': 'example_scope',
                     'openid-configuration': 'https://example.com/.well-known/openid-configuration'}
FAILED = b'-ERR [AUTH] Authentication failed.'


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def plain(user, password):
    """RFC 4616: authorisation identity (empty) NUL user NUL password."""
    return b64('\0%s\0%s' % (user, password))


def xoauth2(user, token):
    """Google's XOAUTH2: user=U ^A auth=Bearer T ^A ^A."""
    return b64('user=%s\x01auth=Bearer %s\x01\x01' % (user, token))


def oauthbearer(user, host, port, token):
    """RFC 7628: the GS2 header with a=user (',' and '=' escaped), then host, port and
    auth, each ended by ^A, and a last ^A."""
    escaped = user.replace('=', '=3D').replace(',', '=2C')
    return b64('n,a=%s,\x01host=%s\x01port=%d\x01auth=Bearer %s\x01\x01'
               % (escaped, host, port, token))


def apop(user, timestamp, password):
    """RFC 1939: APOP user md5hex(timestamp password)."""
    return 'APOP %s %s' % (user, hashlib.md5(timestamp + password.encode()).hexdigest())


def error_challenge(error):
    return b'+ ' + b64(json.dumps(error)).encode()


def line(text):
    return (text.encode() if isinstance(text, str) else text) + b'\r\n'


def steps_for(pairs):
    """The peer's steps for (what the client sends, the server's reply) pairs: read
    one line, send the reply (None: no reply, the steps after the pairs decide)."""
    steps = []
    for _, reply in pairs:
        steps.append(read_line())
        if reply is not None:
            steps.append(send(line(reply)))
    return steps


def wire_of(pairs, port):
    """What the client must send for the pairs, each line with CR LF; a line that names
    the port is a function of it (OAUTHBEARER)."""
    return b''.join(line(sent(port) if callable(sent) else sent) for sent, _ in pairs)


class AuthCase(TestCertsMixin, E2ECase):
    def login(self, method, pairs, tail=(), *, user='alice', secret='secret', host=HOST,
              port_text=None, security='NONE', greeting=GREETING, before='', after=''):
        """VelkoConnect with AUTH `method` on a peer that greets, plays the pairs and
        then `tail`; checks the peer saw exactly the pairs' lines (inside TLS with
        SECURITY TLS or STARTTLS, where only STLS may come in clear). `port_text` is a
        function of the peer's port giving the port argument. Gives the run (values
        login, elapsed, and those of `after`)."""
        good = self.certs.good.pair
        if security == 'TLS':
            start = [start_tls(*good), send(line(greeting))]
        elif security == 'STARTTLS':
            start = pop3_stls(*good, greeting=greeting)
        else:
            start = [send(line(greeting))]
        peer = self.peer(start + steps_for(pairs) + list(tail),
                         host='::1' if host == '::1' else HOST)
        port = port_text(peer.port) if port_text else str(peer.port)
        if security != 'NONE':
            before += (f"call VelkoOption 'SECURITY', '{security}'\n"
                       f"call VelkoOption 'CAFILE', {rx(self.certs.ca_file)}\n")
        run = self.rexx(
            f"call VelkoOption 'AUTH', '{method}'\n{before}"
            "call time 'R'\n"
            f"call emit 'login', VelkoConnect({rx(host)}, {rx(port)}, {rx(user)}, {rx(secret)})\n"
            "call emit 'elapsed', time('E')\n" + after)
        [conn] = self.finished(peer)
        wire = wire_of(pairs, peer.port)
        if security == 'NONE':
            self.assertEqual(conn.received, wire)
        else:
            self.assertEqual(conn.received, b'' if security == 'TLS' else b'STLS\r\n')
            self.assertEqual(conn.tls_received, wire)
        return run


class ExactBytes(AuthCase):
    """A successful login sends what the method's RFC says, and nothing else: the STAT
    behind it is answered by the peer's next line, so the exchange left nothing unread."""

    def accepted(self, method, pairs, **options):
        run = self.login(method, list(pairs) + [('STAT', '+OK 1 120')],
                         after="call emit 'stat', VelkoSendCommand('STAT')\n", **options)
        self.assertEqual(run.value('login'), line(pairs[-1][1])[:-2])
        self.assertEqual(run.value('stat'), b'+OK 1 120')

    def test_each_method_sends_what_its_rfc_says(self):
        long_password = 'p' * 200
        google_token = 'ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg'
        rfc7628_token = 'vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg=='
        cases = [
            # (name, method, [(client line, reply)], VelkoConnect's arguments)
            # CAPA first (RFC 2449; PIPELINING AUTO), here refused: USER and PASS one at a time
            ('USER and PASS', 'USER',
             [('CAPA', CAPA_REFUSED), ('USER alice', '+OK'), ('PASS secret', '+OK Logged in.')], {}),
            # RFC 4616's example, RFC 1939's example
            ('PLAIN', 'PLAIN', [('AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm', '+OK Logged in.')],
             dict(user='tim', secret='tanstaaftanstaaf')),
            ('APOP', 'APOP',
             [('APOP mrose c4c9334bac560ecc979e58001b3e22fb', '+OK maildrop has 1 message')],
             dict(user='mrose', secret='tanstaaf')),
            ('XOAUTH2', 'XOAUTH2',
             [('AUTH XOAUTH2 ' + xoauth2('someuser@example.com', google_token), '+OK Logged in.')],
             dict(user='someuser@example.com', secret=google_token)),
            ('OAUTHBEARER', 'OAUTHBEARER',
             [(lambda port: 'AUTH OAUTHBEARER ' + oauthbearer('user@example.com', HOST, port,
                                                              rfc7628_token), '+OK Logged in.')],
             dict(user='user@example.com', secret=rfc7628_token)),
            # the host as given (not its address), the port as read from its text, the
            # GS2 header's escapes for ',' and '='
            ('OAUTHBEARER by name, port text with a sign, user with , and =', 'OAUTHBEARER',
             [(lambda port: 'AUTH OAUTHBEARER ' + oauthbearer('a,b=c', 'localhost', port, 'tok'),
               '+OK Logged in.')],
             dict(user='a,b=c', secret='tok', host='localhost', port_text=lambda p: '+%d' % p)),
            # RFC 5034: an AUTH line that would pass 255 octets goes without its
            # response, which follows the server's "+ " on its own line
            ('XOAUTH2, long token', 'XOAUTH2',
             [('AUTH XOAUTH2', '+ '), (xoauth2('alice', LONG_TOKEN), '+OK Logged in.')],
             dict(secret=LONG_TOKEN)),
            ('OAUTHBEARER, long token', 'OAUTHBEARER',
             [('AUTH OAUTHBEARER', '+ '),
              (lambda port: oauthbearer('alice', HOST, port, LONG_TOKEN), '+OK Logged in.')],
             dict(secret=LONG_TOKEN)),
            ('PLAIN, long password', 'PLAIN',
             [('AUTH PLAIN', '+ '), (plain('alice', long_password), '+OK Logged in.')],
             dict(secret=long_password)),
            ('PLAIN, long password, a bare "+"', 'PLAIN',
             [('AUTH PLAIN', '+'), (plain('alice', long_password), '+OK Logged in.')],
             dict(secret=long_password)),
            # the timestamp at the end of a greeting far longer than a quoted reply
            ('APOP, timestamp after character 1,023', 'APOP',
             [(apop('alice', b'<1.2@x>', 'secret'), '+OK maildrop has 1 message')],
             dict(greeting=b'+OK ' + b'b' * 1189 + b' <1.2@x>')),
            # RFC 4422 appendix A: the authorisation identity, or "=" for none; the
            # password argument goes nowhere
            ('EXTERNAL with the user name', 'EXTERNAL',
             [('AUTH EXTERNAL ' + b64('alice'), '+OK Logged in.')], dict(secret='unused')),
            ('EXTERNAL without one', 'EXTERNAL', [('AUTH EXTERNAL =', '+OK Logged in.')],
             dict(user='', secret='')),
        ]
        for name, method, pairs, options in cases:
            with self.subTest(name):
                self.accepted(method, pairs, **options)

    def test_255_octets_with_cr_lf_still_go_on_the_auth_line(self):
        # 'AUTH XOAUTH2 ' + 240 characters of base64 + CR LF is 255 octets: a token of
        # 155 characters for alice; one more character makes the line 259 octets long.
        for length, on_the_line in ((155, True), (156, False)):
            token = 't' * length
            whole = 'AUTH XOAUTH2 ' + xoauth2('alice', token)
            self.assertEqual(len(line(whole)), 255 if on_the_line else 259)
            with self.subTest(octets=len(line(whole))):
                pairs = ([(whole, '+OK in')] if on_the_line else
                         [('AUTH XOAUTH2', '+ '), (xoauth2('alice', token), '+OK in')])
                self.accepted('XOAUTH2', pairs, secret=token)

    def test_each_method_inside_tls(self):
        # Nothing of the exchange in clear; APOP's timestamp is the one of the greeting
        # before STLS.
        cases = [
            # (security, method, [(client line, reply)], the secret)
            ('TLS', 'PLAIN', [('AUTH PLAIN ' + plain('alice', 'secret'), '+OK in')], 'secret'),
            ('STARTTLS', 'APOP', [(apop('alice', TIMESTAMP, 'secret'), '+OK in')], 'secret'),
            ('TLS', 'XOAUTH2', [('AUTH XOAUTH2', '+ '), (xoauth2('alice', LONG_TOKEN), '+OK in')],
             LONG_TOKEN),
            ('STARTTLS', 'OAUTHBEARER',
             [(lambda port: 'AUTH OAUTHBEARER ' + oauthbearer('alice', 'localhost', port, 'tok'),
               '+OK in')], 'tok'),
        ]
        for security, method, pairs, secret in cases:
            with self.subTest(security=security, method=method):
                self.accepted(method, pairs, secret=secret, host='localhost', security=security)


class Refusals(AuthCase):
    """Each refusal and each broken exchange ends the call at once with its text; the
    client sends what the exchange asks for and nothing more (no USER, no retry)."""

    def refused(self, method, pairs, tail=(), **options):
        run = self.login(method, pairs, tail, after="call emit 'close', VelkoCloseSocket()\n",
                         **options)
        self.assertLess(float(run.value('elapsed')), AT_ONCE)
        self.assertEqual(run.value('close'), b'1')
        return run.value('login')

    def test_refusals_and_error_exchanges(self):
        token = 'tok'
        x_line = 'AUTH XOAUTH2 ' + xoauth2('alice', token)
        p_line = 'AUTH PLAIN ' + plain('alice', 'secret')

        def b_line(port):
            return 'AUTH OAUTHBEARER ' + oauthbearer('alice', HOST, port, token)

        long_x = xoauth2('alice', LONG_TOKEN)
        x_error, b_error = error_challenge(XOAUTH2_ERROR), error_challenge(OAUTHBEARER_ERROR)
        cases = [
            # (name, method, secret, [(client line, reply)], steps after them, text)
            ('PLAIN refused', 'PLAIN', 'secret', [(p_line, FAILED)], [],
             b'-err-AUTH-PLAIN-not-accepted:--ERR-[AUTH]-Authentication-failed.'),
            ('APOP refused', 'APOP', 'secret',
             [(apop('alice', TIMESTAMP, 'secret'), b'-ERR [AUTH] Password mismatch')], [],
             b'-err-APOP-not-accepted:--ERR-[AUTH]-Password-mismatch'),
            ('mechanism not offered', 'XOAUTH2', token,
             [(x_line, b'-ERR Unsupported authentication mechanism.')], [],
             b'-err-AUTH-XOAUTH2-not-accepted:--ERR-Unsupported-authentication-mechanism.'),
            # the error challenge is answered (an empty line; ^A in base64) so that the
            # server's final -ERR is what the script sees
            ('XOAUTH2 error exchange', 'XOAUTH2', token, [(x_line, x_error), ('', FAILED)], [],
             b'-err-AUTH-XOAUTH2-not-accepted:--ERR-[AUTH]-Authentication-failed.'),
            ('OAUTHBEARER error exchange', 'OAUTHBEARER', token,
             [(b_line, b_error), ('AQ==', FAILED)], [],
             b'-err-AUTH-OAUTHBEARER-not-accepted:--ERR-[AUTH]-Authentication-failed.'),
            ('XOAUTH2 error exchange after a long token', 'XOAUTH2', LONG_TOKEN,
             [('AUTH XOAUTH2', '+ '), (long_x, x_error), ('', FAILED)], [],
             b'-err-AUTH-XOAUTH2-not-accepted:--ERR-[AUTH]-Authentication-failed.'),
            ('OAUTHBEARER error exchange after a long token', 'OAUTHBEARER', LONG_TOKEN,
             [('AUTH OAUTHBEARER', '+ '),
              (lambda port: oauthbearer('alice', HOST, port, LONG_TOKEN), b_error),
              ('AQ==', FAILED)], [],
             b'-err-AUTH-OAUTHBEARER-not-accepted:--ERR-[AUTH]-Authentication-failed.'),
            ('long token, AUTH alone refused', 'XOAUTH2', LONG_TOKEN,
             [('AUTH XOAUTH2', b'-ERR Unsupported authentication mechanism.')], [],
             b'-err-AUTH-XOAUTH2-not-accepted:--ERR-Unsupported-authentication-mechanism.'),
            ('server gone after the error challenge', 'XOAUTH2', token,
             [(x_line, x_error), ('', None)], [close()],
             b'-err-AUTH-XOAUTH2-not-accepted:--err-Connection-closed-by-server'),
            ('server gone instead of answering AUTH', 'PLAIN', 'secret', [(p_line, None)],
             [close()], b'-err-AUTH-PLAIN-not-accepted:--err-Connection-closed-by-server'),
            # "+ " where none is due: cancelled with "*" (RFC 5034)
            ('PLAIN answered with "+ "', 'PLAIN', 'secret',
             [(p_line, '+ '), ('*', b'-ERR [AUTH] Authentication cancelled.')], [],
             b'-err-AUTH-PLAIN:-unexpected-continuation-from-the-server\0'),
            ('a second "+ " after the long response', 'PLAIN', 'p' * 200,
             [('AUTH PLAIN', '+ '), (plain('alice', 'p' * 200), '+ '), ('*', b'-ERR cancelled')],
             [], b'-err-AUTH-PLAIN:-unexpected-continuation-from-the-server\0'),
            ('a second challenge after the answered error', 'OAUTHBEARER', token,
             [(b_line, b_error), ('AQ==', '+ '), ('*', b'-ERR cancelled')], [],
             b'-err-AUTH-OAUTHBEARER:-unexpected-continuation-from-the-server\0'),
            ('"+ " answering the empty line of XOAUTH2', 'XOAUTH2', token,
             [(x_line, x_error), ('', '+ more'), ('*', b'-ERR cancelled')], [],
             b'-err-AUTH-XOAUTH2:-unexpected-continuation-from-the-server\0'),
            # an error challenge that is not base64 (raw JSON, a common mistake; base64
            # without its padding)
            ('XOAUTH2 challenge not base64', 'XOAUTH2', token,
             [(x_line, b'+ ' + json.dumps(XOAUTH2_ERROR).encode()), ('*', b'-ERR cancelled')],
             [], b"-err-AUTH-XOAUTH2:-the-server's-challenge-is-not-base64\0"),
            ('OAUTHBEARER challenge not base64', 'OAUTHBEARER', token,
             [(b_line, b'+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0'), ('*', b'-ERR cancelled')], [],
             b"-err-AUTH-OAUTHBEARER:-the-server's-challenge-is-not-base64\0"),
            # padding in the middle, only padding, only blanks: RFC 4648 base64 has none
            *(('XOAUTH2 challenge %r' % challenge, 'XOAUTH2', token,
               [(x_line, b'+ ' + challenge), ('*', b'-ERR cancelled')], [],
               b"-err-AUTH-XOAUTH2:-the-server's-challenge-is-not-base64\0")
              for challenge in (b'QQ=A', b'====', b'    ')),
        ]
        for name, method, secret, pairs, tail, text in cases:
            with self.subTest(name):
                self.assertEqual(self.refused(method, pairs, tail, secret=secret), text)

    def test_unanswered_exchange_ends_at_the_reply_limit(self):
        # The answer to the error challenge gets no reply: the reply-line limit (1 s
        # here) ends the exchange, quoted like a refusal.
        token = 'tok'
        pairs = [('AUTH XOAUTH2 ' + xoauth2('alice', token), error_challenge(XOAUTH2_ERROR)),
                 ('', None)]
        run = self.login('XOAUTH2', pairs, secret=token,
                         before="call VelkoOption 'REPLYTIMEOUT', 1\n")
        self.assertEqual(run.value('login'),
                         b'-err-AUTH-XOAUTH2-not-accepted:--err-Recv-timed-out-(1000)')
        self.assertGreaterEqual(float(run.value('elapsed')), 1.0)
        self.assertLess(float(run.value('elapsed')), AT_ONCE)

    def test_apop_without_a_timestamp_sends_nothing(self):
        cases = [
            ('no angle brackets', b'+OK POP3 ready'),
            ('an unclosed bracket', b'+OK POP3 ready <1896.697170952@dbc'),
            ('a closing bracket only', b'+OK POP3 ready 1896.697170952@dbc>'),
        ]
        for name, greeting in cases:
            with self.subTest(name):
                text = self.refused('APOP', [], greeting=greeting)
                self.assertEqual(text, b"-err-APOP-needs-a-timestamp-in-the-server's-greeting\0")
        with self.subTest('STARTTLS: not even STLS goes out'):
            peer = self.peer([send(b'+OK POP3 ready\r\n')])
            run = self.rexx("call VelkoOption 'AUTH', 'APOP'\n"
                            "call VelkoOption 'SECURITY', 'STARTTLS'\n"
                            f"call emit 'login', VelkoConnect({rx(HOST)}, {peer.port}, 'a', 'b')\n")
            self.assertEqual(run.value('login'),
                             b"-err-APOP-needs-a-timestamp-in-the-server's-greeting\0")
            self.assertEqual(self.finished(peer)[0].received, b'')

    def test_refused_greeting_is_reported_as_before(self):
        run = self.login('APOP', [], greeting=b'-ERR busy <1.2@host>')
        self.assertEqual(run.value('login'),
                         b'-err-POP-server-refused-connection:--ERR-busy-<1.2@host>')


class RefusedBeforeConnecting(AuthCase):
    # 'AUTH XOAUTH2 ' + the response (base64 of 20 + 5 + n octets for alice and a token
    # of n characters) must fit the 65,536-byte buffer with CR LF and NUL: n = 49,115
    # does, 49,116 does not.
    LONGEST_TOKEN = 49115

    def test_line_breaks_and_lengths(self):
        cases = [
            # (method, user, secret (REXX), text)
            ('XOAUTH2', "'alice'", "'tok' || '0d0a'x || 'DELE 1'", 'access token holds a line break'),
            ('XOAUTH2', "'alice'", "'tok' || '0d'x", 'access token holds a line break'),
            ('OAUTHBEARER', "'alice'", "'0a'x || 'tok'", 'access token holds a line break'),
            ('PLAIN', "'alice'", "'sec' || '0d0a'x || 'ret'", 'password holds a line break'),
            ('APOP', "'alice'", "'secret' || '0a'x", 'password holds a line break'),
            ('OAUTHBEARER', "'al' || '0a'x || 'ice'", "'tok'", 'user name holds a line break'),
            ('PLAIN', "'alice' || '0d'x", "'secret'", 'user name holds a line break'),
            ('XOAUTH2', "'alice'", f"copies('t', {self.LONGEST_TOKEN + 1})", 'access token too long'),
            ('PLAIN', "'alice'", "copies('p', 60000)", 'password too long'),
            # A NUL would cut the user name or the secret short on the wire or in the
            # server's decoding: refused for every method.
            ('USER', "'al' || '00'x || 'ice'", "'secret'", 'user name holds a NUL'),
            ('USER', "'alice'", "'sec' || '00'x", 'password holds a NUL'),
            ('PLAIN', "'alice' || '00'x", "'secret'", 'user name holds a NUL'),
            ('PLAIN', "'alice'", "'00'x || 'secret'", 'password holds a NUL'),
            ('APOP', "'00'x || 'alice'", "'secret'", 'user name holds a NUL'),
            ('APOP', "'alice'", "'sec' || '00'x || 'ret'", 'password holds a NUL'),
            ('XOAUTH2', "'ali' || '00'x || 'ce'", "'tok'", 'user name holds a NUL'),
            ('XOAUTH2', "'alice'", "'tok' || '00'x", 'access token holds a NUL'),
            ('OAUTHBEARER', "'alice' || '00'x", "'tok'", 'user name holds a NUL'),
            ('OAUTHBEARER', "'alice'", "'00'x || 'tok'", 'access token holds a NUL'),
        ]
        peer = self.peer([send(line(GREETING))])
        port = rx(str(peer.port))
        body = ''.join(f"call VelkoOption 'AUTH', '{method}'\n"
                       f"call emit 'c{i}', VelkoConnect('127.0.0.1', {port}, {user}, {secret})\n"
                       for i, (method, user, secret, _) in enumerate(cases))
        run = self.rexx(body)
        for i, (method, _, _, text) in enumerate(cases):
            with self.subTest(method=method, text=text):
                self.assertEqual(run.value(f'c{i}'), ('-err ' + text).replace(' ', '-').encode() + b'\0')
        self.assertFalse(peer.wait(1.0))
        self.assertEqual(peer.connections, [], 'a refused login still connected')

    # ^A separates the key-value pairs of XOAUTH2 and OAUTHBEARER (RFC 7628's kvsep)
    # as CR LF separates commands, and a bearer token (RFC 6750's b64token) never
    # holds one: 'tok' ^A 'x=y' would go out as user=alice ^A auth=Bearer tok ^A x=y
    # ^A ^A, a pair the script never meant. Refused before connecting.
    def test_pair_separator_in_token_or_user_is_refused(self):
        cases = [
            ('XOAUTH2', "'alice'", "'tok' || '01'x || 'x=y'"),
            ('OAUTHBEARER', "'alice'", "'tok' || '01'x || 'x=y'"),
            ('OAUTHBEARER', "'alice' || '01'x || 'host=elsewhere'", "'tok'"),
        ]
        # a peer that would take each of them
        peer = self.peer(*[[send(line(GREETING)), read_line(), send(b'+OK in\r\n')]] * len(cases))
        body = ''.join(f"call VelkoOption 'AUTH', '{method}'\n"
                       f"call emit 'c{i}', VelkoConnect('127.0.0.1', {peer.port}, {user}, {secret})\n"
                       for i, (method, user, secret) in enumerate(cases))
        run = self.rexx(body)
        for i, case in enumerate(cases):
            with self.subTest(case):
                result = run.value(f'c{i}')
                self.assertRegex(result, rb'^-err-(user-name|access-token)-.*\0$')
        self.assertFalse(peer.wait(1.0))
        self.assertEqual(peer.connections, [], 'a token holding ^A went on the wire')

    def test_longest_token_goes_out_whole(self):
        token = 't' * self.LONGEST_TOKEN
        run = self.login('XOAUTH2', [('AUTH XOAUTH2', '+ '), (xoauth2('alice', token), '+OK in')],
                         secret=token)
        self.assertEqual(run.value('login'), b'+OK in')


if __name__ == '__main__':
    unittest.main()
