"""OAuth 2.0 sign-in and token renewal end to end: VelkoOAuthStart, VelkoOAuthFinish and
VelkoOAuthToken against a test authorization server (tests/support/oauth_server.py, TLS
from the test CA, verified with OAUTHCAFILE) whose access tokens are JWTs that a real
Dovecot checks itself, for POP3 over TLS and for Postfix's submission through Dovecot's
SASL. The test plays the user: it approves or denies the device code at the server, or
follows the browser's address and then the redirect with an HTTP GET. Every secret the
server handed out is looked for in the trace, the texts and the token file's neighbours."""

import json
import os
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from dovecot import Dovecot
from oauth_server import OAuthServer
from postfix import Postfix
from rexx import quote, rx, run_rexx, start_rexx
from security_modes import tls_certs

CLIENT = 'velkox-test'
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
EXAMPLES = os.path.join(REPO, 'examples')
MAIL = b'From: bob@example.test\nTo: alice@example.test\nSubject: by oauth\n\nSent with a token.\n'


def dashed(text):
    """A CLASSIC failure text of velkox's own: spaces as '-', a NUL after it."""
    return text.replace(' ', '-').encode() + b'\0'


class OAuthEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tls_certs()
        cls.dovecot = Dovecot(tls=cls.certs.good.pair, oauth2=True, fast_failure=True)
        cls.dovecot.start()
        cls.postfix = Postfix(mail_dir=os.path.join(cls.dovecot.dir, 'mail'), tls=cls.certs.good.pair,
                              tls_ca=cls.certs.ca_file, oauth2_secret=cls.dovecot.oauth2_secret)
        cls.postfix.start()

    @classmethod
    def tearDownClass(cls):
        cls.postfix.cleanup()
        cls.dovecot.cleanup()

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix='velkox-oauth-')
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.token_file = os.path.join(self.folder, 'alice.token')
        self.trace = os.path.join(self.folder, 'session.trace')

    def server(self, **options):
        server = OAuthServer(self.certs.good.pair, self.dovecot.oauth2_secret, client_id=CLIENT, **options)
        server.start()
        self.addCleanup(server.stop)
        return server

    def prologue(self, server, flow='device', texts='CLASSIC'):
        return (f"call VelkoOption 'OAUTHCAFILE', {quote(self.certs.ca_file)}\n"
                f"call VelkoOption 'TRACE', {quote(self.trace)}\n"
                f"call VelkoOption 'TEXTS', '{texts}'\n"
                f"file = {quote(self.token_file)}\n" + server.rexx_stem('p.', flow))

    def sign_in_by_device(self, server, secret=None, approve=True, **server_changes):
        """Start and Finish in one script while the test approves (or denies) the code
        it showed; gives the run and the user code the server issued."""
        secret_arg = ', ' + quote(secret) if secret else ''
        body = (self.prologue(server) +
                f"call emit 'start', VelkoOAuthStart(file, 'p.', '{CLIENT}'{secret_arg})\n"
                "call emit 'finish', VelkoOAuthFinish(file, 60)\n")
        script = start_rexx(body)
        user_code = server.wait_for_poll()
        (server.approve if approve else server.deny)(user_code)
        return script.finish(90), user_code

    def fetch_and_send(self, token_expr='VelkoOAuthToken(file)'):
        """REXX: POP3 over TLS with XOAUTH2 and with OAUTHBEARER, then SMTP submission
        with XOAUTH2, each with the token of the file."""
        return (f"call VelkoOption 'SECURITY', 'TLS'\n"
                f"call VelkoOption 'CAFILE', {quote(self.certs.ca_file)}\n"
                "do m = 1 to 2\n"
                "  call VelkoOption 'AUTH', word('XOAUTH2 OAUTHBEARER', m)\n"
                f"  call emit 'pop.'m, VelkoConnect('127.0.0.1', {self.dovecot.tls_port}, 'alice', {token_expr})\n"
                "  call emit 'stat.'m, VelkoSendCommand('STAT')\n"
                "  call emit 'quit.'m, VelkoDisconnect()\n"
                "end\n"
                f"call VelkoOption 'SECURITY', 'STARTTLS'\n"
                "call VelkoOption 'AUTH', 'XOAUTH2'\n"
                f"call emit 'smtp', VelkoSmtpConnect('127.0.0.1', {self.postfix.submission_port}, 'alice', "
                f"{token_expr})\n"
                f"call emit 'sent', VelkoSmtpSend('alice@example.test', 'alice@example.test', {quote(self.mail_file())})\n"
                "call emit 'smtpquit', VelkoSmtpDisconnect()\n")

    def mail_file(self):
        path = os.path.join(self.folder, 'mail.txt')
        with open(path, 'wb') as f:
            f.write(MAIL)
        return path

    def assert_mail_works(self, run):
        for m in ('1', '2'):
            self.assertEqual(run.value('pop.' + m), b'+OK Logged in.', run.describe())
            self.assertTrue(run.value('stat.' + m).startswith(b'+OK '), run.value('stat.' + m))
        self.assertTrue(run.value('smtp').startswith(b'235 '), run.describe())
        self.assertTrue(run.value('sent').startswith(b'250 '), run.describe())

    def assert_no_secret_around(self, server, texts=()):
        """No secret the server issued or took is in the trace, the texts or any file
        beside the token file; the token file itself is 0600."""
        mode = stat.S_IMODE(os.stat(self.token_file).st_mode)
        self.assertEqual(mode, 0o600)
        secrets = [s for s in server.issued if s]
        self.assertTrue(secrets)
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            if path == self.token_file or name == 'mail.txt':
                continue
            with open(path, 'rb') as f:
                data = f.read()
            for secret in secrets:
                self.assertNotIn(secret.encode(), data, name)
        for text in texts:
            for secret in secrets:
                self.assertNotIn(secret.encode(), text)

    # ----- the device flow -------------------------------------------------------------
    def test_device_sign_in_then_pop3_and_smtp_with_the_token(self):
        server = self.server(client_secret='client-secret-value', token_padding=3000)
        run, user_code = self.sign_in_by_device(server, secret='client-secret-value')
        verification = server.device_url.replace('/device', '/device-login')
        self.assertEqual(run.value('start'), f'open {verification} and enter {user_code}'.encode(),
                         run.describe())
        self.assertEqual(run.value('finish'), b'+OK signed in; the access token lasts 3600 seconds')
        before = len(self.postfix.messages('alice'))
        # Tokens of several KB: the logins take two steps where one line cannot hold them.
        run = run_rexx(self.prologue(server) + self.fetch_and_send())
        self.assert_mail_works(run)
        self.postfix.wait_for_message('alice', before + 1)
        self.assertEqual(server.refreshes(), [])     # the token was fresh: used as it was
        self.assert_no_secret_around(server, [v for _, v in run.items])
        with open(self.trace, encoding='latin-1') as f:
            trace = f.read()
        self.assertIn('OAuth: POST %s (device code)' % server.token_url, trace)
        self.assertIn('AUTH XOAUTH2', trace)

    def test_device_flow_ends_on_the_servers_word(self):
        cases = [
            # (server options, deny?, CLASSIC text)
            ({}, True, dashed('-err the sign-in was declined (access_denied from %s)')),
            ({'device_expires_in': 2}, False,
             dashed('-err the code expired before the sign-in was finished (expired_token from %s): start again')),
        ]
        for options, deny, text in cases:
            with self.subTest(options=options, deny=deny):
                server = self.server(**options)
                body = (self.prologue(server) +
                        f"call emit 'start', VelkoOAuthStart(file, 'p.', '{CLIENT}')\n"
                        "call emit 'finish', VelkoOAuthFinish(file)\n"
                        "call emit 'token', VelkoOAuthToken(file)\n")
                script = start_rexx(body)
                user_code = server.wait_for_poll()
                if deny:
                    server.deny(user_code)
                run = script.finish(60)
                self.assertEqual(run.value('finish'), text.replace(b'%s', server.token_url.encode()),
                                 run.describe())
                self.assertEqual(run.value('token'),
                                 dashed('-err %s holds no sign-in: sign in with VelkoOAuthStart and '
                                        'VelkoOAuthFinish' % self.token_file))

    def test_slow_down_adds_five_seconds_to_the_interval(self):
        server = self.server(interval=1)
        server.slow_down_polls = 1
        run, _ = self.sign_in_by_device(server)
        self.assertEqual(run.value('finish'), b'+OK signed in; the access token lasts 3600 seconds',
                         run.describe())
        polls = server.polls()
        self.assertGreaterEqual(len(polls), 2)
        # the first poll got slow_down: the next came 1 + 5 seconds later, not 1
        self.assertGreaterEqual(polls[1] - polls[0], 6 - 0.3)

    def test_a_signal_ends_the_wait_at_once(self):
        server = self.server()
        started = os.path.join(self.folder, 'started')
        for flow, sig in (('device', signal.SIGINT), ('device', signal.SIGTERM), ('browser', signal.SIGINT)):
            body = (self.prologue(server, flow) +
                    f"call emit 'start', VelkoOAuthStart(file, 'p.', '{CLIENT}')\n"
                    f"call lineout {quote(started)}, 'yes'\n"
                    f"call lineout {quote(started)}\n"
                    "signal on halt\n"
                    "r = VelkoOAuthFinish(file, 300)\n"
                    "call emit 'finish', r\n"
                    "exit 0\n"
                    "halt:\n"
                    "call emit 'halted', r\n")
            with self.subTest(flow=flow, signal=sig):
                if os.path.exists(started):
                    os.remove(started)
                script = start_rexx(body)
                if flow == 'device':
                    server.wait_for_poll()
                else:
                    deadline = time.monotonic() + 30
                    while not os.path.exists(started) and time.monotonic() < deadline:
                        time.sleep(0.05)
                time.sleep(0.3)   # into the wait between polls, or a poll, or for the browser
                sent = time.monotonic()
                script.process.send_signal(sig)
                run = script.finish(30)
                ended = time.monotonic() - sent
                # far within the five-minute limit: the wait ended when the signal came
                self.assertLess(ended, 10, run.describe())
                self.assertEqual(run.value('halted'), dashed('-err OAuth wait interrupted by a signal'),
                                 run.describe())
                with server.lock:
                    server.devices.clear()

    def test_servers_not_verified_or_not_https_are_not_asked(self):
        server = self.server()
        plain_http = server.device_url.replace('https://', 'http://')
        cases = [
            # (OAUTHCAFILE, device endpoint, what READABLE adds)
            ("''", server.device_url, 'SSL certificate problem'),
            (quote(self.certs.untrusted_ca_file), server.device_url, 'SSL certificate problem'),
            (quote(self.certs.ca_file), plain_http, 'Protocol "http" not supported'),
        ]
        for ca_file, device, reason in cases:
            with self.subTest(ca_file=ca_file, device=device):
                body = (self.prologue(server) + f"call VelkoOption 'OAUTHCAFILE', {ca_file}\n"
                        f"p.DEVICE = {quote(device)}\n"
                        f"call emit 'classic', VelkoOAuthStart(file, 'p.', '{CLIENT}')\n"
                        "call VelkoOption 'TEXTS', 'READABLE'\n"
                        f"call emit 'readable', VelkoOAuthStart(file, 'p.', '{CLIENT}')\n")
                run = run_rexx(body)
                self.assertEqual(run.value('classic'), dashed('-err no answer from %s' % device), run.describe())
                self.assertTrue(run.value('readable').startswith(('-err no answer from %s (' % device).encode()),
                                run.describe())
                self.assertIn(reason.encode(), run.value('readable'))
        self.assertEqual([path for _, path, _ in server.requests if path == '/device'], [])

    # ----- the browser flow ------------------------------------------------------------
    def browser_sign_in(self, server, finish_in_another_process=False, tamper=None, edit_file=None):
        """Start (and Finish, in the same script or a second one) while the test follows
        the browser's address; gives (run of Finish, what the browser was answered)."""
        url_file = os.path.join(self.folder, 'address')
        if os.path.exists(url_file):     # lineout appends
            os.remove(url_file)
        start = (self.prologue(server, 'browser') +
                 f"r = VelkoOAuthStart(file, 'p.', '{CLIENT}')\n"
                 "call emit 'start', r\n"
                 f"call lineout {quote(url_file)}, r\n"
                 f"call lineout {quote(url_file)}\n")
        finish = "call emit 'finish', VelkoOAuthFinish(file, 60)\n" \
                 "call emit 'token', VelkoOAuthToken(file)\n"
        if finish_in_another_process:
            first = run_rexx(start)
            self.assertTrue(first.value('start').startswith(b'open https://'), first.describe())
            if edit_file:
                edit_file()
            script = start_rexx(self.prologue(server, 'browser') + finish)
        else:
            script = start_rexx(start + finish)
            deadline = time.monotonic() + 30
            while not os.path.exists(url_file) and time.monotonic() < deadline:
                time.sleep(0.05)
        with open(url_file) as f:
            address = f.read().split()[1]
        location = server.authorize(address, self.certs.ca_file)
        if tamper:
            location = tamper(location)
        page = self.get_redirect(location)
        return script.finish(60), page, address

    def get_redirect(self, location):
        deadline = time.monotonic() + 20
        while True:     # a second process listens only once its Finish runs
            try:
                with urllib.request.urlopen(location, timeout=20) as answer:
                    return answer.status, answer.read()
            except urllib.error.HTTPError as answer:
                return answer.code, answer.read()
            except urllib.error.URLError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def test_browser_sign_in_with_pkce_then_pop3(self):
        server = self.server()
        run, (status, page), address = self.browser_sign_in(server)
        self.assertEqual(run.value('finish'), b'+OK signed in; the access token lasts 3600 seconds',
                         run.describe())
        self.assertEqual(status, 200)
        self.assertIn(b'Signed in', page)
        self.assertIn('code_challenge_method=S256', address)
        self.assertIn('redirect_uri=http%3A%2F%2F127.0.0.1%3A', address)
        self.assertTrue(run.value('token').startswith(b'eyJ'))
        run = run_rexx(self.prologue(server) + self.fetch_and_send())
        self.assert_mail_works(run)
        self.assert_no_secret_around(server, [v for _, v in run.items])

    def test_browser_refusals(self):
        def other_state(location):
            return location.replace('state=', 'state=x')

        def wrong_verifier():
            with open(self.token_file) as f:
                text = f.read()
            record = json.loads(text)
            record['pending']['code_verifier'] = 'A' * 43
            with open(self.token_file, 'w') as f:
                f.write(json.dumps(record))

        server = self.server()
        run, (status, _), _ = self.browser_sign_in(server, tamper=other_state)
        self.assertEqual(run.value('finish'),
                         dashed('-err the redirect does not belong to this sign-in (its state differs): start again'),
                         run.describe())
        self.assertEqual(status, 400)
        # The verifier the code's exchange sends is not the one the challenge was made
        # from: the server refuses (and the Finish of a second process listens anew).
        run, (status, _), _ = self.browser_sign_in(server, finish_in_another_process=True,
                                                   edit_file=wrong_verifier)
        self.assertEqual(run.value('finish'), dashed(
            '-err the sign-in was revoked or has expired (invalid_grant from %s): sign in again'
            % server.token_url), run.describe())
        self.assertEqual(status, 400)

    # ----- refresh ---------------------------------------------------------------------
    def test_expired_token_is_renewed_and_the_rotated_refresh_token_kept(self):
        server = self.server(expires_in=2)
        run, _ = self.sign_in_by_device(server)
        self.assertEqual(run.value('finish'), b'+OK signed in; the access token lasts 2 seconds', run.describe())
        with open(self.token_file) as f:
            first = json.load(f)
        time.sleep(3)       # the access token is past its exp now
        server.expires_in = 3600
        old = first['access_token']
        run = run_rexx(self.prologue(server) +
                       "call VelkoOption 'SECURITY', 'TLS'\n"
                       f"call VelkoOption 'CAFILE', {quote(self.certs.ca_file)}\n"
                       "call VelkoOption 'AUTH', 'XOAUTH2'\n"
                       f"call emit 'old', VelkoConnect('127.0.0.1', {self.dovecot.tls_port}, 'alice', {rx(old)})\n"
                       "call VelkoCloseSocket\n"
                       "call emit 't1', VelkoOAuthToken(file)\n"
                       "call emit 't2', VelkoOAuthToken(file)\n")
        self.assertEqual(run.value('old'), b'-err-AUTH-XOAUTH2-not-accepted:-' +
                         b'-ERR-[AUTH]-Authentication-failed.', run.describe())
        self.assertNotEqual(run.value('t1'), old.encode())
        self.assertEqual(run.value('t1'), run.value('t2'))   # fresh now: no second renewal
        self.assertEqual(len(server.refreshes()), 1)
        with open(self.token_file) as f:
            second = json.load(f)
        self.assertNotEqual(second['refresh_token'], first['refresh_token'])
        self.assertIn(second['refresh_token'], server.refresh_tokens)
        run = run_rexx(self.prologue(server) + self.fetch_and_send())
        self.assert_mail_works(run)

    def test_two_scripts_renewing_at_once_keep_the_refresh_token(self):
        server = self.server(expires_in=60)     # under five minutes: every call renews
        run, _ = self.sign_in_by_device(server)
        self.assertTrue(run.value('finish').startswith(b'+OK'), run.describe())
        server.expires_in = 3600
        body = self.prologue(server) + "call emit 't', VelkoOAuthToken(file)\n"
        scripts = [start_rexx(body) for _ in range(4)]
        runs = [s.finish(60) for s in scripts]
        tokens = {r.value('t') for r in runs}
        self.assertEqual(len(tokens), 1, [r.describe() for r in runs])
        self.assertTrue(tokens.pop().startswith(b'eyJ'))
        # the first renewed; the others waited for the lock and found a fresh token
        self.assertEqual(len(server.refreshes()), 1)
        with open(self.token_file) as f:
            self.assertIn(json.load(f)['refresh_token'], server.refresh_tokens)

    def test_a_provider_down_for_a_moment_leaves_a_token_that_still_works(self):
        cases = [
            # (seconds the access token lasts, what VelkoOAuthToken gives once the server is gone)
            (200, 'the old token'),
            (30, dashed('-err no answer from %s')),
        ]
        for lasts, expected in cases:
            with self.subTest(lasts=lasts):
                server = self.server(expires_in=lasts)
                self.sign_in_by_device(server)
                with open(self.token_file) as f:
                    old = json.load(f)['access_token']
                token_url = server.token_url
                server.stop()
                run = run_rexx(self.prologue(server) + "call emit 't', VelkoOAuthToken(file)\n")
                if lasts > 60:
                    self.assertEqual(run.value('t'), old.encode(), run.describe())
                else:
                    self.assertEqual(run.value('t'), expected.replace(b'%s', token_url.encode()), run.describe())

    def test_revoked_sign_in_says_sign_in_again(self):
        server = self.server(expires_in=60)
        self.sign_in_by_device(server)
        server.revoke_all()
        for texts, text in (('CLASSIC', dashed('-err the sign-in was revoked or has expired (invalid_grant '
                                               'from %s): sign in again' % server.token_url)),
                            ('READABLE', ('-err the sign-in was revoked or has expired (invalid_grant from %s): '
                                          'sign in again' % server.token_url).encode())):
            with self.subTest(texts=texts):
                run = run_rexx(self.prologue(server, texts=texts) + "call emit 't', VelkoOAuthToken(file)\n")
                self.assertEqual(run.value('t'), text, run.describe())

    def test_token_file_others_may_read_is_refused(self):
        server = self.server()
        self.sign_in_by_device(server)
        for mode in (0o644, 0o640, 0o604, 0o660):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.token_file, mode)
                run = run_rexx(self.prologue(server) + "call emit 't', VelkoOAuthToken(file)\n")
                self.assertEqual(run.value('t'), dashed(
                    '-err token file %s may be read by others or belongs to another user: chmod 600 it'
                    % self.token_file), run.describe())
        os.chmod(self.token_file, 0o600)
        run = run_rexx(self.prologue(server) + "call emit 't', VelkoOAuthToken(file)\n")
        self.assertTrue(run.value('t').startswith(b'eyJ'), run.describe())

    # ----- the examples ----------------------------------------------------------------
    def example(self, name, *args, env=None):
        environment = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'], **(env or {}))
        return subprocess.Popen(['/usr/bin/regina', os.path.join(EXAMPLES, name), *args],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)

    def test_examples_sign_in_once_then_fetch_and_send_with_token_file(self):
        server = self.server(client_secret='example-secret')
        sign_in = self.example('oauth.rexx', 'other', CLIENT, self.token_file, 'secret=-',
                               'tokenurl=' + server.token_url, 'deviceurl=' + server.device_url,
                               'oauthcafile=' + self.certs.ca_file, 'trace=' + self.trace,
                               env={'OAUTH_CLIENT_SECRET': 'example-secret'})
        user_code = server.wait_for_poll()
        with open('/proc/%d/cmdline' % sign_in.pid, 'rb') as f:
            command_line = f.read()
        for secret in server.issued:
            self.assertNotIn(secret.encode(), command_line)
        server.approve(user_code)
        out, _ = sign_in.communicate(timeout=60)
        self.assertEqual(sign_in.returncode, 0, out)
        self.assertIn(('and enter the code %s' % user_code).encode(), out)
        self.assertIn(b'oauth: +OK signed in; the access token lasts 3600 seconds', out)
        mail = self.mail_file()
        before = len(self.postfix.messages('alice'))
        send = self.example('sendmail.rexx', '127.0.0.1', str(self.postfix.submission_port),
                            'alice@example.test', 'alice@example.test', mail, 'user=alice',
                            'token=' + self.token_file, 'oauthcafile=' + self.certs.ca_file,
                            'cafile=' + self.certs.ca_file, 'trace=' + self.trace)
        out, _ = send.communicate(timeout=60)
        self.assertEqual(send.returncode, 0, out)
        self.postfix.wait_for_message('alice', before + 1)
        mailbox = os.path.join(self.folder, 'inbox')
        fetch = self.example('fetchmail.rexx', '127.0.0.1', str(self.dovecot.tls_port), 'alice', '-',
                             mailbox, 'keep', 'security=tls', 'cafile=' + self.certs.ca_file,
                             'token=' + self.token_file, 'oauthcafile=' + self.certs.ca_file,
                             'trace=' + self.trace)
        out, _ = fetch.communicate(timeout=60)
        self.assertEqual(fetch.returncode, 0, out)
        self.assertIn(b'logging in with XOAUTH2', out)
        with open(mailbox, 'rb') as f:
            self.assertIn(b'Sent with a token.', f.read())
        os.remove(mailbox)
        self.assert_no_secret_around(server)


if __name__ == '__main__':
    unittest.main()
