"""A scripted POP3 peer for end-to-end tests: a TCP server on 127.0.0.1 that plays
a fixed list of steps on each connection it accepts and records every byte it got.

    from peer import Peer, send, pause, read_line, read_exact, read_until, read_to_eof, \
        close, abort, pop3_login

    steps = pop3_login() + [read_line(), send(b'+OK 2 320\\r\\n')]
    with Peer(steps) as peer:             # starts at once; peer.port is the port
        ... run the client against 127.0.0.1:peer.port ...
    peer.connections[0].received          # every byte the client sent on connection 0
    peer.connections[0].reads             # what each read step returned, in order
    peer.connections[0].eof               # the client closed its side
    peer.errors                           # step failures ('read_line: timed out', ...)

Peer(*scripts, port=0, lifetime=20.0, step_timeout=None)
    Each positional argument is the list of steps for one connection; the peer accepts
    connections one after another and plays script i on the i-th (a single list is
    the usual case; Peer() with no script accepts nothing). port=0 picks a free port;
    a fixed port may be asked for (bind errors raise OSError). Everything stops by
    itself after `lifetime` seconds: the listening socket closes and pending reads
    give up (recorded in errors). step_timeout bounds each single read step (default:
    the time left of the lifetime).

Steps (plain functions returning step objects):
    send(data)            send these bytes (bytes, or str encoded as Latin-1)
    pause(ms)             sleep this many milliseconds
    read_line()           read up to and including the next LF
    read_exact(n)         read exactly n bytes
    read_until(marker)    read up to and including marker (e.g. b'\\r\\n.\\r\\n')
    read_to_eof()         read until the client closes its side
    close()               close the connection now (an orderly FIN)
    abort()               close with a reset (SO_LINGER 0)
    pop3_login(greeting=b'+OK ready', user_reply=b'+OK', pass_reply=b'+OK maildrop ready')
                          the steps of a successful login: greeting, read USER line,
                          reply, read PASS line, reply (CR LF is added to each reply)

After its last step the peer keeps reading until the client closes (so `received`
holds everything the client sent, QUIT included) unless the script ended with close()
or abort(). A read that meets the client's close early records an error and ends the
connection's script. wait(timeout) waits for the peer to finish; stop() ends it early.
"""

import socket
import threading
import time

HOST = '127.0.0.1'


class _Step:
    def __init__(self, kind, arg=None):
        self.kind = kind
        self.arg = arg

    def __repr__(self):
        return f'{self.kind}({self.arg!r})'


def _bytes(data):
    return data.encode('latin-1') if isinstance(data, str) else bytes(data)


def send(data):
    return _Step('send', _bytes(data))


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


def close():
    return _Step('close')


def abort():
    return _Step('abort')


def pop3_login(greeting=b'+OK ready', user_reply=b'+OK', pass_reply=b'+OK maildrop ready'):
    return [send(_bytes(greeting) + b'\r\n'), read_line(), send(_bytes(user_reply) + b'\r\n'),
            read_line(), send(_bytes(pass_reply) + b'\r\n')]


class ConnectionRecord:
    """What one accepted connection saw."""

    def __init__(self):
        self.received = b''     # every byte the client sent, in order
        self.reads = []         # the bytes each read step returned
        self.eof = False        # the client closed its side
        self.errors = []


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

    def _fill(self, step_deadline):
        if self.record.eof:
            raise _Eof()
        left = min(self.deadline, step_deadline) - time.monotonic()
        if left <= 0:
            raise _Timeout()
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise _Timeout() from None
        except ConnectionResetError:
            data = b''
        if not data:
            self.record.eof = True
            raise _Eof()
        self.record.received += data
        self.pending += data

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


def _line_end(data):
    i = data.find(b'\n')
    return None if i < 0 else i + 1


class Peer:
    def __init__(self, *scripts, port=0, lifetime=20.0, step_timeout=None):
        self.scripts = [list(s) for s in scripts]
        self.lifetime = lifetime
        self.step_timeout = step_timeout
        self.connections = []
        self._errors = []
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._listener.bind((HOST, port))
        except OSError:
            self._listener.close()
            raise
        self._listener.listen(8)
        self.host = HOST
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
            except OSError as e:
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
        elif k == 'close':
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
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
