#!/usr/bin/env python3
"""A test OAuth 2.0 authorization server on 127.0.0.1 over TLS (python3-oauthlib, run in
the test's own process).

Python API
----------
    from oauth_server import OAuthServer

    with OAuthServer(tls=certs.good.pair, secret=dovecot.oauth2_secret) as server:
        server.token_url, server.device_url, server.authorize_url    # https://127.0.0.1:P/...
        server.rexx_stem('p.', flow='device')   # REXX lines setting p.TOKEN, p.DEVICE, p.SCOPE
        server.wait_for_poll()                  # the user code of a device code polled at least once
        server.approve(user_code) / server.deny(user_code)   # the test plays the user
        location = server.authorize(url)        # follows the browser's address: the redirect
        server.revoke_all()                     # every refresh token answers invalid_grant now
        server.requests                         # [(monotonic time, path, form dict)] received
        server.issued                           # every secret the server handed out or took
        server.expires_in = 2                   # lifetime of the access tokens issued next

    OAuthServer(tls, secret, user='alice', client_id='velkox-test', client_secret=None,
                expires_in=3600, interval=1, device_expires_in=600, rotate=True,
                lifetime=600, token_padding=0)
      tls: (cert file, key file) the server presents (certs.make_certs(...).good.pair);
      secret: the HS256 key its access tokens are signed with, the one the test Dovecot
        checks them with (Dovecot(oauth2=True).oauth2_secret); the tokens are JWTs with
        sub = user, exp = now + expires_in (mint_jwt of dovecot.py); token_padding adds a
        claim of that many characters (Microsoft's tokens run to several KB);
      client_secret: None for a public client; else the token endpoint requires it;
      interval, device_expires_in: what the device endpoint answers (RFC 8628);
      rotate: every refresh hands out a new refresh token and the old one stops working;
      lifetime: seconds after which the server stops by itself.

    Endpoints (RFC 6749, RFC 7636, RFC 8628):
      POST /device     device authorization (scripted: oauthlib 3.2.2 has no device grant)
      POST /token      grant_type device_code (scripted), authorization_code with PKCE and
                       refresh_token (oauthlib's WebApplicationServer)
      GET  /authorize  authorization code request; answers 302 to the redirect_uri at once
                       (the user is taken to have agreed), or the error oauthlib finds
    The device flow answers authorization_pending until approve(), access_denied after
    deny(), expired_token after device_expires_in, and slow_down to a poll that comes
    sooner than the interval after the one before (or to the next slow_down_polls polls),
    adding 5 s to the interval each time.
"""

import base64
import hashlib
import http.server
import json
import os
import re
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
import urllib.request
from types import SimpleNamespace

try:
    from oauthlib.oauth2 import RequestValidator, WebApplicationServer
except ImportError:
    # python3-oauthlib is Debian's, in its dist-packages: a Python 3 of its own
    # (pyenv, a venv) does not look there.
    sys.path.append('/usr/lib/python3/dist-packages')
    from oauthlib.oauth2 import RequestValidator, WebApplicationServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dovecot import mint_jwt  # noqa: E402

HOST = '127.0.0.1'
DEVICE_GRANT = 'urn:ietf:params:oauth:grant-type:device_code'
SCOPES = ['pop', 'smtp', 'offline_access']
LOOPBACK_REDIRECT = re.compile(r'http://127\.0\.0\.1:\d{1,5}/')
SLOW_DOWN_STEP = 5


class _Validator(RequestValidator):
    """What oauthlib asks of the server's data: one client, codes and refresh tokens
    kept in the server's dicts."""

    def __init__(self, server):
        super().__init__()
        self.s = server

    def _client(self, request):
        request.client = SimpleNamespace(client_id=self.s.client_id)
        request.client_id = self.s.client_id

    # clients
    def validate_client_id(self, client_id, request, *args, **kwargs):
        return client_id == self.s.client_id

    def client_authentication_required(self, request, *args, **kwargs):
        return self.s.client_secret is not None

    def authenticate_client(self, request, *args, **kwargs):
        if request.client_id != self.s.client_id or request.client_secret != self.s.client_secret:
            return False
        self._client(request)
        return True

    def authenticate_client_id(self, client_id, request, *args, **kwargs):
        if client_id != self.s.client_id or self.s.client_secret is not None:
            return False
        self._client(request)
        return True

    # the authorization request
    def validate_redirect_uri(self, client_id, redirect_uri, request, *args, **kwargs):
        return bool(LOOPBACK_REDIRECT.fullmatch(redirect_uri or ''))

    def get_default_redirect_uri(self, client_id, request, *args, **kwargs):
        return None

    def validate_scopes(self, client_id, scopes, client, request, *args, **kwargs):
        return set(scopes) <= set(SCOPES)

    def get_default_scopes(self, client_id, request, *args, **kwargs):
        return list(SCOPES)

    def validate_response_type(self, client_id, response_type, client, request, *args, **kwargs):
        return response_type == 'code'

    def is_pkce_required(self, client_id, request):
        return True

    def save_authorization_code(self, client_id, code, request, *args, **kwargs):
        with self.s.lock:
            self.s.codes[code['code']] = {
                'redirect_uri': request.redirect_uri, 'challenge': request.code_challenge,
                'method': request.code_challenge_method, 'scopes': request.scopes}
            self.s.issued.append(code['code'])

    # the code's exchange
    def validate_code(self, client_id, code, client, request, *args, **kwargs):
        found = self.s.codes.get(code)
        if found is None:
            return False
        request.user = self.s.user
        request.scopes = found['scopes']
        return True

    def get_code_challenge(self, code, request):
        return self.s.codes[code]['challenge']

    def get_code_challenge_method(self, code, request):
        return self.s.codes[code]['method']

    def confirm_redirect_uri(self, client_id, code, redirect_uri, client, request, *args, **kwargs):
        return self.s.codes[code]['redirect_uri'] == redirect_uri

    def invalidate_authorization_code(self, client_id, code, request, *args, **kwargs):
        self.s.codes.pop(code, None)

    def validate_grant_type(self, client_id, grant_type, client, request, *args, **kwargs):
        return grant_type in ('authorization_code', 'refresh_token')

    # refresh
    def validate_refresh_token(self, refresh_token, client, request, *args, **kwargs):
        if refresh_token not in self.s.refresh_tokens:
            return False
        request.user = self.s.user
        return True

    def get_original_scopes(self, refresh_token, request, *args, **kwargs):
        return self.s.refresh_tokens[refresh_token]

    def rotate_refresh_token(self, request):
        return self.s.rotate

    def save_bearer_token(self, token, request, *args, **kwargs):
        self.s.keep_tokens(token, request.scopes or SCOPES,
                           getattr(request, 'refresh_token', None)
                           if request.grant_type == 'refresh_token' else None)


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = 'velkox-test-oauth'

    def log_message(self, *args):
        pass

    def _reply(self, status, headers, body):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _json(self, status, obj):
        self._reply(status, {'Content-Type': 'application/json', 'Cache-Control': 'no-store'},
                    json.dumps(obj))

    def do_POST(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length).decode()
        form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        path = self.path.split('?', 1)[0]
        owner = self.server.owner
        owner.note(path, form)
        if path == '/device':
            self._json(*owner.device_authorization(form))
        elif path == '/token' and form.get('grant_type') == DEVICE_GRANT:
            self._json(*owner.device_token(form))
        elif path == '/token':
            headers, text, status = owner.oauth.create_token_response(
                owner.token_url, 'POST', body, {'Content-Type': 'application/x-www-form-urlencoded'})
            self._reply(status, headers, text)
        else:
            self._json(404, {'error': 'not_found'})

    def do_GET(self):
        owner = self.server.owner
        path = self.path.split('?', 1)[0]
        owner.note(path, dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query)))
        if path != '/authorize':
            self._reply(404, {}, 'not found')
            return
        uri = 'https://%s:%d%s' % (HOST, owner.port, self.path)
        try:
            scopes, credentials = owner.oauth.validate_authorization_request(uri, 'GET', None, {})
            headers, text, status = owner.oauth.create_authorization_response(
                uri, 'GET', None, {}, scopes, credentials)
        except Exception as error:      # oauthlib's errors: the browser sees them
            self._reply(400, {}, 'refused: %s' % error)
            return
        self._reply(status, headers, text or '')


class _TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


class OAuthServer:
    def __init__(self, tls, secret, user='alice', client_id='velkox-test', client_secret=None,
                 expires_in=3600, interval=1, device_expires_in=600, rotate=True, lifetime=600,
                 token_padding=0):
        self.tls = tls
        self.secret = secret
        self.user = user
        self.client_id = client_id
        self.client_secret = client_secret
        self.expires_in = expires_in
        self.interval = interval
        self.device_expires_in = device_expires_in
        self.rotate = rotate
        self.lifetime = lifetime
        self.token_padding = token_padding
        self.slow_down_polls = 0
        self.lock = threading.RLock()
        self.codes = {}             # authorization code -> what it was issued for
        self.devices = {}           # device code -> its state
        self.refresh_tokens = {}    # refresh token -> scopes
        self.issued = []            # every code and token handed out, and client secrets
        self.requests = []
        if client_secret:
            self.issued.append(client_secret)
        self.port = None
        self._httpd = None
        self._timer = None
        self.oauth = WebApplicationServer(
            _Validator(self), token_expires_in=lambda request: self.expires_in,
            token_generator=lambda request: self._access_token(),
            refresh_token_generator=lambda request: secrets.token_urlsafe(32))

    # ----- URLs -------------------------------------------------------------------------
    def _url(self, path):
        return 'https://%s:%d%s' % (HOST, self.port, path)

    @property
    def token_url(self):
        return self._url('/token')

    @property
    def device_url(self):
        return self._url('/device')

    @property
    def authorize_url(self):
        return self._url('/authorize')

    def rexx_stem(self, stem='p.', flow='device', scope='pop smtp offline_access'):
        """REXX assignments naming this server's endpoints in a provider stem."""
        lines = ["%sTOKEN = '%s'" % (stem, self.token_url), "%sSCOPE = '%s'" % (stem, scope)]
        if flow == 'device':
            lines.append("%sDEVICE = '%s'" % (stem, self.device_url))
        else:
            lines.append("%sAUTHORIZE = '%s'" % (stem, self.authorize_url))
        return '\n'.join(lines) + '\n'

    # ----- state ------------------------------------------------------------------------
    def note(self, path, form):
        with self.lock:
            self.requests.append((time.monotonic(), path, dict(form)))

    def polls(self):
        """The monotonic times of the device-code polls received so far."""
        with self.lock:
            return [t for t, path, form in self.requests
                    if path == '/token' and form.get('grant_type') == DEVICE_GRANT]

    def refreshes(self):
        with self.lock:
            return [form for _, path, form in self.requests
                    if path == '/token' and form.get('grant_type') == 'refresh_token']

    def _access_token(self):
        claims = {'pad': 'x' * self.token_padding} if self.token_padding else None
        token = mint_jwt(self.secret, self.user, time.time() + self.expires_in, claims=claims)
        with self.lock:
            self.issued.append(token)
        return token

    def keep_tokens(self, token, scopes, replaced):
        with self.lock:
            new = token.get('refresh_token')
            if new:
                self.refresh_tokens[new] = list(scopes)
                self.issued.append(new)
            if replaced and new and new != replaced:
                self.refresh_tokens.pop(replaced, None)     # rotation: the old one is spent

    def revoke_all(self):
        with self.lock:
            self.refresh_tokens.clear()

    # ----- the device flow (scripted) ----------------------------------------------------
    def device_authorization(self, form):
        if form.get('client_id') != self.client_id:
            return 400, {'error': 'invalid_client'}
        if self.client_secret is not None and form.get('client_secret') != self.client_secret:
            return 401, {'error': 'invalid_client'}
        device_code = secrets.token_urlsafe(24)
        user_code = '%s-%s' % (secrets.token_hex(2).upper(), secrets.token_hex(2).upper())
        with self.lock:
            self.devices[device_code] = {
                'user_code': user_code, 'status': 'pending', 'interval': self.interval,
                'expires': time.monotonic() + self.device_expires_in, 'last_poll': None,
                'scopes': (form.get('scope') or ' '.join(SCOPES)).split()}
            self.issued.append(device_code)
        return 200, {'device_code': device_code, 'user_code': user_code,
                     'verification_uri': self._url('/device-login'),
                     'expires_in': self.device_expires_in, 'interval': self.interval}

    def _device(self, user_code):
        for device in self.devices.values():
            if device['user_code'] == user_code:
                return device
        raise KeyError('no device code for user code %s' % user_code)

    def approve(self, user_code):
        with self.lock:
            self._device(user_code)['status'] = 'approved'

    def deny(self, user_code):
        with self.lock:
            self._device(user_code)['status'] = 'denied'

    def wait_for_poll(self, timeout=30):
        """The user code of the first device code that has been polled, once it has."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for device in self.devices.values():
                    if device['last_poll'] is not None:
                        return device['user_code']
            time.sleep(0.05)
        raise TimeoutError('no device code polled within %s s' % timeout)

    def device_token(self, form):
        if form.get('client_id') != self.client_id or (
                self.client_secret is not None and form.get('client_secret') != self.client_secret):
            return 401, {'error': 'invalid_client'}
        now = time.monotonic()
        with self.lock:
            device = self.devices.get(form.get('device_code'))
            if device is None or device['status'] == 'used':
                return 400, {'error': 'invalid_grant'}
            previous, device['last_poll'] = device['last_poll'], now
            if now > device['expires']:
                return 400, {'error': 'expired_token', 'error_description': 'the code has expired'}
            too_soon = previous is not None and now - previous < device['interval'] - 0.25
            if self.slow_down_polls > 0 or too_soon:
                self.slow_down_polls = max(self.slow_down_polls - 1, 0)
                device['interval'] += SLOW_DOWN_STEP
                return 400, {'error': 'slow_down'}
            if device['status'] == 'denied':
                return 400, {'error': 'access_denied', 'error_description': 'the user said no'}
            if device['status'] == 'pending':
                return 400, {'error': 'authorization_pending'}
            device['status'] = 'used'
            token = {'access_token': self._access_token(), 'token_type': 'Bearer',
                     'expires_in': self.expires_in, 'refresh_token': secrets.token_urlsafe(32),
                     'scope': ' '.join(device['scopes'])}
            self.keep_tokens(token, device['scopes'], None)
        return 200, token

    # ----- the browser (the test plays it) -----------------------------------------------
    def authorize(self, url, cafile):
        """GETs the browser's address and gives back where the server redirects to."""
        context = ssl.create_default_context(cafile=cafile)

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args, **kwargs):
                return None

        opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), NoRedirect)
        try:
            opener.open(url, timeout=10)
        except urllib.error.HTTPError as answer:
            if answer.code == 302:
                return answer.headers['Location']
            raise
        raise RuntimeError('the authorization endpoint did not redirect')

    # ----- process --------------------------------------------------------------------------
    def start(self):
        self._httpd = _TlsServer((HOST, 0), _Handler)
        self._httpd.owner = self
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self.tls)
        self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self.port = self._httpd.server_address[1]
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()
        self._timer = threading.Timer(self.lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()
        return self

    def stop(self):
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def s256(verifier):
    """RFC 7636's S256 challenge of a verifier (for checking what a client sent)."""
    digest = hashlib.sha256(verifier.encode('ascii')).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b'=').decode('ascii')
