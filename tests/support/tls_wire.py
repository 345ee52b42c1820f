"""What a TLS client put on the wire, for tests that show nothing went out in clear.

    from tls_wire import tls_records, Relay

    tls_records(data)       # [(content type, length), ...] when data is nothing but
                            # whole TLS records; ValueError naming the offset otherwise
    relay = Relay(('127.0.0.1', server_port), host='127.0.0.1')
    ... the client connects to (relay.host, relay.port) ...
    relay.wait(10)          # True once both sides have closed
    relay.from_client       # every byte the client sent, in clear or not

tls_records(data)
    Splits bytes into TLS records: a 5-byte header (content type 20 change_cipher_spec,
    21 alert, 22 handshake or 23 application_data; version 3.x; a length of at most
    2^14 + 2048) and the body it announces. Plain text such as b'USER alice' has no
    such header, so a client's bytes that split whole show it sent no command in clear.

Relay(target, host='127.0.0.1', lifetime=20.0)
    A loopback TCP relay for one connection, for a server whose received bytes a test
    cannot see (Dovecot): it listens on host (an ephemeral port, relay.port), accepts
    one client, connects to target (host, port) and copies bytes both ways until both
    sides closed, keeping what the client sent in from_client. Everything stops by
    itself after `lifetime` seconds; stop() ends it at once.
"""

import select
import socket
import threading
import time

CONTENT_TYPES = {20: 'change_cipher_spec', 21: 'alert', 22: 'handshake', 23: 'application_data'}
MAX_RECORD = 2 ** 14 + 2048


def tls_records(data):
    records = []
    at = 0
    while at < len(data):
        header = data[at:at + 5]
        if len(header) < 5:
            raise ValueError('a cut record header at byte %d: %r' % (at, header))
        kind, major, length = header[0], header[1], int.from_bytes(header[3:5], 'big')
        if kind not in CONTENT_TYPES or major != 3 or length > MAX_RECORD:
            raise ValueError('no TLS record at byte %d: %r' % (at, data[at:at + 16]))
        if at + 5 + length > len(data):
            raise ValueError('the record at byte %d is cut short' % at)
        records.append((kind, length))
        at += 5 + length
    return records


class Relay:
    def __init__(self, target, host='127.0.0.1', lifetime=20.0):
        self.target = target
        self.host = host
        self.from_client = b''
        self._deadline = time.monotonic() + lifetime
        self._stop = threading.Event()
        family = socket.AF_INET6 if ':' in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.bind((host, 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def wait(self, timeout=None):
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def _left(self):
        return self._deadline - time.monotonic()

    def _run(self):
        try:
            client = self._accept()
        finally:
            self._listener.close()
        if client is None:
            return
        with client, socket.create_connection(self.target, timeout=5) as server:
            self._copy(client, server)

    def _accept(self):
        while not self._stop.is_set() and self._left() > 0:
            self._listener.settimeout(min(self._left(), 0.2))
            try:
                return self._listener.accept()[0]
            except socket.timeout:
                continue
        return None

    def _copy(self, client, server):
        other = {client: server, server: client}
        reading = [client, server]
        while reading and not self._stop.is_set() and self._left() > 0:
            ready, _, _ = select.select(reading, [], [], min(self._left(), 0.2))
            for sock in ready:
                try:
                    data = sock.recv(65536)
                except OSError:         # a reset ends that direction like a close
                    data = b''
                if sock is client:
                    self.from_client += data
                try:
                    if data:
                        other[sock].sendall(data)
                    else:
                        reading.remove(sock)
                        other[sock].shutdown(socket.SHUT_WR)
                except OSError:
                    reading = [s for s in reading if s is not other[sock]]
