"""A scripted POP3 peer for end-to-end tests: a TCP server on 127.0.0.1 (or ::1) that
plays a fixed list of steps on each connection it accepts and records every byte it
got, in clear or inside TLS.

    from peer import Peer, send, pause, read_line, read_exact, read_until, read_to_eof, \
        close, abort, pop3_login, capa_refused, start_tls, tls_close, tls_close_notify, \
        tls_key_update, tls_hello_request, read_tls_record, pop3_stls, send_raw

    steps = pop3_login() + [read_line(), send(b'+OK 2 320\\r\\n')]
    with Peer(steps) as peer:             # starts at once; peer.port is the port
        ... run the client against 127.0.0.1:peer.port ...
    peer.connections[0].received          # every byte the client sent on connection 0
    peer.connections[0].reads             # what each read step returned, in order
    peer.connections[0].eof               # the client closed its side
    peer.connections[0].client_address    # the address it came from ('127.0.0.1')
    peer.errors                           # step failures ('read_line: timed out', ...)

Peer(*scripts, port=0, lifetime=20.0, step_timeout=None, host='127.0.0.1', tls=None)
    Each positional argument is the list of steps for one connection; the peer accepts
    connections one after another and plays script i on the i-th (a single list is
    the usual case; Peer() with no script accepts nothing). port=0 picks a free port;
    a fixed port may be asked for (bind errors raise OSError). Everything stops by
    itself after `lifetime` seconds: the listening socket closes and pending reads
    give up (recorded in errors). step_timeout bounds each single read step (default:
    the time left of the lifetime). host='::1' listens on the IPv6 loopback instead.
    tls=(cert, key) puts start_tls(cert, key) in front of every script: TLS from the
    first byte, as on a POP3S port.

Steps (plain functions returning step objects):
    send(data)            send these bytes (bytes, or str encoded as Latin-1)
    pause(ms)             sleep this many milliseconds
    read_line()           read up to and including the next LF
    read_exact(n)         read exactly n bytes
    read_until(marker)    read up to and including marker (e.g. b'\\r\\n.\\r\\n')
    read_to_eof()         read until the client closes its side
    read_where(end_of)    read up to the index end_of(bytes so far) gives, None while it
                          needs more (how smtp_peer.py reads a DATA body or a BDAT chunk)
    reply_to(make)        send make(reads) : the bytes a function of what the read steps
                          returned so far (a list, oldest first) — a server whose answer
                          depends on the client's bytes, such as a SCRAM nonce
    close()               close the connection now (an orderly FIN)
    abort()               close with a reset (SO_LINGER 0)
    pop3_login(greeting=b'+OK ready', user_reply=b'+OK', pass_reply=b'+OK maildrop ready',
               capa_reply=b'-ERR unknown command')
                          the steps of a successful login: greeting, read the CAPA line
                          the client asks before USER and PASS, reply (a server without
                          CAPA, so the login goes one command at a time), read USER line,
                          reply, read PASS line, reply (CR LF is added to each reply);
                          capa_reply=None leaves the CAPA out, for a client that asks
                          none at the login (PIPELINING ON or OFF)
    capa_refused()        read the CAPA line the client asks after the greeting (or
                          after STLS), answer -ERR: a server without CAPA, for a
                          script that plays the login's steps itself

After its last step the peer keeps reading until the client closes (so `received`
holds everything the client sent, QUIT included) unless the script ended with close()
or abort(). A read that meets the client's close early records an error and ends the
connection's script. wait(timeout) waits for the peer to finish; stop() ends it early.
One send() is one write on the socket: its bytes leave together (in one TCP segment
when short), before anything a later step sends.

TLS (Python's ssl module on memory buffers; the peer is the TLS server)
    start_tls(cert, key, *, min_version=None, max_version=None, num_tickets=None,
              cut_after=None)
                          the TLS handshake, now, on this connection (cert: PEM, leaf
                          first; key: its key). From then on send() sends encrypted,
                          the read steps read decrypted bytes, and the final reading
                          until the client closes reads inside TLS. Bytes the client
                          sent before start_tls that no read step took (a client that
                          starts its handshake early) are fed to the handshake.
                          min_version / max_version: ssl.TLSVersion limits (below
                          TLS 1.2 the peer lowers OpenSSL's security level so that
                          TLS 1.0 / 1.1 can really be offered). num_tickets: TLS 1.3
                          session tickets sent right after the handshake (OpenSSL's
                          default 2 when None; 0 sends none). cut_after=n: send only
                          the first n bytes of the handshake's answer (ServerHello...),
                          then end the step without TLS; follow it with close() or
                          abort() (a server gone in mid-handshake). A failed handshake
                          (the client's alert, for example "tlsv1 alert unknown ca",
                          or its close) is a step error, after the peer's own alert
                          went out.
    tls_close()           send close_notify, then close the connection (FIN); close()
                          inside TLS closes without close_notify (a truncation), abort()
                          resets
    tls_close_notify()    send close_notify and leave TLS, keeping the TCP connection
                          open: the steps after it and the final reading are in clear
                          again (what the client sends after it lands in `received`,
                          TLS records as they are)
    send_raw(data)        send these bytes on the socket as they are, also inside TLS
                          (a forged record, plain text where records belong)
    tls_key_update(request_peer=True)
                          send a TLS 1.3 KeyUpdate now (through OpenSSL's SSL_key_update,
                          reached with ctypes: Python has no call for it); with
                          request_peer the client must answer with its own KeyUpdate.
                          A step error on TLS 1.2 or where libssl cannot be reached.
    tls_hello_request()   send a TLS 1.2 HelloRequest now (a renegotiation the server
                          asks for; through OpenSSL's SSL_renegotiate, reached with
                          ctypes as for tls_key_update). The peer does not wait for the
                          client's answer: a new ClientHello is taken by the reads after.
                          A step error on TLS 1.3.
    read_tls_record()     read one raw TLS record in clear (5-byte header and the length
                          it gives), e.g. the ClientHello, without any handshake; then
                          close() is a server gone in mid-handshake, and send(b'+OK...')
                          is a server that answers a handshake with plain text
    pop3_stls(cert, key, greeting=b'+OK ready', reply=b'+OK Begin TLS negotiation',
              **start_tls_options)
                          greeting, read the STLS line, reply, start_tls; add
                          pop3_login()[1:] for CAPA, USER and PASS inside TLS

    Hostile STLS cases from these steps: STLS refused: [send greeting, read_line(),
    send(b'-ERR no TLS\\r\\n')]; bytes injected behind the reply in the same segment:
    send(b'+OK Begin TLS\\r\\n+OK injected\\r\\n'), then start_tls(...) (the client
    must not take the injected line as the server's); a server that is not TLS on a
    TLS port: Peer([read_tls_record(), send(b'+OK plain\\r\\n')]).
    TLS 1.3 session tickets go out by default at the end of start_tls, so a client
    meets them (records without application data) before the first reply the peer
    sends; a KeyUpdate at any point is
    tls_key_update() (on TLS 1.3 only; max_version=ssl.TLSVersion.TLSv1_2 gives
    neither).

    What each connection record holds with TLS:
    received              only the bytes that came in clear, before start_tls (a test
                          proves USER/PASS never went in clear by looking here)
    tls_received          the decrypted bytes the client sent inside TLS
    tls_version           'TLSv1.3' / 'TLSv1.2' once a handshake completed, else None
    tls_cipher            the cipher name, e.g. 'TLS_AES_256_GCM_SHA384'
    tls_server_name       the host name the client sent in its ClientHello (SNI), or
                          None when it sent none (a client connecting to an IP literal
                          must send none)
    tls_sent              names of the handshake messages the peer sent, in order, e.g.
                          [..., 'FINISHED', 'NEWSESSION_TICKET', 'NEWSESSION_TICKET',
                          'KEY_UPDATE']
    tls_close_notify      the client sent close_notify (False: it closed TCP without);
                          the peer answers a close_notify with its own
    reads                 read steps inside TLS record decrypted bytes there, as in clear
"""

import ctypes
import socket
import ssl
import threading
import time

HOST = '127.0.0.1'


class _Step:
    def __init__(self, kind, arg=None):
        self.kind = kind
        self.arg = arg

    def __repr__(self):
        if self.kind == 'start_tls':
            return f"start_tls({self.arg['cert']!r}, ...)"
        return f'{self.kind}({self.arg!r})'


def _bytes(data):
    return data.encode('latin-1') if isinstance(data, str) else bytes(data)


def send(data):
    return _Step('send', _bytes(data))


def reply_to(make):
    return _Step('reply_to', make)


def send_raw(data):
    return _Step('send_raw', _bytes(data))


def pause(ms):
    return _Step('pause', ms)


def read_line():
    return _Step('read_line')


def read_exact(n):
    return _Step('read_exact', n)


def read_until(marker):
    return _Step('read_until', _bytes(marker))


def read_to_eof():
    return _Step('read_to_eof')


def read_where(end_of):
    return _Step('read_where', end_of)


def close():
    return _Step('close')


def abort():
    return _Step('abort')


CAPA_REFUSED = b'-ERR unknown command'


def capa_refused():
    return _capa_answered(CAPA_REFUSED)


def _capa_answered(reply):
    return [read_line(), send(_bytes(reply) + b'\r\n')]


def pop3_login(greeting=b'+OK ready', user_reply=b'+OK', pass_reply=b'+OK maildrop ready',
               capa_reply=CAPA_REFUSED):
    capa = [] if capa_reply is None else _capa_answered(capa_reply)
    return [send(_bytes(greeting) + b'\r\n')] + capa + \
        [read_line(), send(_bytes(user_reply) + b'\r\n'), read_line(), send(_bytes(pass_reply) + b'\r\n')]


def start_tls(cert, key, *, min_version=None, max_version=None, num_tickets=None,
              cut_after=None):
    return _Step('start_tls', dict(cert=cert, key=key, min_version=min_version,
                                   max_version=max_version, num_tickets=num_tickets,
                                   cut_after=cut_after))


def tls_close():
    return _Step('tls_close')


def tls_close_notify():
    return _Step('tls_close_notify')


def tls_hello_request():
    return _Step('tls_hello_request')


def tls_key_update(request_peer=True):
    return _Step('tls_key_update', bool(request_peer))


def read_tls_record():
    return _Step('read_tls_record')


def pop3_stls(cert, key, greeting=b'+OK ready', reply=b'+OK Begin TLS negotiation',
              **start_tls_options):
    return [send(_bytes(greeting) + b'\r\n'), read_line(), send(_bytes(reply) + b'\r\n'),
            start_tls(cert, key, **start_tls_options)]


class ConnectionRecord:
    """What one accepted connection saw."""

    def __init__(self):
        self.received = b''     # every byte the client sent in clear, in order
        self.client_address = None      # the address the client connected from
        self.reads = []         # the bytes each read step returned
        self.eof = False        # the client closed its side
        self.errors = []
        self.tls_received = b''         # the decrypted bytes the client sent inside TLS
        self.tls_version = None         # 'TLSv1.3' etc. once a handshake completed
        self.tls_cipher = None
        self.tls_server_name = None     # SNI of the ClientHello
        self.tls_sent = []              # handshake messages the peer sent
        self.tls_close_notify = False   # the client ended TLS with close_notify


class _Timeout(Exception):
    pass


class _Eof(Exception):
    pass


class _Conn:
    def __init__(self, sock, record, deadline, step_timeout):
        self.sock = sock
        self.record = record
        self.deadline = deadline
        self.step_timeout = step_timeout
        self.pending = b''
        self.tls = None         # ssl.SSLObject once start_tls completed
        self.tls_in = None      # its memory buffers
        self.tls_out = None

    def _recv_raw(self, step_deadline):
        """The next bytes from the socket; b'' when the client closed (or reset)."""
        left = min(self.deadline, step_deadline) - time.monotonic()
        if left <= 0:
            raise _Timeout()
        self.sock.settimeout(left)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            raise _Timeout() from None
        except ConnectionResetError:
            return b''

    def _fill(self, step_deadline):
        if self.record.eof:
            raise _Eof()
        if self.tls is None:
            data = self._recv_raw(step_deadline)
            if not data:
                self.record.eof = True
                raise _Eof()
            self.record.received += data
            self.pending += data
            return
        while True:
            try:
                data = self.tls.read(65536)
                if not data:            # close_notify: answered with the peer's own
                    self.record.tls_close_notify = True
                    try:
                        self.tls_close()
                    except OSError:
                        pass
            except ssl.SSLWantReadError:
                self.flush_tls()
                raw = self._recv_raw(step_deadline)
                if raw:
                    self.tls_in.write(raw)
                else:
                    self.tls_in.write_eof()
                continue
            except ssl.SSLEOFError:     # TCP closed without close_notify
                data = b''
            if not data:
                self.record.eof = True
                raise _Eof()
            self.record.tls_received += data
            self.pending += data
            self.flush_tls()            # e.g. the answer to the client's KeyUpdate
            return

    def flush_tls(self, limit=None):
        """Sends what the TLS object has written; at most limit bytes when given
        (the rest is dropped). Returns the number of bytes sent."""
        data = self.tls_out.read()
        if limit is not None:
            data = data[:limit]
        if data:
            self.sock.sendall(data)
        return len(data)

    def send(self, data):
        if self.tls is None:
            self.sock.sendall(data)
        else:
            self.tls.write(data)
            self.flush_tls()

    def _step_deadline(self):
        if self.step_timeout is None:
            return self.deadline
        return time.monotonic() + self.step_timeout

    def read_where(self, end_of):
        """Reads until end_of(pending) gives an end index, returns those bytes."""
        step_deadline = self._step_deadline()
        while True:
            end = end_of(self.pending)
            if end is not None:
                out, self.pending = self.pending[:end], self.pending[end:]
                return out
            self._fill(step_deadline)


    def start_tls(self, options):
        """The server side of a TLS handshake over this connection."""
        record = self.record
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options['cert'], options['key'])
        low, high = options['min_version'], options['max_version']
        if high is not None and high < ssl.TLSVersion.TLSv1_2:
            context.set_ciphers('DEFAULT:@SECLEVEL=0')
            if low is None:
                low = ssl.TLSVersion.MINIMUM_SUPPORTED
        if low is not None:
            context.minimum_version = low
        if high is not None:
            context.maximum_version = high
        if options['num_tickets'] is not None:
            context.num_tickets = options['num_tickets']

        def sni(_obj, name, _context):
            record.tls_server_name = name
        context.sni_callback = sni

        def sent(_conn, direction, _version, content_type, message_type, _data):
            if direction == 'write' and content_type == ssl._TLSContentType.HANDSHAKE:
                record.tls_sent.append(getattr(message_type, 'name', str(message_type)))
        context._msg_callback = sent

        self.tls_in, self.tls_out = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = context.wrap_bio(self.tls_in, self.tls_out, server_side=True)
        if self.pending:
            self.tls_in.write(self.pending)
            self.pending = b''
        budget = options['cut_after']
        step_deadline = self._step_deadline()
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError:
                self.flush_tls()        # our alert
                raise
            if budget is not None:
                budget -= self.flush_tls(budget)
                if budget <= 0:
                    return
            else:
                self.flush_tls()
            raw = self._recv_raw(step_deadline)
            if raw:
                self.tls_in.write(raw)
            else:
                record.eof = True
                self.tls_in.write_eof()
        if budget is not None:
            self.flush_tls(budget)
            return
        self.tls = obj
        self.flush_tls()                # the last flight and the session tickets
        record.tls_version = obj.version()
        record.tls_cipher = obj.cipher()[0]

    def key_update(self, request_peer):
        if self.tls is None:
            raise ValueError('tls_key_update before start_tls')
        _libssl_key_update(self.tls, request_peer)
        try:
            self.tls.do_handshake()     # writes the KeyUpdate at once
        except ssl.SSLWantReadError:
            pass
        self.flush_tls()

    def hello_request(self):
        if self.tls is None:
            raise ValueError('tls_hello_request before start_tls')
        _libssl_renegotiate(self.tls)
        try:
            self.tls.do_handshake()     # writes the HelloRequest at once
        except ssl.SSLWantReadError:
            pass
        self.flush_tls()

    def tls_close(self):
        if self.tls is None:
            raise ValueError('tls_close before start_tls')
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:    # the client's close_notify is not awaited
            pass
        self.flush_tls()


# ----- TLS 1.3 KeyUpdate through libssl --------------------------------------------------
# Python's ssl module has no call for SSL_key_update. The SSL pointer sits right behind
# the object header and the socket weak reference in CPython's _ssl._SSLSocket, and the
# SSL_CTX pointer right behind the header in _ssl._SSLContext; SSL_get_SSL_CTX checks
# that the pointer found is the connection's before the call.
_libssl = None


def _load_libssl():
    global _libssl
    if _libssl is None:
        path = None
        with open('/proc/self/maps') as maps:
            for line in maps:
                name = line.split()[-1]
                if '/libssl.so' in name:
                    path = name
                    break
        if path is None:
            raise OSError('the libssl of the ssl module is not loaded')
        lib = ctypes.CDLL(path)
        lib.SSL_key_update.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.SSL_key_update.restype = ctypes.c_int
        lib.SSL_get_SSL_CTX.argtypes = [ctypes.c_void_p]
        lib.SSL_get_SSL_CTX.restype = ctypes.c_void_p
        lib.SSL_renegotiate.argtypes = [ctypes.c_void_p]
        lib.SSL_renegotiate.restype = ctypes.c_int
        _libssl = lib
    return _libssl


def _ssl_pointer(obj, lib):
    word = ctypes.sizeof(ctypes.c_void_p)
    inner = obj._sslobj
    ssl_ptr = ctypes.c_void_p.from_address(id(inner) + 3 * word).value
    ctx_ptr = ctypes.c_void_p.from_address(id(obj.context) + 2 * word).value
    if not ssl_ptr or lib.SSL_get_SSL_CTX(ssl_ptr) != ctx_ptr:
        raise OSError('cannot reach the SSL object of this Python')
    return ssl_ptr


def _libssl_renegotiate(obj):
    lib = _load_libssl()
    ssl_ptr = _ssl_pointer(obj, lib)
    if lib.SSL_renegotiate(ssl_ptr) != 1:
        raise OSError('SSL_renegotiate refused (%s has no renegotiation)' % obj.version())


def _libssl_key_update(obj, request_peer):
    lib = _load_libssl()
    ssl_ptr = _ssl_pointer(obj, lib)
    if lib.SSL_key_update(ssl_ptr, 1 if request_peer else 0) != 1:
        raise OSError('SSL_key_update refused (%s has no KeyUpdate)' % obj.version())


def _line_end(data):
    i = data.find(b'\n')
    return None if i < 0 else i + 1


def _tls_record_end(data):
    if len(data) < 5:
        return None
    end = 5 + int.from_bytes(data[3:5], 'big')
    return end if len(data) >= end else None


class Peer:
    def __init__(self, *scripts, port=0, lifetime=20.0, step_timeout=None, host=HOST,
                 tls=None):
        self.scripts = [list(s) for s in scripts]
        if tls is not None:
            self.scripts = [[start_tls(*tls)] + s for s in self.scripts]
        self.lifetime = lifetime
        self.step_timeout = step_timeout
        self.connections = []
        self._errors = []
        self._stop = threading.Event()
        family = socket.AF_INET6 if ':' in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._listener.bind((host, port))
        except OSError:
            self._listener.close()
            raise
        self._listener.listen(8)
        self.host = host
        self.port = self._listener.getsockname()[1]
        self._deadline = time.monotonic() + lifetime
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    # ----- public ---------------------------------------------------------------------
    @property
    def errors(self):
        out = list(self._errors)
        for i, c in enumerate(self.connections):
            out += [f'connection {i}: {e}' for e in c.errors]
        return out

    def wait(self, timeout=None):
        """Waits until every script has been played (or the lifetime ran out)."""
        left = self._deadline - time.monotonic() + 1.0
        self._thread.join(left if timeout is None else timeout)
        return not self._thread.is_alive()

    def stop(self):
        self._stop.set()
        self._deadline = time.monotonic()
        self._close_listener()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # ----- the server thread -------------------------------------------------------------
    def _close_listener(self):
        try:
            self._listener.close()
        except OSError:
            pass

    def _run(self):
        try:
            for script in self.scripts:
                sock = self._accept()
                if sock is None:
                    self._errors.append('no connection came before the lifetime ended')
                    return
                record = ConnectionRecord()
                record.client_address = sock.getpeername()[0]
                self.connections.append(record)
                try:
                    self._play(sock, record, script)
                finally:
                    try:
                        sock.close()
                    except OSError:
                        pass
        finally:
            self._close_listener()

    def _accept(self):
        while not self._stop.is_set():
            left = self._deadline - time.monotonic()
            if left <= 0:
                return None
            self._listener.settimeout(min(left, 0.2))
            try:
                sock, _ = self._listener.accept()
                return sock
            except socket.timeout:
                continue
            except OSError:
                return None
        return None

    def _play(self, sock, record, script):
        conn = _Conn(sock, record, self._deadline, self.step_timeout)
        closed = False
        for step in script:
            try:
                closed = self._do(conn, step)
            except _Timeout:
                record.errors.append(f'{step!r}: timed out')
                return
            except _Eof:
                record.errors.append(f'{step!r}: the client closed the connection')
                return
            except (OSError, ValueError) as e:
                record.errors.append(f'{step!r}: {e}')
                return
            if closed:
                return
        # Keep listening until the client closes, to record all it sends.
        try:
            self._do(conn, read_to_eof(), keep=False)
        except (_Timeout, OSError):
            pass

    def _do(self, conn, step, keep=True):
        k = step.kind
        record = conn.record
        if k == 'send':
            conn.send(step.arg)
        elif k == 'reply_to':
            conn.send(_bytes(step.arg(list(record.reads))))
        elif k == 'send_raw':
            conn.sock.sendall(step.arg)
        elif k == 'pause':
            end = min(time.monotonic() + step.arg / 1000.0, self._deadline)
            while not self._stop.is_set() and time.monotonic() < end:
                time.sleep(min(0.05, max(0.0, end - time.monotonic())))
        elif k in ('read_line', 'read_exact', 'read_until'):
            if k == 'read_line':
                end_of = _line_end
            elif k == 'read_exact':
                n = step.arg
                end_of = lambda d: n if len(d) >= n else None
            else:
                marker = step.arg
                end_of = lambda d: (None if d.find(marker) < 0 else d.find(marker) + len(marker))
            record.reads.append(conn.read_where(end_of))
        elif k == 'read_where':
            record.reads.append(conn.read_where(step.arg))
        elif k == 'read_to_eof':
            step_deadline = conn._step_deadline()
            while True:
                try:
                    conn._fill(step_deadline)
                except _Eof:
                    break
            data, conn.pending = conn.pending, b''
            if keep:
                record.reads.append(data)
        elif k in ('close', 'tls_close'):
            if k == 'tls_close':
                conn.tls_close()
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        elif k == 'start_tls':
            conn.start_tls(step.arg)
        elif k == 'tls_close_notify':
            conn.tls_close()
            conn.tls = None         # TCP stays open; from here on, bytes in clear
        elif k == 'tls_key_update':
            conn.key_update(step.arg)
        elif k == 'tls_hello_request':
            conn.hello_request()
        elif k == 'read_tls_record':
            if conn.tls is not None:
                raise ValueError('read_tls_record inside TLS')
            record.reads.append(conn.read_where(_tls_record_end))
        elif k == 'abort':
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\0\0\0\0\0\0\0')
            return True
        else:
            raise ValueError(f'unknown step {k}')
        return False


def free_port():
    """A port on 127.0.0.1 that nothing listens on (at the time of the call)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]
